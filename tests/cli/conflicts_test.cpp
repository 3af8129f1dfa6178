// `ombrix conflicts` and the conflict commands from the command line, with no instance running:
// the copies are local files, so the listing and the answers need no network. run_isolated gives
// the test its own configuration folder and trash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/conflicts_command.hpp"
#include "config/config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::ombrix_executable;
using testing::run_process;

std::string env(const char* name) { return std::getenv(name); }

TEST(ConflictsWording, ListsEachCopyWithItsOriginalOrSaysThereIsNone) {
  EXPECT_EQ(cli::render_conflicts({}), "Aucune copie de conflit.\n");
  const std::vector<sync::ConflictCopy> copies = {
      {"/Famille/a (conflit PC 2024-03-05 14h07).txt", "/Famille/a.txt", "PC", 0, 2048},
      {"/Famille/b (conflit Mac 2024-03-05 14h07).txt", "/Famille/b.txt", "Mac", 0, 10},
  };
  const std::string text = cli::render_conflicts(copies);
  for (const char* part :
       {"2 copies de conflit :\n", "  /Famille/a (conflit PC 2024-03-05 14h07).txt\n",
        "      original : /Famille/a.txt · poste : PC · ", " · 2,0 Ko\n", "poste : Mac",
        "ombrix call resolve_conflict"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  EXPECT_NE(cli::render_conflicts({copies[0]}).find("1 copie de conflit :\n"), std::string::npos);
}

TEST(Conflicts, ListedAndAnsweredFromTheCommandLine) {
  // With no sync folder saved yet the listing exits with 1, while an unknown option is a usage
  // error and exits with 2, as malformed call arguments do below.
  EXPECT_EQ(run_process({ombrix_executable(), "conflicts"}).exit_code, 1) << "no folder yet";
  EXPECT_EQ(run_process({ombrix_executable(), "conflicts", "--tout"}).exit_code, 2);

  // The settings are saved before any process is started, because each spawned `ombrix` reads the
  // sync zone and root from the configuration folder and maps local files under root to drive
  // paths under /Famille.
  const fs::path root = fs::path(env("OMBRIX_TEST_ROOT")) / "Ombrix";
  auto settings = config::default_settings();
  settings.sync_zone = "/Famille";
  settings.sync_root = root;
  // Each copy name puts the device and the minute in parentheses before the extension; the
  // trailing " 2" in the Sous copy still leads back to b.pdf, as the listing check shows.
  ASSERT_TRUE(config::save(settings));
  const std::string copy_name = "a (conflit PC 2024-03-05 14h07).txt";
  testing::write_file(root / "a.txt", "original");
  testing::write_file(root / copy_name, "copie");
  testing::write_file(root / "Sous" / "b (conflit Portable 2024-03-06 09h15 2).pdf", "pdf");
  testing::write_file(root / "Sous" / "b.pdf", "b");

  // The listing shows the timestamp from the name, so 2024-03-05 14h07 becomes 05/03/2024 14h07,
  // and the size in bytes: "copie" is 5 bytes, hence "5 o".
  auto listed = run_process({ombrix_executable(), "conflicts"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  for (const char* part :
       {"2 copies de conflit", "/Famille/a (conflit PC 2024-03-05 14h07).txt",
        "original : /Famille/a.txt · poste : PC · 05/03/2024 14h07 · 5 o",
        "original : /Famille/Sous/b.pdf · poste : Portable · 06/03/2024 09h15"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(listed.out.find(part), std::string::npos) << listed.out;
  }

  auto json = run_process({ombrix_executable(), "call", "list_conflicts"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto answer = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(answer.is_array()) << json.out;
  // Only the two names with the conflict pattern count; a.txt and b.pdf are originals and are not
  // listed.
  ASSERT_EQ(answer.size(), 2u);
  // By drive path, byte order: "/Famille/Sous/…" comes before "/Famille/a …".
  EXPECT_EQ(answer[0]["path"], "/Famille/Sous/b (conflit Portable 2024-03-06 09h15 2).pdf");
  EXPECT_EQ(answer[1]["path"], "/Famille/" + copy_name);
  EXPECT_EQ(answer[1]["originalPath"], "/Famille/a.txt");
  EXPECT_EQ(answer[1]["device"], "PC");
  EXPECT_EQ(answer[1]["size"], 5);
  EXPECT_TRUE(answer[1]["time"].is_number_integer());

  const std::string path = "/Famille/" + copy_name;
  struct Refused {
    nlohmann::json args;
    int exit_code;
  };
  // Exit code 2 marks arguments refused before anything is tried: a missing or misplaced name, or
  // an unknown keep value. Exit code 1 marks valid arguments that fail: the name a.txt is already
  // taken, or the path lies outside the /Famille zone.
  const Refused refusals[] = {
      {{{"path", path}, {"keep", "both"}}, 2},                     // both needs a name
      {{{"path", path}, {"keep", "copy"}, {"name", "x.txt"}}, 2},  // a name only with both
      {{{"path", path}, {"keep", "tout"}}, 2},
      {{{"path", path}, {"keep", "both"}, {"name", "a.txt"}}, 1},  // taken
      {{{"path", "/Autre/" + copy_name}, {"keep", "copy"}}, 1},
  };
  for (const Refused& refused : refusals) {
    SCOPED_TRACE(refused.args.dump());
    auto outcome =
        run_process({ombrix_executable(), "call", "resolve_conflict", refused.args.dump()});
    EXPECT_EQ(outcome.exit_code, refused.exit_code) << outcome.err;
    // Every refusal leaves the copy untouched, so each case starts from the same files.
    EXPECT_EQ(testing::read_file(root / copy_name), "copie");
  }

  // Keeping the copy writes its content over the original's name and removes the copy. The answer
  // names the original path, and the replaced content goes to the trash under XDG_DATA_HOME,
  // keeping its file name.
  auto resolved = run_process({ombrix_executable(), "call", "resolve_conflict",
                               nlohmann::json{{"path", path}, {"keep", "copy"}}.dump()});
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  EXPECT_EQ(nlohmann::json::parse(resolved.out, nullptr, false)["path"], "/Famille/a.txt");
  EXPECT_EQ(testing::read_file(root / "a.txt"), "copie");
  EXPECT_FALSE(fs::exists(root / copy_name));
  EXPECT_EQ(testing::read_file(fs::path(env("XDG_DATA_HOME")) / "Trash" / "files" / "a.txt"),
            "original");

  // Only the Sous copy is left, so the header switches to the singular wording.
  auto after = run_process({ombrix_executable(), "conflicts"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(after.out.find("1 copie de conflit"), std::string::npos) << after.out;
}

}  // namespace
}  // namespace ombrix
