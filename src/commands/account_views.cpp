/*
 * Registers the account-page commands and runs each as one call on a cloud client built from the
 * app state for that command. with_client builds the client and returns its error unchanged; relay
 * passes on a failed record's error, or picks one part of the record and turns it into Json. The
 * list commands answer with the bare array taken from the record, not with its wrapping object.
 */
#include "commands/account_views.hpp"

#include "app/remote_clients.hpp"
#include "cloud/cloud.hpp"

namespace ombrix::commands {
namespace {

// Builds the client, makes the one call and turns its record into the answer.
template <class Call>
Result<Json> with_client(app::AppState& state, Call&& call) {
  Result<cloud::CloudClient> client = app::cloud_client(state);
  if (!client) return client.error();
  return call(*client);
}

// Returns the record's error as is; on success only what answer picks from the record is
// converted.
template <class T, class Answer>
Result<Json> relay(Result<T> record, Answer&& answer) {
  if (!record) return record.error();
  return Json(answer(*record));
}

Result<Json> list_devices(app::AppState& state, const Json&) {
  return with_client(state, [](const cloud::CloudClient& client) {
    // The page receives the array of devices, not the object holding it.
    return relay(client.devices(), [](const cloud::Devices& value) { return value.devices; });
  });
}

Result<Json> revoke_device(app::AppState& state, const Json& args) {
  return with_client(state, [&args](const cloud::CloudClient& client) -> Result<Json> {
    // The revoke answer carries nothing used here; success is answered with JSON null.
    OMBRIX_TRY(client.revoke_device(args.at("id").get<std::string>()));
    return Json(nullptr);
  });
}

Result<Json> get_storage(app::AppState& state, const Json&) {
  return with_client(state, [](const cloud::CloudClient& client) {
    // The whole Storage record is passed on, quota included as null when absent.
    return relay(client.storage(), [](const cloud::Storage& value) { return value; });
  });
}

Result<Json> list_processing(app::AppState& state, const Json&) {
  return with_client(state, [](const cloud::CloudClient& client) {
    return relay(client.processing(),
                 [](const cloud::ProcessingList& value) { return value.processing; });
  });
}

Result<Json> list_guides(app::AppState& state, const Json&) {
  return with_client(state, [](const cloud::CloudClient& client) {
    return relay(client.guides(), [](const cloud::Guides& value) { return value.guides; });
  });
}

Result<Json> get_guide(app::AppState& state, const Json& args) {
  return with_client(state, [&args](const cloud::CloudClient& client) {
    // The slug comes from the command's "slug" argument; the whole Guide record is returned.
    return relay(client.guide(args.at("slug").get<std::string>()),
                 [](const cloud::Guide& value) { return value; });
  });
}

}  // namespace

// Each entry gives the command name, where it runs, its typed arguments, its handler and a French
// description.
void register_account_view_commands(CommandTable& table) {
  table.add(
      {"list_devices", RunsOn::Runtime, {}, list_devices, "les appareils associés au compte"});
  table.add({"revoke_device",
             RunsOn::Runtime,
             {{"id", ArgType::Text}},
             revoke_device,
             "révoque un appareil du compte"});
  table.add({"get_storage",
             RunsOn::Runtime,
             {},
             get_storage,
             "l'espace de stockage utilisé et le quota"});
  table.add({"list_processing",
             RunsOn::Runtime,
             {},
             list_processing,
             "les documents en cours de traitement sur le serveur"});
  table.add({"list_guides", RunsOn::Runtime, {}, list_guides, "les guides d'aide"});
  table.add({"get_guide",
             RunsOn::Runtime,
             {{"slug", ArgType::Text}},
             get_guide,
             "le contenu d'un guide d'aide"});
}

}  // namespace ombrix::commands
