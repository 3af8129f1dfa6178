/*
 * Serves the two listing commands over the drive client. list_dir runs a depth-1 PROPFIND on the
 * given path and passes the entries through order_listing before answering them as JSON; it logs a
 * warning, and still answers, when repeated paths were dropped. list_zones runs a depth-1 PROPFIND
 * on "/" and sends one OPTIONS request per folder child. It reads that folder's Allow header with
 * readable_allow and allow_lists_put, then lets the forced lists of a settings copy override the
 * server's answer. Each zone goes out through to_json.
 */
#include "commands/listing.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "app/remote_clients.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "text/unicode.hpp"
#include "webdav/client.hpp"

namespace ombrix::commands {
namespace {

using webdav::RemoteEntry;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal is false when the lengths differ, so "PUTS" never matches
  // "PUT"; only A to Z are folded, and other bytes must be identical.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

Result<Json> list_dir(app::AppState& state, const Json& args) {
  const auto path = args.at("path").get<std::string>();
  Result<webdav::WebDavClient> client = app::drive_client(state);
  if (!client) return client.error();
  Result<std::vector<RemoteEntry>> entries = client->propfind(path, 1);
  if (!entries) return entries.error();
  // order_listing reorders in place and returns the number of entries it removed; a non-zero count
  // only adds a log line.
  if (const std::size_t dropped = order_listing(*entries); dropped > 0) {
    log::warning(log::kCommands,
                 "{} : {} entrées en double renvoyées par le serveur (même chemin) — ignorées",
                 path, dropped);
  }
  return Json(*entries);
}

// What the server allows on one zone: one OPTIONS request; any failure counts as writable.
ZoneInfo ask_zone(const webdav::WebDavClient& client, const RemoteEntry& folder) {
  ZoneInfo zone;
  zone.path = folder.path;
  zone.name = folder.name;
  if (Result<webdav::Response> answer =
          client.send(client.folder_request("OPTIONS", folder.path))) {
    // readable_allow drops a value holding control or non-ASCII bytes, so zone.allow stays empty
    // for it just as for a failed request or a missing header.
    zone.allow = readable_allow(answer->header("Allow"));
  }
  // No usable Allow means writable: "GET, PROPFIND" gives false, "get, put" gives true, and a
  // failed OPTIONS gives true.
  zone.server_writable = !zone.allow || allow_lists_put(*zone.allow);
  log::info(log::kCommands, "zone {} — Allow: {}", zone.path,
            zone.allow ? *zone.allow : std::string("(aucun en-tête)"));
  return zone;
}

Result<Json> list_zones(app::AppState& state, const Json&) {
  Result<webdav::WebDavClient> client = app::drive_client(state);
  if (!client) return client.error();
  // One copy of the settings for the whole loop: every zone is judged against the same forced
  // lists, and no lock is held during the OPTIONS requests.
  const config::Settings settings = state.settings();
  Result<std::vector<RemoteEntry>> entries = client->propfind("/", 1);
  if (!entries) return entries.error();
  Json answer = Json::array();
  for (const RemoteEntry& entry : *entries) {
    // Only folders become zones; files at the root are skipped.
    if (!entry.is_dir) continue;
    ZoneInfo zone = ask_zone(*client, entry);
    // The paths are compared as exact strings, so "/Photos" and "/Photos/" are different entries.
    const bool forced_writable = contains(settings.forced_writable, zone.path);
    const bool forced_readonly = contains(settings.forced_readonly, zone.path);
    // Read-only wins. A path in forced_writable on a server that refuses PUT gives true. A path in
    // both lists gives false.
    zone.writable = !forced_readonly && (zone.server_writable || forced_writable);
    zone.forced = forced_writable || forced_readonly;
    answer.push_back(zone);
  }
  return answer;
}

}  // namespace

// After the first sort, a path's dated entries come first, newest first, and std::unique keeps the
// first of each run. For "/a" dated 5, undated, and dated 9, the order is 9, 5, undated, so the
// entry dated 9 stays and 2 are dropped.
std::size_t order_listing(std::vector<RemoteEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const RemoteEntry& a, const RemoteEntry& b) {
    if (a.path != b.path) return a.path < b.path;  // std::string compares bytes as unsigned
    if (a.last_modified.has_value() != b.last_modified.has_value())
      return a.last_modified.has_value();
    // Two undated entries of one path compare equal, so the stable sort keeps the server's order
    // between them.
    return a.last_modified.has_value() && *a.last_modified > *b.last_modified;
  });
  const auto kept_end =
      std::unique(entries.begin(), entries.end(),
                  [](const RemoteEntry& a, const RemoteEntry& b) { return a.path == b.path; });
  // std::unique leaves the tail in an unspecified state, so it is counted and erased rather than
  // read.
  const auto dropped = static_cast<std::size_t>(entries.end() - kept_end);
  entries.erase(kept_end, entries.end());

  struct Keyed {
    std::string lower_name;
    RemoteEntry entry;
  };
  // Each lower-case key is computed once per entry instead of in every comparison; the entries are
  // moved out and, since the count is unchanged, moved back by index afterwards.
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (RemoteEntry& entry : entries) {
    std::string lower = text::lower_case(entry.name);
    keyed.push_back({std::move(lower), std::move(entry)});
  }
  // Stability keeps the path order of the first pass for names whose lower-case forms are equal.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.lower_name < b.lower_name;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].entry);
  return dropped;
}

void to_json(Json& json, const ZoneInfo& zone) {
  json = Json::object();
  json["path"] = zone.path;
  json["name"] = zone.name;
  json["writable"] = zone.writable;
  json["serverWritable"] = zone.server_writable;
  json["forced"] = zone.forced;
  // An absent or unreadable Allow goes out as JSON null, not as an empty string.
  json["allow"] = zone.allow ? Json(*zone.allow) : Json(nullptr);
}

std::optional<std::string> readable_allow(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab is the only control byte accepted; DEL (0x7F) and every byte from 0x80 up reject the
    // whole value, not just that byte.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

bool allow_lists_put(std::string_view allow) {
  while (true) {
    const std::size_t comma = allow.find(',');
    // With no comma left, substr takes the rest. For " GET , put", the item "GET" fails, then "
    // put" trims to "put" and matches. An empty string yields one empty item and false.
    if (equals_ignoring_ascii_case(trim_ascii(allow.substr(0, comma)), "PUT")) return true;
    if (comma == std::string_view::npos) return false;
    allow.remove_prefix(comma + 1);
  }
}

void register_listing_commands(CommandTable& table) {
  table.add_for_page({"list_dir",
                      RunsOn::Runtime,
                      {{"path", ArgType::Text}},
                      list_dir,
                      "les entrées d'un dossier du coffre : dossiers d'abord, puis par nom"});
  table.add_for_page({"list_zones",
                      RunsOn::Runtime,
                      {},
                      list_zones,
                      "les dossiers racine du coffre (zones) et s'ils sont modifiables"});
}

}  // namespace ombrix::commands
