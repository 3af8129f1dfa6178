// The page bridge without a window: which services are allowed, what the opener may open, how
// answers and refusals are written for the page, and the content security policy's text.
#include "desktop/bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "desktop/content_policy.hpp"
#include "desktop/desktop_shell.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::desktop {
namespace {

TEST(Bridge, OnlyTheListedServicesAreAllowed) {
  struct Case {
    const char* name;
    bool allowed;
  };
  const Case cases[] = {
      {"event:listen", true},     {"event:unlisten", true},    {"path:homeDir", true},
      {"app:getVersion", true},   {"dialog:openFolder", true}, {"opener:open", true},
      {"process:restart", true},  {"updater:check", true},     {"notification:send", true},
      {"window:isVisible", true}, {"log:write", true},         {"process:exit", false},
      {"fs:readFile", false},     {"shell:execute", false},    {"window:close", false},
      {"window:setTitle", false}, {"http:fetch", false},       {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_allowed_service(c.name), c.allowed);
  }
}

// The page's contract (ui/src/contract.json) names services the shell serves, and the event the
// tray sends; their answers and payloads are checked by the window suites.
TEST(Bridge, TheServicesAndEventsOfThePageContractExist) {
  std::ifstream in(std::filesystem::path(OMBRIX_SOURCE_DIR) / "ui/src/contract.json");
  const Json contract = Json::parse(in, nullptr, false);
  ASSERT_TRUE(contract.is_object() && contract.contains("services") && contract.contains("events"));
  ASSERT_FALSE(contract["services"].empty());
  for (const auto& [name, entry] : contract["services"].items())
    EXPECT_TRUE(is_allowed_service(name)) << "ui/src/contract.json describes the service " << name
                                          << ", which the shell never serves";
  EXPECT_TRUE(contract["events"].contains(std::string(kReconnectEvent)))
      << "the tray sends " << kReconnectEvent << ", which ui/src/contract.json does not describe";
}

TEST(Bridge, TheOpenerTakesWebMailTelephoneAndTheSyncFolderOnly) {
  // A real folder with a file, a link out of it and a link within it; a file outside it.
  testing::TempDir dir;
  const std::filesystem::path root = dir / "Coffre";
  std::filesystem::create_directories(root / "Factures");
  testing::write_file(root / "Factures" / "outil.jar", "PK");
  testing::write_file(dir / "ailleurs.jar", "PK");
  std::filesystem::create_directory_symlink(dir.path(), root / "sortie");
  std::filesystem::create_directory_symlink(root / "Factures", root / "raccourci");
  std::filesystem::create_symlink(dir / "ailleurs.jar", root / "lien.jar");
  std::filesystem::create_directory(dir / "Coffre-voisin");
  const std::string r = root.string();
  struct Case {
    std::string target;
    std::optional<std::string> opened;  // what the opener gets, nothing when refused
  };
  const Case cases[] = {
      {"https://example.org/a", "https://example.org/a"},
      {"http://example.org", "http://example.org"},
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"tel:+33123456789", "tel:+33123456789"},
      {r, r},
      {r + "/Factures", r + "/Factures"},
      // A file is shown in its folder, not launched.
      {r + "/Factures/outil.jar", r + "/Factures"},
      {r + "/raccourci", r + "/Factures"},
      {r + "/Factures/../../ailleurs.jar", std::nullopt},
      {r + "/sortie", std::nullopt},
      {r + "/sortie/ailleurs.jar", std::nullopt},
      {r + "/lien.jar", std::nullopt},
      {r + "-voisin", std::nullopt},
      {(dir / "ailleurs.jar").string(), std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/", std::nullopt},
      {r + "/absent", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ombrix://app/", std::nullopt},
      {"ftp://example.org", std::nullopt},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(opener_target(c.target, r), c.opened);
  }
  // Without a sync folder no local path opens at all.
  EXPECT_EQ(opener_target(r, std::nullopt), std::nullopt);
  EXPECT_EQ(opener_target("https://example.org", std::nullopt), "https://example.org");
}

TEST(Bridge, ThePageMayCallExactlyTheCommandsThePageCalls) {
  // Every command the page's own bridge module names, read from its source.
  const std::string source =
      testing::read_file(std::string(OMBRIX_SOURCE_DIR) + "/ui/src/bridge.ts");
  ASSERT_FALSE(source.empty());
  const std::regex named(R"re(call(?:<[^>]*>)?\("([a-z_]+)")re");
  std::set<std::string> called;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), named);
       it != std::sregex_iterator(); ++it)
    called.insert((*it)[1].str());
  EXPECT_EQ(called.count("get_session"), 1u);
  // The table marks those, and only those, for the page.
  std::set<std::string> marked;
  const auto table = commands::build_command_table();
  for (const auto& [name, command] : table.all())
    if (command.page_may_call) marked.insert(name);
  EXPECT_EQ(marked, called);
  EXPECT_LT(marked.size(), table.all().size());
}

TEST(Bridge, AnswersAreScriptsWithTheValueAsAnAsciiLiteral) {
  EXPECT_EQ(resolve_script(7, true, Json("é</script>\u2028")),
            "window.__OMBRIX_BRIDGE__ && window.__OMBRIX_BRIDGE__.resolve(7, true, "
            "\"\\u00e9</script>\\u2028\");");
  Json error = {{"code", "other"}, {"message", "Aucun dossier local choisi."}};
  EXPECT_EQ(resolve_script(8, false, error),
            "window.__OMBRIX_BRIDGE__ && window.__OMBRIX_BRIDGE__.resolve(8, false, "
            "{\"code\":\"other\",\"message\":\"Aucun dossier local choisi.\"});");
  EXPECT_EQ(refusal("non").dump(), R"({"code":"refused","message":"non"})");
}

TEST(ContentPolicy, NamesOurSchemesAndTheServiceOrigins) {
  EXPECT_EQ(content_security_policy("https://app.example/x", "https://drive.example",
                                    "https://files.example/"),
            "default-src 'self'; img-src 'self' data: ombrix-asset: https://files.example; "
            "media-src 'self' https://files.example; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; connect-src ombrix-asset: https://app.example "
            "https://drive.example; frame-src 'self' ombrix-asset:; object-src ombrix-asset:");
}

}  // namespace
}  // namespace ombrix::desktop
