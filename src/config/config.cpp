/*
 * Reads and writes the settings record as JSON. MemberReader turns each member of a JSON object
 * into a typed value or a refusal reason; read_space and settings_from_json apply it member by
 * member, and the two to_json overloads write the members back in a fixed order. parse_settings
 * wraps the JSON parser so that a key given twice is refused before settings_from_json runs.
 * load_from checks size, readability, UTF-8 and parsing, setting an unusable file aside and
 * falling back to the defaults. save_to serialises first, then writes a temporary file, syncs it
 * and renames it over the settings file; nothing here keeps state between calls.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "build_config.hpp"
#include "files/file_io.hpp"
#include "files/private_folder.hpp"
#include "platform/folders.hpp"
#include "text/utf8.hpp"

namespace ombrix::config {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kInvalidPathText = "path contains invalid UTF-8 characters";

using files::errno_text;

const char* type_name(const Json& value) { return value.is_null() ? "null" : value.type_name(); }

// Reads the members of one JSON object, turning absent members and wrong types into the reasons
// the object is refused. `where` prefixes the reasons for nested records ("dormant[1]: ").
class MemberReader {
 public:
  // Keeps a reference to the object, not a copy, so the JSON value must outlive the reader and
  // every pointer that find returns.
  MemberReader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Absent gives "missing field"; present but not a string, null included, gives a wrong-type
  // reason, so a required member cannot be written as null.
  Result<std::string> required_text(const char* key) const {
    const Json* value = find(key);
    if (value == nullptr) return refuse(fmt::format("missing field `{}`", key));
    if (!value->is_string()) return wrong_type(key, *value, "a string");
    return value->get<std::string>();
  }

  // An absent member and an explicit null are read alike, as empty; any other non-string is
  // refused.
  Result<std::optional<std::string>> optional_text(const char* key) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return wrong_type(key, *value, "a string or null");
    return std::optional<std::string>(value->get<std::string>());
  }

  // The path is built from the text's bytes as they are; UTF-8 validity comes from load_from's
  // check of the whole file.
  Result<std::optional<std::filesystem::path>> optional_path(const char* key) const {
    auto text = optional_text(key);
    if (!text) return text.error();
    if (!*text) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::filesystem::path(**text));
  }

  // Absent gives an empty list, but null is refused because it is not an array. One bad item
  // refuses the whole list: ["a", 3] under forcedWritable gives "invalid type for
  // `forcedWritable`: number, expected a list of strings".
  Result<std::vector<std::string>> text_list(const char* key) const {
    const Json* value = find(key);
    std::vector<std::string> list;
    if (value == nullptr) return list;
    if (!value->is_array()) return wrong_type(key, *value, "a list of strings");
    for (const Json& item : *value) {
      if (!item.is_string()) return wrong_type(key, item, "a list of strings");
      list.push_back(item.get<std::string>());
    }
    return list;
  }

  // Only absence takes the caller's default; null or a string such as "true" is refused.
  Result<bool> boolean(const char* key, bool absent) const {
    const Json* value = find(key);
    if (value == nullptr) return absent;
    if (!value->is_boolean()) return wrong_type(key, *value, "a boolean");
    return value->get<bool>();
  }

  // Only JSON integers count, so 50.0 is refused even though its value is in range; 100 is
  // accepted and 101 refused.
  Result<int> percentage(const char* key, int absent) const {
    const Json* value = find(key);
    if (value == nullptr) return absent;
    if (!value->is_number_integer() || value->get<std::int64_t>() < 0 ||
        value->get<std::int64_t>() > 100) {
      return wrong_type(key, *value, "a whole percentage from 0 to 100");
    }
    return static_cast<int>(value->get<std::int64_t>());
  }

  // The reason names the bounds, for example transferConcurrency 17 with 1 and 16 gives "expected
  // a whole number from 1 to 16". The formatted string is a temporary that lives until wrong_type
  // returns, so its c_str stays valid for the call.
  Result<int> whole_number(const char* key, int absent, int low, int high) const {
    const Json* value = find(key);
    if (value == nullptr) return absent;
    if (!value->is_number_integer() || value->get<std::int64_t>() < low ||
        value->get<std::int64_t>() > high) {
      return wrong_type(key, *value,
                        fmt::format("a whole number from {} to {}", low, high).c_str());
    }
    return static_cast<int>(value->get<std::int64_t>());
  }

  // Absence and null were already answered above, so the `low` passed to whole_number as its
  // default is never used; it only fills the parameter.
  Result<std::optional<int>> optional_whole_number(const char* key, int low, int high) const {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<int>();
    auto number = whole_number(key, low, low, high);
    if (!number) return number.error();
    return std::optional<int>(*number);
  }

  // null (also when absent) or {"until": ms | null, "reason": "user"}.
  Result<std::optional<PauseState>> pause(const char* key) const {
    // A pause object may omit `until` (no end) and `reason`; other members are ignored. A negative
    // or non-integer `until`, or any `reason` other than the string "user", refuses the pause, and
    // the reason reports the type of the whole pause object, not of the bad member.
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<PauseState>();
    if (!value->is_object()) return wrong_type(key, *value, "null or a pause object");
    PauseState read;
    const auto until = value->find("until");
    if (until != value->end() && !until->is_null()) {
      if (!until->is_number_integer() || until->get<std::int64_t>() < 0)
        return wrong_type(key, *value, "a pause whose `until` is null or a time in ms");
      read.until_ms = until->get<std::int64_t>();
    }
    const auto reason = value->find("reason");
    if (reason != value->end() && *reason != "user")
      return wrong_type(key, *value, "a pause whose `reason` is `user`");
    return std::optional<PauseState>(read);
  }

  // Absent or null gives no kind; a non-string fails in optional_text; a string other than the two
  // known names gives the "unknown variant" reason.
  Result<std::optional<SpaceKind>> kind(const char* key) const {
    auto text = optional_text(key);
    if (!text) return text.error();
    if (!*text) return std::optional<SpaceKind>();
    auto kind = space_kind_from(**text);
    if (!kind) {
      return refuse(fmt::format("unknown variant `{}` for `{}`, expected `family` or `business`",
                                **text, key));
    }
    return std::optional<SpaceKind>(*kind);
  }

  // Public so settings_from_json can read `dormant`, which needs per-item prefixes that the typed
  // readers cannot give.
  const Json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // Every refusal passes through here, so nested records get their where_ prefix, such as
  // "dormant[1]: missing field `id`".
  AppError refuse(const std::string& reason) const { return AppError::other(where_ + reason); }

 private:
  AppError wrong_type(const char* key, const Json& value, const char* expected) const {
    return refuse(
        fmt::format("invalid type for `{}`: {}, expected {}", key, type_name(value), expected));
  }

  const Json& object_;
  // Copied, so the caller's temporary prefix string may end before the reader does.
  std::string where_;
};

// Assigns the value of a member read by MemberReader, or returns its error from the caller.
#define OMBRIX_READ_MEMBER(target, expr)  \
  do {                                    \
    auto member_ = (expr);                \
    if (!member_) return member_.error(); \
    target = std::move(*member_);         \
  } while (false)

// Members are read in this order and the first failure returns, so an error names only the first
// bad member. id, username, webdavUrl, appUrl and db are required; the rest may be absent.
Result<Space> read_space(const Json& json, const std::string& where) {
  if (!json.is_object()) {
    return AppError::other(
        fmt::format("{}invalid type: {}, expected a space object", where, type_name(json)));
  }
  MemberReader in(json, where);
  Space space;
  OMBRIX_READ_MEMBER(space.id, in.required_text("id"));
  OMBRIX_READ_MEMBER(space.kind, in.kind("kind"));
  OMBRIX_READ_MEMBER(space.org, in.optional_text("org"));
  OMBRIX_READ_MEMBER(space.org_id, in.optional_text("orgId"));
  OMBRIX_READ_MEMBER(space.username, in.required_text("username"));
  OMBRIX_READ_MEMBER(space.webdav_url, in.required_text("webdavUrl"));
  OMBRIX_READ_MEMBER(space.app_url, in.required_text("appUrl"));
  OMBRIX_READ_MEMBER(space.sync_root, in.optional_path("syncRoot"));
  OMBRIX_READ_MEMBER(space.sync_zone, in.optional_text("syncZone"));
  OMBRIX_READ_MEMBER(space.forced_writable, in.text_list("forcedWritable"));
  OMBRIX_READ_MEMBER(space.forced_readonly, in.text_list("forcedReadonly"));
  OMBRIX_READ_MEMBER(space.db, in.required_text("db"));
  OMBRIX_READ_MEMBER(space.excluded_folders, in.text_list("excludedFolders"));
  return space;
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_number_json(const std::optional<int>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json kind_json(const std::optional<SpaceKind>& kind) {
  return kind ? Json(std::string(to_string(*kind))) : Json(nullptr);
}

// JSON text must be UTF-8, and a path is only bytes, so a sync root that is not valid UTF-8 is
// refused here with its own reason before it reaches the dump.
Result<Json> path_json(const std::optional<std::filesystem::path>& path) {
  if (!path) return Json(nullptr);
  const std::string& bytes = path->native();
  if (!text::is_valid_utf8(bytes)) {
    return AppError::other(fmt::format("sérialisation des réglages : {}", kInvalidPathText));
  }
  return Json(bytes);
}

// The reason is always written as "user", the only value the reader's pause accepts, so a saved
// pause reads back unchanged.
Json pause_json(const std::optional<PauseState>& pause) {
  if (!pause) return Json(nullptr);
  Json json = Json::object();
  json["until"] = pause->until_ms ? Json(*pause->until_ms) : Json(nullptr);
  json["reason"] = "user";
  return json;
}

// An empty list is written as [] rather than null, which text_list would refuse.
Json list_json(const std::vector<std::string>& list) {
  Json array = Json::array();
  for (const auto& item : list) array.push_back(item);
  return array;
}

using files::read_whole_file;
using files::write_all;

}  // namespace

// The return after the switch only answers a value outside the two enumerators, such as one cast
// from an integer, and gives "family".
std::string_view to_string(SpaceKind kind) {
  switch (kind) {
    case SpaceKind::Family:
      return "family";
    case SpaceKind::Business:
      return "business";
  }
  return "family";
}

// Exact and case-sensitive: "Family" or " family" gives nothing.
std::optional<SpaceKind> space_kind_from(std::string_view text) {
  if (text == "family") return SpaceKind::Family;
  if (text == "business") return SpaceKind::Business;
  return std::nullopt;
}

// A variable that is unset or only white space is skipped: COMPUTERNAME="   " with HOSTNAME="box"
// gives "box".
std::string device_name_from(const EnvLookup& lookup) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME", "NAME"}) {
    auto value = lookup(name);
    if (value && !text::trim_white_space(*value).empty()) return *value;
  }
  return "Poste de travail";
}

std::string default_device_name() {
  return device_name_from([](const char* name) -> std::optional<std::string> {
    // getenv's pointer is copied into a string at once, before anything else can change the
    // environment.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Settings default_settings() {
  Settings settings;
  settings.webdav_url = build::kWebdavUrl;
  settings.app_url = build::kAppUrl;
  settings.device_name = default_device_name();
  return settings;
}

// A missing configuration folder becomes an Other error carrying the platform's message; load
// treats that as "use the defaults".
Result<std::filesystem::path> settings_path() {
  auto dir = platform::config_dir();
  if (!dir) {
    return AppError::other(
        fmt::format("dossier de configuration introuvable : {}", dir.error().message()));
  }
  return *dir / "settings.json";
}

// The sync root is converted first, so a bad path fails before any member is built.
Result<Json> to_json(const Space& space) {
  auto root = path_json(space.sync_root);
  if (!root) return root.error();
  Json json = Json::object();
  json["id"] = space.id;
  json["kind"] = kind_json(space.kind);
  json["org"] = optional_json(space.org);
  json["orgId"] = optional_json(space.org_id);
  json["username"] = space.username;
  json["webdavUrl"] = space.webdav_url;
  json["appUrl"] = space.app_url;
  json["syncRoot"] = std::move(*root);
  json["syncZone"] = optional_json(space.sync_zone);
  json["forcedWritable"] = list_json(space.forced_writable);
  json["forcedReadonly"] = list_json(space.forced_readonly);
  json["db"] = space.db;
  json["excludedFolders"] = list_json(space.excluded_folders);
  return json;
}

// ordered_json keeps insertion order, so the order of the assignments below is the order of
// members in settings.json. One dormant space whose root is not UTF-8 fails the whole record.
Result<Json> to_json(const Settings& settings) {
  auto root = path_json(settings.sync_root);
  if (!root) return root.error();
  Json dormant = Json::array();
  for (const Space& space : settings.dormant) {
    auto item = to_json(space);
    if (!item) return item.error();
    dormant.push_back(std::move(*item));
  }
  Json json = Json::object();
  json["webdavUrl"] = settings.webdav_url;
  json["appUrl"] = settings.app_url;
  json["username"] = optional_json(settings.username);
  json["org"] = optional_json(settings.org);
  json["syncRoot"] = std::move(*root);
  json["syncZone"] = optional_json(settings.sync_zone);
  json["deviceName"] = settings.device_name;
  json["forcedWritable"] = list_json(settings.forced_writable);
  json["forcedReadonly"] = list_json(settings.forced_readonly);
  json["notifications"] = settings.notifications;
  json["deletionGuardPercent"] = settings.deletion_guard_percent;
  json["transferConcurrency"] = settings.transfer_concurrency;
  json["spaceId"] = optional_json(settings.space_id);
  json["spaceKind"] = kind_json(settings.space_kind);
  json["orgId"] = optional_json(settings.org_id);
  json["spaceDb"] = optional_json(settings.space_db);
  json["dormant"] = std::move(dormant);
  json["pauseOnMetered"] = settings.pause_on_metered;
  json["maxDownloadKiBps"] = optional_number_json(settings.max_download_kibps);
  json["maxUploadKiBps"] = optional_number_json(settings.max_upload_kibps);
  json["excludedFolders"] = list_json(settings.excluded_folders);
  json["pause"] = pause_json(settings.pause);
  json["depthInfinityListing"] = settings.depth_infinity_listing;
  json["requestCeiling"] = settings.request_ceiling;
  return json;
}

// Called without a prefix, so reasons read as for a top-level object.
Result<Space> space_from_json(const Json& json) { return read_space(json, ""); }

// Defaults for absent numbers come from a fresh Settings{}, so the reader and the struct's member
// initialisers cannot disagree. webdavUrl, appUrl and deviceName are required; notifications,
// pauseOnMetered and depthInfinityListing default to true when absent.
Result<Settings> settings_from_json(const Json& json) {
  if (!json.is_object()) {
    return AppError::other(
        fmt::format("invalid type: {}, expected the settings object", type_name(json)));
  }
  MemberReader in(json, "");
  Settings settings;
  OMBRIX_READ_MEMBER(settings.webdav_url, in.required_text("webdavUrl"));
  OMBRIX_READ_MEMBER(settings.app_url, in.required_text("appUrl"));
  OMBRIX_READ_MEMBER(settings.username, in.optional_text("username"));
  OMBRIX_READ_MEMBER(settings.org, in.optional_text("org"));
  OMBRIX_READ_MEMBER(settings.sync_root, in.optional_path("syncRoot"));
  OMBRIX_READ_MEMBER(settings.sync_zone, in.optional_text("syncZone"));
  OMBRIX_READ_MEMBER(settings.device_name, in.required_text("deviceName"));
  OMBRIX_READ_MEMBER(settings.forced_writable, in.text_list("forcedWritable"));
  OMBRIX_READ_MEMBER(settings.forced_readonly, in.text_list("forcedReadonly"));
  OMBRIX_READ_MEMBER(settings.notifications, in.boolean("notifications", true));
  OMBRIX_READ_MEMBER(settings.deletion_guard_percent,
                     in.percentage("deletionGuardPercent", Settings{}.deletion_guard_percent));
  OMBRIX_READ_MEMBER(settings.transfer_concurrency,
                     in.whole_number("transferConcurrency", Settings{}.transfer_concurrency, 1,
                                     kMaxTransferConcurrency));
  OMBRIX_READ_MEMBER(settings.space_id, in.optional_text("spaceId"));
  OMBRIX_READ_MEMBER(settings.space_kind, in.kind("spaceKind"));
  OMBRIX_READ_MEMBER(settings.org_id, in.optional_text("orgId"));
  OMBRIX_READ_MEMBER(settings.space_db, in.optional_text("spaceDb"));
  // An absent `dormant` leaves the list empty; null or any other non-array is refused. Each item's
  // reasons carry its index, so the second bad space reports "dormant[1]: …".
  if (const Json* dormant = in.find("dormant"); dormant != nullptr) {
    if (!dormant->is_array()) {
      return in.refuse(fmt::format("invalid type for `dormant`: {}, expected a list of spaces",
                                   type_name(*dormant)));
    }
    for (std::size_t i = 0; i < dormant->size(); ++i) {
      auto space = read_space((*dormant)[i], fmt::format("dormant[{}]: ", i));
      if (!space) return space.error();
      settings.dormant.push_back(std::move(*space));
    }
  }
  OMBRIX_READ_MEMBER(settings.pause_on_metered, in.boolean("pauseOnMetered", true));
  OMBRIX_READ_MEMBER(
      settings.max_download_kibps,
      in.optional_whole_number("maxDownloadKiBps", kMinBandwidthKiBps, kMaxBandwidthKiBps));
  OMBRIX_READ_MEMBER(
      settings.max_upload_kibps,
      in.optional_whole_number("maxUploadKiBps", kMinBandwidthKiBps, kMaxBandwidthKiBps));
  OMBRIX_READ_MEMBER(settings.excluded_folders, in.text_list("excludedFolders"));
  OMBRIX_READ_MEMBER(settings.pause, in.pause("pause"));
  OMBRIX_READ_MEMBER(settings.depth_infinity_listing, in.boolean("depthInfinityListing", true));
  OMBRIX_READ_MEMBER(
      settings.request_ceiling,
      in.whole_number("requestCeiling", Settings{}.request_ceiling, 1, kMaxRequestCeiling));
  return settings;
}

#undef OMBRIX_READ_MEMBER

// open_objects holds one key set per object currently open, so {"a":1,"b":{"a":2}} is accepted
// while {"a":1,"a":2} gives "duplicate field `a`". Objects inside arrays push their own set at
// object_start too.
Result<Settings> parse_settings(std::string_view text) {
  // The JSON library keeps the last of two members with the same name; the parser callback sees
  // every key as it is read, so duplicates are caught at every depth.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // The callback is noexcept, so an exception escaping it (such as a failed allocation in insert)
  // would end the process. It is turned into the duplicate marker "?" instead, and the text is
  // refused. Returning true keeps every parsed value.
  auto watch_keys = [&](int, Json::parse_event_t event, Json& parsed) noexcept {
    try {
      if (event == Json::parse_event_t::object_start) {
        open_objects.emplace_back();
      } else if (event == Json::parse_event_t::object_end) {
        if (!open_objects.empty()) open_objects.pop_back();
      } else if (event == Json::parse_event_t::key && !open_objects.empty() && !duplicate) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) duplicate = key;
      }
    } catch (...) {
      duplicate = "?";
    }
    return true;
  };
  Json json;
  try {
    // Comments are not allowed, so a comment in the file is a parse error. Any parser exception
    // becomes an Other error carrying the parser's own text.
    json = Json::parse(text, watch_keys, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& error) {
    return AppError::other(error.what());
  }
  // Checked only after a successful parse, so a syntax error is reported in preference to a
  // duplicate seen earlier in the text.
  if (duplicate) return AppError::other(fmt::format("duplicate field `{}`", *duplicate));
  return settings_from_json(json);
}

Result<std::string> serialise_settings(const Settings& settings) {
  auto json = to_json(settings);
  if (!json) return json.error();
  try {
    // dump throws for strings that are not valid UTF-8. path_json only checks paths, so other
    // members such as a username are covered by this catch.
    return json->dump(2);
  } catch (const Json::exception& error) {
    return AppError::other(fmt::format("sérialisation des réglages : {}", error.what()));
  }
}

namespace {

// 1 MiB, applied both to the size reported by stat and to the bytes actually read.
constexpr std::uintmax_t kMaxSettingsBytes = 1024 * 1024;

// Keeps an unusable settings file under another name, so that the next save does not destroy
// what the user may still want, and says so.
void set_aside(const std::filesystem::path& file, const std::string& reason) {
  const auto broken = files::broken_name_for(file);
  // If the rename fails, the unusable file stays in place, and the next save will replace it; the
  // warning says it could not be set aside.
  if (::rename(file.c_str(), broken.c_str()) != 0) {
    log::warning(log::kConfig,
                 "settings.json illisible ({}) — réinitialisation ; {} n'a pas pu être mis de "
                 "côté : {}",
                 reason, file.string(), errno_text(errno));
    return;
  }
  log::warning(log::kConfig,
               "settings.json illisible ({}) — réinitialisation ; {} mis de côté sous {}", reason,
               file.string(), broken.string());
}

}  // namespace

// stat follows links, so a link to a regular file is read. Any stat failure, permission included,
// gives the defaults without setting anything aside. Every later failure sets the file aside and
// returns the defaults.
Settings load_from(const std::filesystem::path& file) {
  // Absent, or not a regular file (nothing to keep): the defaults, silently.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return default_settings();
  // Checked before reading: a huge file would cost its whole parse.
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxSettingsBytes) {
    set_aside(file, fmt::format("plus de {} octets", kMaxSettingsBytes));
    return default_settings();
  }
  auto text = read_whole_file(file);
  if (!text) {
    set_aside(file, fmt::format("lecture impossible : {}", errno_text(errno)));
    return default_settings();
  }
  // Checked again after reading, because the file may have grown between stat and the read.
  if (text->size() > kMaxSettingsBytes) {
    set_aside(file, fmt::format("plus de {} octets", kMaxSettingsBytes));
    return default_settings();
  }
  if (!text::is_valid_utf8(*text)) {
    set_aside(file, "texte qui n'est pas de l'UTF-8");
    return default_settings();
  }
  auto settings = parse_settings(*text);
  if (!settings) {
    set_aside(file, settings.error().message());
    return default_settings();
  }
  return std::move(*settings);
}

// Without a configuration folder there is nowhere to read from, so the defaults are returned
// without a warning.
Settings load() {
  auto path = settings_path();
  if (!path) return default_settings();
  return load_from(*path);
}

// Appends to the whole name rather than replacing the extension: settings.json gives
// settings.json.tmp.
std::filesystem::path temporary_path_for(const std::filesystem::path& file) {
  auto temporary = file;
  temporary += ".tmp";
  return temporary;
}

// A bare file name uses the current folder. Serialisation runs before any file is touched, so a
// path that is not UTF-8 leaves the disk as it was.
Status save_to(const std::filesystem::path& file, const Settings& settings) {
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (auto made = files::make_private_folder(folder); !made) {
    std::string sentence = "Les réglages n'ont pas pu être enregistrés. " + made.error().message();
    return AppError(made.error()).with_message(std::move(sentence));
  }

  auto bytes = serialise_settings(settings);
  if (!bytes) return bytes.error();

  // Write the whole new content under another name, make it durable, then swap it in with one
  // rename: a crash or a full disk at any point leaves either the old file or the new one.
  const auto temporary = temporary_path_for(file);
  // The sentence names the settings file the person knows, whichever of the two files failed;
  // the detail names the one that did.
  const auto write_failed = [&](const std::filesystem::path& path, LocalOp op, int error) {
    AppError local = AppError::local(error, op, path.string(), file.string());
    std::string sentence = "Les réglages n'ont pas pu être enregistrés. " + local.message();
    return std::move(local).with_message(std::move(sentence));
  };
  // A leftover temporary file from an interrupted save would make the O_EXCL open fail, so it is
  // removed first. A folder at that name is left for the open to report as a Create error.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
    return write_failed(temporary, LocalOp::Remove, errno);
  }
  // O_EXCL with O_NOFOLLOW refuses to write through a link or into a file that appeared since the
  // unlink. The 0600 creation mode is still reduced by the umask, hence the fchmod below.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return write_failed(temporary, LocalOp::Create, errno);
  // The file names accounts and folders: never readable by others, whatever the umask. Rights
  // the owner took away from themselves are kept.
  mode_t mode = 0600;
  // Only the owner's read and write bits of the current file are kept: 0644 gives 0600, and 0400
  // stays 0400. The fchmod result is not checked.
  if (struct stat existing{}; ::stat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 0600;
  }
  (void)::fchmod(fd, mode);
  // error keeps the first failure among write, fsync and close; close always runs, so the
  // descriptor is never leaked.
  int error = write_all(fd, *bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return write_failed(temporary, LocalOp::Write, error);
  }
  // The temporary file lies in the same folder, so the rename replaces the file in one step. errno
  // is saved before unlink, which may change it.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    error = errno;
    ::unlink(temporary.c_str());
    return write_failed(file, LocalOp::Rename, error);
  }
  // The rename itself is durable only once the folder is synced. The new content is in place
  // either way, so a failure here is only worth a warning.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed open and a failed fsync share this warning; errno describes whichever call failed.
  if (folder_fd < 0 || ::fsync(folder_fd) != 0) {
    log::warning(log::kConfig, "synchronisation de {} : {}", folder.string(), errno_text(errno));
  }
  if (folder_fd >= 0) ::close(folder_fd);
  return ok();
}

// Looks up the path on every call; without a configuration folder the save fails with that error
// and nothing is written.
Status save(const Settings& settings) {
  auto path = settings_path();
  if (!path) return path.error();
  return save_to(*path, settings);
}

}  // namespace ombrix::config
