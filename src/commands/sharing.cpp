/*
 * Runs the three sharing commands through the web API client of the active space. share_file
 * decodes its options first, so bad options fail before any client is built. list_share_links
 * answers only the links array of the reply, and revoke_share_link answers null.
 * check_share_options is registered as the argument check of share_file and decodes the same way.
 */
#include "commands/sharing.hpp"

#include "app/remote_clients.hpp"
#include "cloud/cloud.hpp"

namespace ombrix::commands {
namespace {

// The options as their JSON text reads: JSON numbers have no sign of their own, and the decoder
// takes a non-negative number only in the unsigned form that parsing gives it.
tl::expected<cloud::ShareOptions, std::string> share_options(const Json& args) {
  // No indentation and no ASCII escaping; invalid UTF-8 inside strings is replaced rather than
  // making dump throw, so the round trip always yields parseable text.
  const std::string text =
      args.at("options").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return cloud::decode<cloud::ShareOptions>(nlohmann::json::parse(text, nullptr, false));
}

// Refuses options that do not decode, so that nothing is sent for them.
std::string check_share_options(const Json& args) {
  auto options = share_options(args);
  // An empty message means the options were accepted; the refusal carries the same prefix as the
  // error share_file returns.
  if (options) return {};
  return "argument options de share_file : " + options.error();
}

Result<Json> share_file(app::AppState& state, const Json& args) {
  auto options = share_options(args);
  // The options are decoded again here because the check's result is not passed on; both paths
  // give the same message.
  if (!options) return AppError::other("argument options de share_file : " + options.error());
  Result<cloud::CloudClient> client = app::cloud_client(state);
  if (!client) return client.error();
  Result<cloud::NewShare> share = client->share(args.at("path").get<std::string>(), *options);
  if (!share) return share.error();
  return Json(*share);
}

Result<Json> list_share_links(app::AppState& state, const Json& args) {
  Result<cloud::CloudClient> client = app::cloud_client(state);
  if (!client) return client.error();
  Result<cloud::Links> links = client->links(args.at("path").get<std::string>());
  if (!links) return links.error();
  return Json(links->links);
}

Result<Json> revoke_share_link(app::AppState& state, const Json& args) {
  Result<cloud::CloudClient> client = app::cloud_client(state);
  if (!client) return client.error();
  OMBRIX_TRY(client->revoke_link(args.at("id").get<std::string>()));
  // A successful revocation answers JSON null.
  return Json(nullptr);
}

}  // namespace

void register_sharing_commands(CommandTable& table) {
  // Registered with add, not add_for_page, and with check_share_options as its argument check.
  table.add(
      {"share_file",
       RunsOn::Runtime,
       {{"path", ArgType::Text}, {"options", ArgType::Object}},
       share_file,
       "crée un lien de partage ; options {scope: internal|external, level: read|copy|download, "
       "requireEmail: booléen, password?: texte, expiryDays?: entier}",
       check_share_options});
  table.add({"list_share_links",
             RunsOn::Runtime,
             {{"path", ArgType::Text}},
             list_share_links,
             "les liens de partage d'un fichier du coffre"});
  table.add({"revoke_share_link",
             RunsOn::Runtime,
             {{"id", ArgType::Text}},
             revoke_share_link,
             "révoque un lien de partage"});
}

}  // namespace ombrix::commands
