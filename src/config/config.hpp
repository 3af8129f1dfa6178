// The settings store: the `Settings` record (with the `Space` records of dormant spaces), its
// defaults, and settings.json in the configuration folder. AppState owns the one live record behind
// its settings lock; `save` is called with that lock held. The functions here hold no state of
// their own and are safe from any thread, but two `save` calls must not run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace ombrix::config {

// Kind of a space, as the web API reports it. Written "family" or "business".
enum class SpaceKind { Family, Business };

std::string_view to_string(SpaceKind kind);
// "family" or "business"; anything else gives nothing.
std::optional<SpaceKind> space_kind_from(std::string_view text);

// A known space that is not the active one (settings' `dormant`), or the active one rebuilt from
// the active members of the settings. Members in the order they are written.
struct Space {
  std::string id;
  std::optional<SpaceKind> kind;
  std::optional<std::string> org;
  std::optional<std::string> org_id;
  std::string username;
  std::string webdav_url;
  std::string app_url;
  std::optional<std::filesystem::path> sync_root;
  std::optional<std::string> sync_zone;
  std::vector<std::string> forced_writable;
  std::vector<std::string> forced_readonly;
  std::string db;
  // The drive folders of this space's zone that are not mirrored (settings' excluded_folders).
  std::vector<std::string> excluded_folders = {};

  bool operator==(const Space&) const = default;
};

// A pause the user asked for (settings' `pause`), kept across restarts. A pause that follows a
// metered network is never stored: it is taken again from the network at start.
struct PauseState {
  // When it ends by itself, milliseconds since the epoch; none: until the user resumes.
  std::optional<std::int64_t> until_ms;

  bool operator==(const PauseState&) const = default;
};

// The largest value of the setting transferConcurrency.
inline constexpr int kMaxTransferConcurrency = 16;
// The largest value of the setting requestCeiling (also its default).
inline constexpr int kMaxRequestCeiling = 16;
// The bounds of the bandwidth limits maxDownloadKiBps and maxUploadKiBps (null: no limit).
inline constexpr int kMinBandwidthKiBps = 1;
inline constexpr int kMaxBandwidthKiBps = 10'000'000;

// The persisted configuration. Members in the order settings.json writes them.
struct Settings {
  std::string webdav_url;
  std::string app_url;
  std::optional<std::string> username;
  std::optional<std::string> org;
  std::optional<std::filesystem::path> sync_root;
  std::optional<std::string> sync_zone;
  std::string device_name;
  std::vector<std::string> forced_writable;
  std::vector<std::string> forced_readonly;
  bool notifications = true;
  // Deletions on one side are held for confirmation beyond this percentage of the base files
  // (once there are at least 20), and always when they would take every file of that side.
  int deletion_guard_percent = 50;
  // Requests (listings, transfers) a pass starts with in flight at once, 1 to
  // kMaxTransferConcurrency; 1: one file at a time. The pass widens from there while the drive's
  // answer times stay flat, up to request_ceiling.
  int transfer_concurrency = 4;
  std::optional<std::string> space_id;
  std::optional<SpaceKind> space_kind;
  std::optional<std::string> org_id;
  std::optional<std::string> space_db;
  std::vector<Space> dormant;
  bool pause_on_metered = true;
  std::optional<int> max_download_kibps;
  std::optional<int> max_upload_kibps;
  // Drive folders inside the zone that are not mirrored: not listed below their own entry, not
  // downloaded, and nothing under them sent or deleted on either side. Normal drive paths.
  std::vector<std::string> excluded_folders;
  // The user's pause ("pause": null or {"until": ms | null, "reason": "user"}).
  std::optional<PauseState> pause;
  // Whether a pass first asks the drive for the whole zone in one listing (PROPFIND "Depth:
  // infinity"), falling back to folder-by-folder listings where the drive declines.
  bool depth_infinity_listing = true;
  // The most requests a pass keeps in flight at once, 1 to kMaxRequestCeiling (over plain
  // HTTP/1.1 never more than 8 whatever it says). Below transfer_concurrency, the pass starts
  // there.
  int request_ceiling = kMaxRequestCeiling;

  bool operator==(const Settings&) const = default;
};

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The first of COMPUTERNAME, HOSTNAME and NAME whose value is not blank once trimmed (the value is
// returned untrimmed); "Poste de travail" when none qualifies.
std::string device_name_from(const EnvLookup& lookup);
// device_name_from the process environment.
std::string default_device_name();

// The defaults: the build's service addresses, the environment's device name, notifications on,
// everything else empty.
Settings default_settings();

// The configuration folder joined with "settings.json".
Result<std::filesystem::path> settings_path();

// JSON forms, members in the written order, absent values as null and empty lists as [].
// Fails (Other "sérialisation des réglages : …") when a sync root is not valid UTF-8.
Result<nlohmann::ordered_json> to_json(const Settings& settings);
Result<nlohmann::ordered_json> to_json(const Space& space);

// Reading: members in any order, unknown members ignored, absent optional members taken as empty.
// The error is the reason the value is refused (a missing required member, a wrong type, an
// unknown kind).
Result<Settings> settings_from_json(const nlohmann::ordered_json& json);
Result<Space> space_from_json(const nlohmann::ordered_json& json);

// Parses settings.json text. Also refuses a member given twice in any object. The error's text is
// the parser's description.
Result<Settings> parse_settings(std::string_view text);
// The exact bytes of settings.json for the record: pretty JSON indented by two spaces, no final
// line feed.
Result<std::string> serialise_settings(const Settings& settings);

// Reads settings.json; never fails. A missing file (or a folder in its place) gives the defaults
// silently. A file that cannot be used (over 1 MiB, unreadable, not UTF-8, or that does not
// parse) is renamed "settings.json.broken-<UTC stamp>" before anything can write a new one, a
// warning names both files, and the defaults are used.
Settings load();
Settings load_from(const std::filesystem::path& file);

// Writes settings.json, creating its folder. The new content goes to a temporary file beside it,
// which is synced to disk and renamed over settings.json, so that a failure at any step leaves the
// previous file whole. Errors: Other "création de …", "sérialisation des réglages : …",
// "écriture de …".
Status save(const Settings& settings);
Status save_to(const std::filesystem::path& file, const Settings& settings);

// Name of the temporary file that `save_to` writes beside `file` before renaming it into place.
std::filesystem::path temporary_path_for(const std::filesystem::path& file);

}  // namespace ombrix::config
