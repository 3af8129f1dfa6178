/*
 * Tests the settings file: how Settings and their dormant Space entries are written to and read
 * from settings.json, which defaults fill what a file leaves out, and what happens to a file that
 * cannot be used. load_from gives the defaults when the file is missing; for a file that is
 * unreadable or invalid it also logs one warning and moves the file aside under a
 * settings.json.broken- name. save_to serialises first, writes a temporary file beside the target
 * and renames it into place, so a refused save leaves the earlier file as it was, and its error is
 * one French sentence with the system's words in the detail. ScopedEnv and XDG_CONFIG_HOME let
 * settings_path, load and save run against a temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "config/config.hpp"
#include "support/file_modes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::config {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::LogCapture;
using ombrix::testing::read_file;
using ombrix::testing::TempDir;
using ombrix::testing::write_file;

// Start of the warning a load logs for a file it rejects; tests count captured records by this
// prefix.
constexpr const char* kIllegible = "settings.json illisible (";

// The files kept aside in a folder ("settings.json.broken-..."), sorted by name.
std::vector<fs::path> set_aside_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("settings.json.broken-"))
      found.push_back(entry.path());
  }
  // Sorting gives a stable order; the same-second test below expects the first file set aside to
  // sort first.
  std::sort(found.begin(), found.end());
  return found;
}

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  // Keeps any earlier value so the destructor can restore it; a null value unsets the variable for
  // the object's lifetime.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the pointer getenv returns may not survive the setenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the earlier value, or unsets the variable if there was none before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable twice.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name passed in must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Fills most members with non-default values, so a round trip shows each of them is both written
// and read back.
Space sample_space() {
  Space space;
  space.id = "0123456789abcdef";
  space.kind = SpaceKind::Business;
  space.org = "Atelier Dupré";
  space.org_id = "org-42";
  space.username = "claire";
  space.webdav_url = "https://drive.example";
  space.app_url = "https://app.example";
  space.sync_root = fs::path("/home/claire/Atelier");
  space.sync_zone = "/Atelier";
  space.forced_writable = {"/Atelier"};
  space.forced_readonly = {};
  space.db = "state-0123456789abcdef.db";
  space.excluded_folders = {"/Atelier/Rushes"};
  return space;
}

// Non-default values throughout; max_upload_kibps sits at the largest value the parser accepts,
// since 10000001 is refused below.
Settings sample_settings() {
  Settings settings;
  settings.webdav_url = "https://drive.example";
  settings.app_url = "https://app.example";
  settings.username = "marc";
  settings.org = "Famille Martin";
  settings.sync_root = fs::path("/home/marc/Ombrix é");
  settings.sync_zone = "/Famille";
  settings.device_name = "Portable de Marc";
  settings.forced_writable = {"/Famille", "/Photos"};
  settings.forced_readonly = {"/Archives"};
  settings.notifications = false;
  settings.space_id = "fedcba9876543210";
  settings.space_kind = SpaceKind::Family;
  settings.org_id = "fam-7";
  settings.space_db = "state-fedcba9876543210.db";
  settings.dormant = {sample_space()};
  settings.pause_on_metered = false;
  settings.max_download_kibps = 2048;
  settings.max_upload_kibps = 10'000'000;
  settings.excluded_folders = {"/Famille/Vidéos", "/Famille/Archives 2019"};
  settings.pause = PauseState{1'800'000'000'000};
  settings.depth_infinity_listing = false;
  settings.request_ceiling = 6;
  return settings;
}

// Saving then loading must give back equal settings, for the sample, for the defaults, and for a
// pause with no end.
TEST(Settings, RoundTripsThroughTheFile) {
  TempDir dir;
  const auto file = dir / "settings.json";
  const Settings settings = sample_settings();
  ASSERT_TRUE(save_to(file, settings));
  EXPECT_EQ(load_from(file), settings);

  Settings empty = default_settings();
  ASSERT_TRUE(save_to(file, empty));
  EXPECT_EQ(load_from(file), empty);

  // A pause until the user resumes keeps its null end.
  Settings until_resumed = sample_settings();
  until_resumed.pause = PauseState{};
  ASSERT_TRUE(save_to(file, until_resumed));
  EXPECT_EQ(load_from(file), until_resumed);
  // An untimed pause is written as an explicit null end with reason "user", not left out.
  EXPECT_NE(read_file(file).find(R"("pause": {
    "until": null,
    "reason": "user"
  })"),
            std::string::npos)
      << read_file(file);
}

// Pins the exact bytes: two-space indent, member order, null for each absent optional, every
// default written out, non-ASCII text written as is, quotes escaped, and no newline after the
// closing brace.
TEST(Settings, WritesTheExactLayout) {
  Settings settings;
  settings.webdav_url = "https://drive.example";
  settings.app_url = "https://app.example";
  settings.device_name = "Poste \"A\"";
  settings.sync_root = fs::path("/home/é");
  settings.forced_readonly = {"/Z"};
  Space space;
  space.id = "00000000000000aa";
  space.username = "u";
  space.webdav_url = "https://d";
  space.app_url = "https://a";
  space.db = "state-00000000000000aa.db";
  settings.dormant = {space};
  settings.excluded_folders = {"/Famille/Vidéos"};

  const std::string expected =
      "{\n"
      "  \"webdavUrl\": \"https://drive.example\",\n"
      "  \"appUrl\": \"https://app.example\",\n"
      "  \"username\": null,\n"
      "  \"org\": null,\n"
      "  \"syncRoot\": \"/home/é\",\n"
      "  \"syncZone\": null,\n"
      "  \"deviceName\": \"Poste \\\"A\\\"\",\n"
      "  \"forcedWritable\": [],\n"
      "  \"forcedReadonly\": [\n"
      "    \"/Z\"\n"
      "  ],\n"
      "  \"notifications\": true,\n"
      "  \"deletionGuardPercent\": 50,\n"
      "  \"transferConcurrency\": 4,\n"
      "  \"spaceId\": null,\n"
      "  \"spaceKind\": null,\n"
      "  \"orgId\": null,\n"
      "  \"spaceDb\": null,\n"
      "  \"dormant\": [\n"
      "    {\n"
      "      \"id\": \"00000000000000aa\",\n"
      "      \"kind\": null,\n"
      "      \"org\": null,\n"
      "      \"orgId\": null,\n"
      "      \"username\": \"u\",\n"
      "      \"webdavUrl\": \"https://d\",\n"
      "      \"appUrl\": \"https://a\",\n"
      "      \"syncRoot\": null,\n"
      "      \"syncZone\": null,\n"
      "      \"forcedWritable\": [],\n"
      "      \"forcedReadonly\": [],\n"
      "      \"db\": \"state-00000000000000aa.db\",\n"
      "      \"excludedFolders\": []\n"
      "    }\n"
      "  ],\n"
      "  \"pauseOnMetered\": true,\n"
      "  \"maxDownloadKiBps\": null,\n"
      "  \"maxUploadKiBps\": null,\n"
      "  \"excludedFolders\": [\n"
      "    \"/Famille/Vidéos\"\n"
      "  ],\n"
      "  \"pause\": null,\n"
      "  \"depthInfinityListing\": true,\n"
      "  \"requestCeiling\": 16\n"
      "}";
  TempDir dir;
  ASSERT_TRUE(save_to(dir / "settings.json", settings));
  EXPECT_EQ(read_file(dir / "settings.json"), expected);

  settings.space_kind = SpaceKind::Business;
  settings.dormant.clear();
  settings.excluded_folders.clear();
  // The fragments searched for below show that the members after dormant keep their order, with
  // requestCeiling last and followed directly by the closing brace.
  auto bytes = serialise_settings(settings);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"spaceKind\": \"business\","), std::string::npos);
  EXPECT_NE(bytes->find("\"dormant\": [],\n"), std::string::npos);

  settings.pause_on_metered = false;
  settings.max_download_kibps = 1;
  settings.max_upload_kibps = 300;
  bytes = serialise_settings(settings);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"pauseOnMetered\": false,\n  \"maxDownloadKiBps\": 1,\n  "
                        "\"maxUploadKiBps\": 300,\n"),
            std::string::npos)
      << *bytes;
  EXPECT_NE(
      bytes->find("\"maxUploadKiBps\": 300,\n  \"excludedFolders\": [],\n  \"pause\": null,\n"),
      std::string::npos);

  settings.depth_infinity_listing = false;
  bytes = serialise_settings(settings);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"pause\": null,\n  \"depthInfinityListing\": false,\n"),
            std::string::npos)
      << *bytes;

  settings.request_ceiling = 1;
  bytes = serialise_settings(settings);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"depthInfinityListing\": false,\n  \"requestCeiling\": 1\n}"),
            std::string::npos)
      << *bytes;
}

// Only the three members without defaults are given; everything else takes the default values
// checked below.
TEST(Settings, MinimalFileTakesDefaultsForEverythingElse) {
  auto settings = parse_settings(
      R"({"deviceName": "Bureau", "appUrl": "https://a", "webdavUrl": "https://w"})");
  ASSERT_TRUE(settings) << settings.error().message();
  Settings expected;
  expected.webdav_url = "https://w";
  expected.app_url = "https://a";
  expected.device_name = "Bureau";
  EXPECT_EQ(*settings, expected);
  EXPECT_TRUE(settings->notifications);
  EXPECT_EQ(settings->deletion_guard_percent, 50);
  EXPECT_EQ(settings->transfer_concurrency, 4);
  // A file written before the sync options existed: pause on metered networks, no limits.
  EXPECT_TRUE(settings->pause_on_metered);
  EXPECT_EQ(settings->max_download_kibps, std::nullopt);
  EXPECT_EQ(settings->max_upload_kibps, std::nullopt);
  // Files written before folders could be left out read as excluding none.
  EXPECT_TRUE(settings->excluded_folders.empty());
  EXPECT_EQ(settings->pause, std::nullopt);
  // Files written before the one-request listing existed ask for it.
  EXPECT_TRUE(settings->depth_infinity_listing);
  // Files written before the ceiling existed let a pass widen up to 16 requests.
  EXPECT_EQ(settings->request_ceiling, 16);

  // Values inside the accepted ranges are kept as written: a guard of 80, one transfer at a time,
  // a download limit of 10000000, no upload limit and a ceiling of 3.
  auto chosen = parse_settings(
      R"({"deviceName": "B", "appUrl": "https://a", "webdavUrl": "https://w", "deletionGuardPercent": 80, "transferConcurrency": 1, "pauseOnMetered": false, "maxDownloadKiBps": 10000000, "maxUploadKiBps": null, "depthInfinityListing": false, "requestCeiling": 3})");
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->deletion_guard_percent, 80);
  EXPECT_EQ(chosen->transfer_concurrency, 1);
  EXPECT_FALSE(chosen->pause_on_metered);
  EXPECT_EQ(chosen->max_download_kibps, 10'000'000);
  EXPECT_EQ(chosen->max_upload_kibps, std::nullopt);
  EXPECT_FALSE(chosen->depth_infinity_listing);
  EXPECT_EQ(chosen->request_ceiling, 3);
}

// A file without the three sync options loads as the same settings with those options at their
// defaults, and the next save writes them out.
TEST(Settings, OlderFilesGainTheSyncOptionsAtTheNextSave) {
  // settings.json as the previous version wrote it: every member up to `dormant`, nothing after.
  TempDir dir;
  const auto file = dir / "settings.json";
  Settings older = sample_settings();
  older.pause_on_metered = true;
  older.max_download_kibps.reset();
  older.max_upload_kibps.reset();
  // The older layout is produced by removing the three newer members from the current
  // serialisation.
  auto json = to_json(older);
  ASSERT_TRUE(json);
  json->erase("pauseOnMetered");
  json->erase("maxDownloadKiBps");
  json->erase("maxUploadKiBps");
  write_file(file, json->dump(2));

  Settings loaded = load_from(file);
  EXPECT_EQ(loaded, older);
  loaded.max_upload_kibps = 64;
  ASSERT_TRUE(save_to(file, loaded));
  EXPECT_EQ(load_from(file), loaded);
  EXPECT_NE(read_file(file).find("\"maxUploadKiBps\": 64"), std::string::npos);
}

TEST(Settings, RefusesFilesThatDoNotFit) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // a piece of the parser's explanation
  };
  // base holds the three members a file needs; space holds the members of a usable dormant entry.
  const std::string base = R"("webdavUrl": "https://w", "appUrl": "https://a", "deviceName": "d")";
  const std::string space =
      R"("id": "x", "username": "u", "webdavUrl": "w", "appUrl": "a", "db": "state.db")";
  // Duplicate keys are refused at any depth, even inside a member the settings do not know. Null
  // is refused where a member has no absent state, and the numeric ranges show here: guard at most
  // 100, transfers and requests 1 to 16, speed limits whole numbers from 1 to 10000000.
  const Case cases[] = {
      {"missing deviceName", R"({"webdavUrl": "https://w", "appUrl": "https://a"})",
       "`deviceName`"},
      {"missing webdavUrl", R"({"appUrl": "https://a", "deviceName": "d"})", "`webdavUrl`"},
      {"duplicate member", "{" + base + R"(, "org": "a", "org": "b"})", "duplicate field `org`"},
      {"duplicate required member", "{" + base + R"(, "deviceName": "e"})",
       "duplicate field `deviceName`"},
      {"duplicate inside a dormant space",
       "{" + base + R"(, "dormant": [{)" + space + R"(, "db": "other.db"}]})",
       "duplicate field `db`"},
      {"duplicate inside an unknown member", "{" + base + R"(, "extra": {"k": 1, "k": 2}})",
       "duplicate field `k`"},
      {"unknown spaceKind", "{" + base + R"(, "spaceKind": "school"})", "`school`"},
      {"unknown dormant kind", "{" + base + R"(, "dormant": [{)" + space + R"(, "kind": "x"}]})",
       "dormant[0]: unknown variant `x`"},
      {"dormant space without id",
       "{" + base +
           R"(, "dormant": [{"username": "u", "webdavUrl": "w", "appUrl": "a", "db": "d"}]})",
       "missing field `id`"},
      {"notifications as text", "{" + base + R"(, "notifications": "yes"})", "`notifications`"},
      {"notifications null", "{" + base + R"(, "notifications": null})", "`notifications`"},
      {"guard percentage as text", "{" + base + R"(, "deletionGuardPercent": "50"})",
       "`deletionGuardPercent`"},
      {"guard percentage above 100", "{" + base + R"(, "deletionGuardPercent": 150})",
       "`deletionGuardPercent`"},
      {"no transfer at a time", "{" + base + R"(, "transferConcurrency": 0})",
       "`transferConcurrency`"},
      {"too many transfers at once", "{" + base + R"(, "transferConcurrency": 17})",
       "`transferConcurrency`"},
      {"pauseOnMetered as text", "{" + base + R"(, "pauseOnMetered": "oui"})", "`pauseOnMetered`"},
      {"download limit of zero", "{" + base + R"(, "maxDownloadKiBps": 0})", "`maxDownloadKiBps`"},
      {"upload limit above the largest", "{" + base + R"(, "maxUploadKiBps": 10000001})",
       "`maxUploadKiBps`"},
      {"negative upload limit", "{" + base + R"(, "maxUploadKiBps": -5})", "`maxUploadKiBps`"},
      {"download limit as text", "{" + base + R"(, "maxDownloadKiBps": "512"})",
       "`maxDownloadKiBps`"},
      {"download limit as a fraction", "{" + base + R"(, "maxDownloadKiBps": 1.5})",
       "`maxDownloadKiBps`"},
      {"list as text", "{" + base + R"(, "forcedWritable": "/Famille"})", "`forcedWritable`"},
      {"list of numbers", "{" + base + R"(, "forcedReadonly": [1]})", "`forcedReadonly`"},
      {"number as user name", "{" + base + R"(, "username": 3})", "`username`"},
      {"dormant as object", "{" + base + R"(, "dormant": {}})", "`dormant`"},
      {"excluded folders as text", "{" + base + R"(, "excludedFolders": "/Famille/V"})",
       "`excludedFolders`"},
      {"pauseOnMetered as text", "{" + base + R"(, "pauseOnMetered": "oui"})", "`pauseOnMetered`"},
      {"download limit of zero", "{" + base + R"(, "maxDownloadKiBps": 0})", "`maxDownloadKiBps`"},
      {"upload limit as text", "{" + base + R"(, "maxUploadKiBps": "10"})", "`maxUploadKiBps`"},
      {"pause as text", "{" + base + R"(, "pause": "oui"})", "`pause`"},
      {"pause ending at a text", "{" + base + R"(, "pause": {"until": "demain"}})", "`pause`"},
      {"pause with another reason", "{" + base + R"(, "pause": {"until": null, "reason": "x"}})",
       "`pause`"},
      {"depthInfinityListing as text", "{" + base + R"(, "depthInfinityListing": "oui"})",
       "`depthInfinityListing`"},
      {"depthInfinityListing null", "{" + base + R"(, "depthInfinityListing": null})",
       "`depthInfinityListing`"},
      {"no request at a time", "{" + base + R"(, "requestCeiling": 0})", "`requestCeiling`"},
      {"too many requests at once", "{" + base + R"(, "requestCeiling": 17})", "`requestCeiling`"},
      {"request ceiling as text", "{" + base + R"(, "requestCeiling": "16"})", "`requestCeiling`"},
      {"not an object", R"(["webdavUrl"])", "settings object"},
      {"not JSON", R"({"webdavUrl": )", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = parse_settings(c.text);
    // Parsing fails, and its message contains the expected fragment.
    ASSERT_FALSE(settings);
    EXPECT_NE(settings.error().message().find(c.reason), std::string::npos)
        << settings.error().message();

    // At start-up such a file gives the defaults and one warning naming the reason.
    TempDir dir;
    write_file(dir / "settings.json", c.text);
    LogCapture capture;
    // At load the same text gives exactly the defaults, not a partial reading.
    EXPECT_EQ(load_from(dir / "settings.json"), default_settings());
    auto warnings = capture.matching(kIllegible);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warning);
    EXPECT_EQ(warnings[0].target, "ombrix_desktop_lib::config");
    // The bad file is kept aside, whole, under a name the warning gives.
    const auto kept = set_aside_files(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.text);
    // The file was moved, not copied, so the next save starts from nothing.
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
    // Full warning: the parser's message, then the reset, the original path and the name it was
    // kept under.
    EXPECT_EQ(warnings[0].message,
              "settings.json illisible (" + settings.error().message() + ") — réinitialisation ; " +
                  (dir / "settings.json").string() + " mis de côté sous " + kept[0].string());
  }
}

// Damaged files are handled like invalid ones: truncated JSON, a wrong type, stray bytes, text
// that is not UTF-8, and a file one byte past 1 MiB, 1048577 bytes, whose reason names the
// 1048576-byte limit.
TEST(Settings, DamagedFilesAreKeptAsideBeforeTheNextSave) {
  const std::string valid =
      R"({"webdavUrl": "https://w", "appUrl": "https://a", "deviceName": "d"})";
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"truncated", valid.substr(0, valid.size() / 2), "parse error"},
      {"wrong types", R"({"webdavUrl": 1, "appUrl": "https://a", "deviceName": "d"})",
       "`webdavUrl`"},
      {"garbage", std::string("\x01\x02garbage\x7f"), "parse error"},
      {"not UTF-8", "{\"webdavUrl\": \"w\", \"appUrl\": \"a\", \"deviceName\": \"Caf\xE9\"}",
       "UTF-8"},
      {"over 1 MiB", std::string(1024 * 1024 + 1, '['), "plus de 1048576 octets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "settings.json";
    write_file(file, c.text);
    LogCapture capture;
    EXPECT_EQ(load_from(file), default_settings());
    const auto kept = set_aside_files(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.text);
    auto warnings = capture.matching(kIllegible);
    ASSERT_EQ(warnings.size(), 1u);
    // The warning carries the reason for this kind of damage and where the file was put.
    EXPECT_NE(warnings[0].message.find(c.reason), std::string::npos) << warnings[0].message;
    EXPECT_NE(warnings[0].message.find(file.string() + " mis de côté sous " + kept[0].string()),
              std::string::npos)
        << warnings[0].message;
    // The next save writes a new file and leaves the kept one alone.
    ASSERT_TRUE(save_to(file, default_settings()));
    EXPECT_EQ(read_file(kept[0]), c.text);
    EXPECT_EQ(load_from(file), default_settings());
    // Still one file set aside: saving does not move anything aside.
    EXPECT_EQ(set_aside_files(dir.path()).size(), 1u);
  }

  // A second damaged file in the same second gets a name of its own.
  TempDir dir;
  // Two loads in quick succession must pick distinct names for the files they set aside, or the
  // second would overwrite the first.
  write_file(dir / "settings.json", "un");
  (void)load_from(dir / "settings.json");
  write_file(dir / "settings.json", "deux");
  (void)load_from(dir / "settings.json");
  const auto kept = set_aside_files(dir.path());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(read_file(kept[0]) + read_file(kept[1]), "undeux");
}

// A missing file, or a folder where the file should be, gives the defaults with no log record, and
// nothing is created or moved.
TEST(Settings, MissingFilesGiveDefaultsSilently) {
  TempDir dir;
  fs::create_directories(dir / "folder/settings.json");
  LogCapture capture;
  EXPECT_EQ(load_from(dir / "missing.json"), default_settings());
  EXPECT_EQ(load_from(dir / "folder/settings.json"), default_settings());
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(fs::exists(dir / "missing.json"));
  EXPECT_TRUE(fs::is_directory(dir / "folder/settings.json"));
}

// Members the settings do not know are accepted at the top level and in dormant entries, but not
// kept, so a save drops them and loading again gives equal settings.
TEST(Settings, UnknownMembersAreReadAndDroppedAtTheNextSave) {
  TempDir dir;
  const auto file = dir / "settings.json";
  write_file(file, R"({"webdavUrl": "w", "theme": "dark", "appUrl": "a", "deviceName": "d",
                       "dormant": [{"id": "i", "username": "u", "webdavUrl": "w", "appUrl": "a",
                                    "db": "x.db", "colour": 3}]})");
  Settings settings = load_from(file);
  EXPECT_EQ(settings.device_name, "d");
  ASSERT_EQ(settings.dormant.size(), 1u);
  ASSERT_TRUE(save_to(file, settings));
  const std::string written = read_file(file);
  EXPECT_EQ(written.find("theme"), std::string::npos);
  EXPECT_EQ(written.find("colour"), std::string::npos);
  EXPECT_EQ(load_from(file), settings);
}

// device_name_from takes the first variable that is present and not blank, with COMPUTERNAME
// first; empty or whitespace-only values, Unicode spaces included, are skipped; the chosen value
// is returned untrimmed; with none it falls back to "Poste de travail".
TEST(Settings, DeviceNameComesFromTheFirstNonBlankVariable) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    const char* expected;
  };
  const Case cases[] = {
      {"none set", {}, "Poste de travail"},
      {"COMPUTERNAME first", {{"COMPUTERNAME", "PC"}, {"HOSTNAME", "h"}, {"NAME", "n"}}, "PC"},
      {"blank HOSTNAME skipped", {{"HOSTNAME", "   "}, {"NAME", "atelier"}}, "atelier"},
      {"empty COMPUTERNAME skipped", {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, "h"},
      {"value kept untrimmed", {{"HOSTNAME", "  portable \t"}}, "  portable \t"},
      {"Unicode blanks count as blank", {{"HOSTNAME", "\u00A0\u3000"}, {"NAME", "n"}}, "n"},
      {"all blank",
       {{"COMPUTERNAME", "\t"}, {"HOSTNAME", " "}, {"NAME", "\n"}},
       "Poste de travail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands for the environment: an absent name gives nullopt, so unset and empty are distinct
    // inputs.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(device_name_from(lookup), c.expected);
  }
}

// default_settings takes its URLs from the build constants and its device name from the real
// environment by the same rule: COMPUTERNAME unset, HOSTNAME blank, so NAME gives "salon". Every
// optional and list starts empty.
TEST(Settings, DefaultsComeFromTheBuildAndTheEnvironment) {
  ScopedEnv computer("COMPUTERNAME", nullptr);
  ScopedEnv host("HOSTNAME", " ");
  ScopedEnv name("NAME", "salon");
  const Settings settings = default_settings();
  EXPECT_EQ(settings.webdav_url, build::kWebdavUrl);
  EXPECT_EQ(settings.app_url, build::kAppUrl);
  EXPECT_EQ(settings.device_name, "salon");
  EXPECT_TRUE(settings.notifications);
  EXPECT_FALSE(settings.username || settings.org || settings.sync_root || settings.sync_zone ||
               settings.space_id || settings.space_kind || settings.org_id || settings.space_db);
  EXPECT_TRUE(settings.forced_writable.empty() && settings.forced_readonly.empty() &&
              settings.dormant.empty());
}

TEST(Settings, SaveCreatesTheConfigurationFolder) {
  TempDir dir;
  // settings_path adds the application folder and file name under XDG_CONFIG_HOME; save has to
  // create the missing folders on its way.
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "deep/config").c_str());
  auto path = settings_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "deep/config/com.ombrix.desktop/settings.json");
  EXPECT_EQ(load(), default_settings());
  EXPECT_FALSE(fs::exists(*path));  // loading never writes

  Settings settings = sample_settings();
  ASSERT_TRUE(save(settings));
  EXPECT_EQ(load(), settings);
}

// With neither XDG_CONFIG_HOME nor HOME, settings_path fails with a French error, save returns
// that same error, and load still gives the defaults.
TEST(Settings, ConfigurationFolderUnknown) {
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  auto path = settings_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(),
            AppError::other("dossier de configuration introuvable : HOME n'est pas défini"));
  EXPECT_EQ(save(default_settings()).error(), path.error());
  EXPECT_EQ(load(), default_settings());
}

// A save the system refuses says so in one French sentence that names the settings file (or its
// folder) and what to do; the errno, the system's own words and the exact file are the detail.
TEST(Settings, AFailedSaveSaysWhatHappenedInFrenchWithTheSystemsWordsInTheDetail) {
  struct Case {
    const char* name;
    // Puts the fault in place under `dir`; the file to save.
    std::function<fs::path(const fs::path& dir)> arrange;
    // Mode 0555 does not stop root, so this case runs as an ordinary user and stops if permissions
    // cannot be checked.
    bool as_ordinary_user;
    ErrorKind kind;
    const char* errno_name;
    const char* system_text;
    const char* begins;  // the sentence after "Les réglages n'ont pas pu être enregistrés. "
  };
  const Case cases[] = {
      {"a file where the folder should be",
       [](const fs::path& dir) {
         write_file(dir / "file", "x");
         return dir / "file/sub/settings.json";
       },
       false, ErrorKind::LocalNotFound, "ENOTDIR", "Not a directory",
       "Fichier local introuvable : impossible de créer le dossier « "},
      {"a folder the user may not write in",
       [](const fs::path& dir) {
         fs::create_directories(dir / "closed");
         fs::permissions(dir / "closed", fs::perms(0555));
         return dir / "closed/settings.json";
       },
       true, ErrorKind::PermissionDenied, "EACCES", "Permission denied",
       "Accès refusé : impossible de créer « "},
      {"a folder where the file should be",
       [](const fs::path& dir) {
         fs::create_directories(dir / "settings.json" / "occupied");
         return dir / "settings.json";
       },
       false, ErrorKind::Other, "EISDIR", "Is a directory",
       "Erreur locale : impossible de mettre en place « "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = c.arrange(dir.path());
    Status status = ok();
    {
      // The ordinary-user scope covers only the save; it ends before the checks that follow.
      std::optional<ombrix::testing::AsOrdinaryUser> user;
      if (c.as_ordinary_user) {
        user.emplace();
        ASSERT_TRUE(user->checked()) << "permissions cannot be checked here";
      }
      status = save_to(file, default_settings());
    }
    ASSERT_FALSE(status);
    const AppError& error = status.error();
    EXPECT_EQ(error.kind(), c.kind);
    const std::string message = error.message();
    const std::string lead = "Les réglages n'ont pas pu être enregistrés. ";
    // rfind at position 0 is a prefix test: the message must begin with the lead sentence and the
    // case's own sentence.
    EXPECT_EQ(message.rfind(lead + c.begins, 0), 0u) << message;
    // Neither the errno name nor the system's text reaches the message; both show in the detail as
    // "NAME (text)", next to the directory path.
    EXPECT_EQ(message.find(c.system_text), std::string::npos) << message;
    EXPECT_EQ(message.find(c.errno_name), std::string::npos) << message;
    const std::string detail = error.detail();
    EXPECT_NE(detail.find(std::string(c.errno_name) + " (" + c.system_text + ")"),
              std::string::npos)
        << detail;
    EXPECT_NE(detail.find(dir.path().string()), std::string::npos) << detail;
    EXPECT_EQ(error.to_json()["code"], kind_code(c.kind));
    // A failed save leaves no temporary file behind.
    EXPECT_FALSE(fs::is_regular_file(temporary_path_for(file))) << "the temporary file is left";
  }
}

// A sync root that is not UTF-8, in the settings or in a dormant space, fails serialisation before
// anything is written, so the file keeps "old".
TEST(Settings, SyncRootThatIsNotUtf8CannotBeSaved) {
  TempDir dir;
  const auto file = dir / "settings.json";
  write_file(file, "old");
  const AppError expected =
      AppError::other("sérialisation des réglages : path contains invalid UTF-8 characters");

  Settings settings = default_settings();
  settings.sync_root = fs::path("/home/caf\xE9");
  EXPECT_EQ(save_to(file, settings).error(), expected);

  settings.sync_root.reset();
  Space space = sample_space();
  space.sync_root = fs::path("/mnt/\xFF");
  settings.dormant = {space};
  EXPECT_EQ(save_to(file, settings).error(), expected);
  EXPECT_EQ(read_file(file), "old");
}

TEST(Settings, FailedSaveLeavesThePreviousFileWhole) {
  TempDir dir;
  const auto file = dir / "settings.json";
  const Settings before = sample_settings();
  ASSERT_TRUE(save_to(file, before));
  const std::string old_bytes = read_file(file);

  // Something squats the temporary file's name: the new content cannot be written anywhere.
  const auto temporary = temporary_path_for(file);
  // The temporary file lives in the same folder, so the final rename stays within one filesystem.
  ASSERT_EQ(temporary.parent_path(), file.parent_path());
  // A folder at the temporary name makes the create fail with EEXIST; the error records the
  // temporary path and the Create step, and the earlier file is untouched.
  fs::create_directories(temporary / "busy");
  Settings after = before;
  after.device_name = "autre";
  auto status = save_to(file, after);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().error_number(), EEXIST);
  EXPECT_EQ(status.error().local_path(), temporary.string());
  EXPECT_EQ(status.error().local_op(), LocalOp::Create);
  EXPECT_EQ(status.error().message().rfind("Les réglages n'ont pas pu être enregistrés. ", 0), 0u)
      << status.error().message();
  EXPECT_EQ(read_file(file), old_bytes);
  EXPECT_EQ(load_from(file), before);
}

// The rename onto a non-empty folder fails with EISDIR; the error names the final path and the
// Rename step, the temporary file is removed, and the folder stays.
TEST(Settings, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  const auto file = dir / "settings.json";
  fs::create_directories(file / "occupied");
  auto status = save_to(file, default_settings());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().error_number(), EISDIR);
  EXPECT_EQ(status.error().local_op(), LocalOp::Rename);
  EXPECT_EQ(status.error().local_path(), file.string());
  EXPECT_FALSE(fs::exists(temporary_path_for(file)));
  EXPECT_TRUE(fs::exists(file / "occupied"));
}

// A temporary file left over from an earlier run is replaced, not treated as an error, and
// afterwards the saved file still has mode 0600.
TEST(Settings, SaveReplacesAStaleTemporaryFileAndKeepsPermissions) {
  TempDir dir;
  const auto file = dir / "settings.json";
  ASSERT_TRUE(save_to(file, default_settings()));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  write_file(temporary_path_for(file), "left by a crash");

  const Settings settings = sample_settings();
  ASSERT_TRUE(save_to(file, settings));
  EXPECT_EQ(load_from(file), settings);
  EXPECT_FALSE(fs::exists(temporary_path_for(file)));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// With umask 022, default creation would give 0755 and 0644; the save still leaves the folder at
// 0700 and the file at 0600, and brings a 0644 file back to 0600.
TEST(Settings, SavedFileAndFolderAreTheOwnersAloneWhateverTheUmask) {
  const ombrix::testing::ScopedUmask umask(022);
  TempDir dir;
  const auto file = dir / "config" / "com.ombrix.desktop" / "settings.json";
  ASSERT_TRUE(save_to(file, sample_settings()));
  EXPECT_EQ(ombrix::testing::mode_of(file.parent_path()), 0700);
  EXPECT_EQ(ombrix::testing::mode_of(file), 0600);

  // A file an earlier version wrote open to others is saved back private.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(save_to(file, default_settings()));
  EXPECT_EQ(ombrix::testing::mode_of(file), 0600);
}

// A Space serialises its members in a fixed order with kind as a lowercase name, and
// space_from_json reads it back equal.
TEST(Settings, SpaceJsonKeepsItsMemberOrder) {
  auto json = to_json(sample_space());
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "org", "orgId", "username", "webdavUrl",
                                            "appUrl", "syncRoot", "syncZone", "forcedWritable",
                                            "forcedReadonly", "db", "excludedFolders"}));
  EXPECT_EQ((*json)["kind"], "business");
  auto back = space_from_json(*json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample_space());
}

}  // namespace
}  // namespace ombrix::config
