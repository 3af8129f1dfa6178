// list_dir and list_zones against the development vault (real Apache mod_dav).
#include <gtest/gtest.h>

#include "drive/drive_fixture.hpp"
#include "support/log_capture.hpp"

namespace ombrix {
namespace {

using commands::Json;
namespace vt = testing;

// at() makes a listing entry without a name a test failure through an exception, instead of
// inserting a null.
std::vector<std::string> names_of(const Json& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing) names.push_back(entry.at("name").get<std::string>());
  return names;
}

// Returns a pointer into `zones`, valid only while that Json lives; null when no zone has this
// path.
const Json* zone_named(const Json& zones, const std::string& path) {
  for (const auto& zone : zones) {
    if (zone.at("path") == path) return &zone;
  }
  return nullptr;
}

// A fixed modification time makes lastModified exact in the expected JSON, whose key order is
// checked too.
TEST(ListDir, FoldersFirstThenNamesIgnoringCase) {
  vt::make_remote_folder("/Famille/ordre/B");
  vt::make_remote_folder("/Famille/ordre/a");
  vt::put_remote_file("/Famille/ordre/c.txt", "c");
  vt::put_remote_file("/Famille/ordre/A.txt", "AA");
  vt::set_remote_mtime("/Famille/ordre/A.txt", 1700000000);
  auto app = vt::connected_app();
  const Json listing = vt::answered(app->call("list_dir", {{"path", "/Famille/ordre"}}));
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"a", "B", "A.txt", "c.txt"}));
  EXPECT_EQ(
      listing[2].dump(),
      R"({"path":"/Famille/ordre/A.txt","name":"A.txt","isDir":false,"size":2,"lastModified":1700000000})");
  EXPECT_EQ(listing[0]["size"], nullptr) << "a folder has no size";
  vt::remove_remote("/Famille/ordre");
}

// The server returns duplicate paths for this folder: the answer keeps one copy per path, the
// latest-dated one, and logs a single warning counting the 2 dropped entries.
TEST(ListDir, DuplicatePathsAnswerTheNewestCopyOnceAndAreLogged) {
  auto app = vt::connected_app();
  vt::LogCapture log;
  const Json listing = vt::answered(app->call("list_dir", {{"path", vt::kDuplicateListing}}));
  EXPECT_EQ(names_of(listing), (std::vector<std::string>{"Photos", "notes.txt", "relevé.pdf"}));
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[2]["size"], 2000) << "the copy with the latest date stays";
  const auto warned = log.matching("entrées en double");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warning);
  EXPECT_EQ(warned[0].target, log::kCommands);
  EXPECT_EQ(warned[0].message,
            "/Doublons : 2 entrées en double renvoyées par le serveur (même chemin) — ignorées");
}

// An empty folder answers an empty array, not null or an error.
TEST(ListDir, EmptyMissingAndDisconnected) {
  vt::make_remote_folder("/Famille/vide");
  auto app = vt::connected_app();
  EXPECT_EQ(vt::answered(app->call("list_dir", {{"path", "/Famille/vide"}})), Json::array());
  EXPECT_EQ(vt::code_of(app->call("list_dir", {{"path", "/Famille/absent"}})), "not_found");
  vt::remove_remote("/Famille/vide");

  vt::AppFixture disconnected(vt::vault_settings());
  EXPECT_EQ(vt::code_of(disconnected.call("list_dir", {{"path", "/Famille"}})), "not_connected");
  EXPECT_EQ(vt::code_of(disconnected.call("list_zones")), "not_connected");
}

// Forced lists override the server for "writable", and forced is set where the test's list changed
// the answer. A zone in both lists ends read-only. serverWritable always reflects the Allow header
// the server sent.
TEST(ListZones, ServerAnswersAndForcedChoices) {
  const std::string famille = vt::vault().writable_zone;
  const std::string archives = vt::vault().readonly_zone;
  const struct {
    const char* label;
    std::vector<std::string> forced_writable;
    std::vector<std::string> forced_readonly;
    bool famille_writable, famille_forced, archives_writable, archives_forced;
  } cases[] = {
      {"server's answers", {}, {}, true, false, false, false},
      {"read-only zone forced writable", {archives}, {}, true, false, true, true},
      {"writable zone forced read-only", {}, {famille}, false, true, false, false},
      {"in both lists: read-only wins", {famille}, {famille}, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto settings = vt::vault_settings();
    settings.forced_writable = c.forced_writable;
    settings.forced_readonly = c.forced_readonly;
    auto app = vt::connected_app(settings);
    vt::LogCapture log;
    const Json zones = vt::answered(app->call("list_zones"));
    for (const auto& zone : zones) {
      // Zones are top-level folders only: no second slash in any path.
      EXPECT_EQ(zone.at("path").get<std::string>().find('/', 1), std::string::npos);
      EXPECT_NE(zone.at("path"), "/Lisez-moi.txt") << "files at the root are not zones";
    }
    const Json* f = zone_named(zones, famille);
    const Json* a = zone_named(zones, archives);
    ASSERT_TRUE(f && a) << zones.dump();
    EXPECT_EQ(f->dump(),
              Json({{"path", famille},
                    {"name", "Famille"},
                    {"writable", c.famille_writable},
                    {"serverWritable", true},
                    {"forced", c.famille_forced},
                    {"allow", "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, MKCOL, MOVE, COPY"}})
                  .dump());
    EXPECT_EQ(a->dump(), Json({{"path", archives},
                               {"name", "Archives"},
                               {"writable", c.archives_writable},
                               {"serverWritable", false},
                               {"forced", c.archives_forced},
                               {"allow", "OPTIONS, GET, HEAD, PROPFIND"}})
                             .dump());
    EXPECT_EQ(log.matching("zone /Archives — Allow: OPTIONS, GET, HEAD, PROPFIND").size(), 1u);
    EXPECT_EQ(log.matching("zone ").size(), zones.size()) << "one OPTIONS line per zone";
  }
}

}  // namespace
}  // namespace ombrix
