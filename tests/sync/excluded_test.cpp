// Folders left out of the mirror, against the development vault's real WebDAV server: an
// excluded drive folder is not listed below its own entry, nothing under it is fetched, sent or
// deleted on either side, and taking it in again keeps both versions where they differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/sync_status.hpp"
#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/pass.hpp"
#include "sync/sync_fixture.hpp"

namespace ombrix::sync {
namespace {

// What the application makes of a pass (its status and summary line).
using namespace ::ombrix::app;

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;
using ::ombrix::testing::LogCapture;
using ::ombrix::testing::LogRecord;
using ::ombrix::testing::ScopedLogLevel;
using testing::SyncFixture;

constexpr std::int64_t kT = 1700000000;  // a fixed past time for local and drive files

class ExcludedTest : public SyncFixture {
 protected:
  std::optional<std::string> remote_content(const std::string& relative) const {
    if (!vault::remote_exists(remote(relative))) return std::nullopt;
    return vault::read_remote_file(remote(relative));
  }
  std::optional<std::string> local_content(const std::string& relative) const {
    if (!local_exists(relative)) return std::nullopt;
    return read_local(relative);
  }
  // The bases recorded at or below a drive path.
  std::vector<std::string> bases_below(const std::string& drive_path) const {
    std::vector<std::string> paths;
    Result<std::vector<state::BaseEntry>> rows = db_->load_all();
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return paths;
    for (const state::BaseEntry& row : *rows) {
      if (row.path == drive_path || row.path.starts_with(drive_path + "/"))
        paths.push_back(row.path);
    }
    return paths;
  }
  // Names in a local folder starting with `prefix`.
  std::vector<std::string> local_names_starting(const std::string& folder,
                                                const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(local(folder))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }
};

TEST_F(ExcludedTest, NeverMirroredFolderIsNotListedNorFetched) {
  put_remote("a.txt", "a", kT);
  put_remote("Videos/film.mkv", "film", kT);
  put_remote("Videos/Vacances/plage.mkv", "plage", kT);
  write_local("Videos/local.txt", "reste ici", kT);
  excluded_folders = {remote("Videos")};

  ScopedLogLevel debug(log::Level::Debug);  // listings are debug records
  LogCapture log;
  const PassSummary summary = pass_ok();
  EXPECT_EQ(summary.downloaded, 1u);
  EXPECT_EQ(summary.uploaded, 0u);
  EXPECT_EQ(read_local("a.txt"), "a");
  EXPECT_FALSE(local_exists("Videos/film.mkv"));
  EXPECT_FALSE(local_exists("Videos/Vacances"));
  EXPECT_EQ(read_local("Videos/local.txt"), "reste ici");
  EXPECT_FALSE(vault::remote_exists(remote("Videos/local.txt"))) << "a local file stays local";
  EXPECT_EQ(remote_content("Videos/film.mkv"), "film");
  EXPECT_EQ(remote_content("Videos/Vacances/plage.mkv"), "plage");
  EXPECT_TRUE(bases_below(remote("Videos")).empty());
  // The zone's listing names the folder; the folder itself is never asked for.
  // Requests are logged as "PROPFIND {url} → {status}"; the answers' text is logged apart.
  std::vector<std::string> requests;
  for (const LogRecord& record : log.matching("PROPFIND http")) {
    if (!record.message.starts_with("PROPFIND http")) continue;
    requests.push_back(record.message.substr(0, record.message.find(" → ")));
  }
  EXPECT_FALSE(requests.empty());
  for (const std::string& request : requests) {
    EXPECT_EQ(request.find("/Videos"), std::string::npos) << request;
  }
}

TEST_F(ExcludedTest, MirroredFolderLeftOutKeepsBothSidesThenComesBackWithoutLoss) {
  put_remote("Videos/film.mkv", "film", kT);
  put_remote("Videos/notes.txt", "notes v1", kT);
  put_remote("Videos/pareil.txt", "pareil", kT);
  put_remote("Videos/Vacances/plage.mkv", "plage", kT);
  put_remote("garde.txt", "garde", kT);
  pass_ok();
  ASSERT_EQ(read_local("Videos/film.mkv"), "film");
  ASSERT_FALSE(bases_below(remote("Videos")).empty());

  // Left out. Then, on this computer: the film deleted to free space, a new file, an edit; on
  // the drive: an edit and a new file. None of it crosses, nothing is deleted.
  excluded_folders = {remote("Videos")};
  pass_ok();
  EXPECT_TRUE(bases_below(remote("Videos")).empty()) << "bases of a folder left out are dropped";
  EXPECT_TRUE(base(remote("garde.txt")));
  fs::remove(local("Videos/film.mkv"));
  write_local("Videos/nouveau-local.txt", "local seulement", kT + 10);
  write_local("Videos/notes.txt", "notes modifiées ici", kT + 20);
  put_remote("Videos/notes.txt", "notes modifiées sur le drive", kT + 30);
  put_remote("Videos/nouveau-drive.txt", "drive seulement", kT + 10);
  const PassSummary left_out = pass_ok();
  EXPECT_EQ(summary_line(left_out), "À jour");
  EXPECT_EQ(remote_content("Videos/film.mkv"), "film") << "not deleted on the drive";
  EXPECT_FALSE(local_exists("Videos/film.mkv"));
  EXPECT_FALSE(vault::remote_exists(remote("Videos/nouveau-local.txt")));
  EXPECT_FALSE(local_exists("Videos/nouveau-drive.txt"));
  EXPECT_EQ(read_local("Videos/notes.txt"), "notes modifiées ici");
  EXPECT_EQ(remote_content("Videos/notes.txt"), "notes modifiées sur le drive");
  EXPECT_EQ(read_local("Videos/Vacances/plage.mkv"), "plage");

  // The drive loses part of the folder while it is left out: the local copy stays.
  vault::remove_remote(remote("Videos/Vacances"));
  pass_ok();
  EXPECT_EQ(read_local("Videos/Vacances/plage.mkv"), "plage") << "not deleted locally";

  // Taken in again: files on one side only are copied to the other, files that differ keep both
  // versions, identical ones are simply agreed.
  excluded_folders.clear();
  const PassSummary back = pass_ok();
  EXPECT_EQ(back.removed_local, 0u);
  EXPECT_EQ(back.removed_remote, 0u);
  EXPECT_EQ(read_local("Videos/film.mkv"), "film");
  EXPECT_EQ(remote_content("Videos/nouveau-local.txt"), "local seulement");
  EXPECT_EQ(read_local("Videos/nouveau-drive.txt"), "drive seulement");
  EXPECT_EQ(remote_content("Videos/Vacances/plage.mkv"), "plage");
  EXPECT_EQ(read_local("Videos/pareil.txt"), "pareil");
  EXPECT_EQ(remote_content("Videos/pareil.txt"), "pareil");
  ASSERT_EQ(back.conflicts.size(), 1u) << summary_line(back);
  EXPECT_TRUE(back.conflicts[0].starts_with("notes (conflit ")) << back.conflicts[0];
  EXPECT_EQ(read_local("Videos/notes.txt"), "notes modifiées sur le drive");
  const std::vector<std::string> copies = local_names_starting("Videos", "notes (conflit ");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_local("Videos/" + copies[0]), "notes modifiées ici");
  EXPECT_EQ(remote_content("Videos/" + copies[0]), "notes modifiées ici");

  sink_->clear();
  EXPECT_EQ(summary_line(pass_ok()), "À jour");
}

TEST_F(ExcludedTest, FolderUnderALocallyDeletedParentIsNotDeletedOnTheDrive) {
  put_remote("Famille/photo.jpg", "photo", kT);
  put_remote("Famille/Films/film.mkv", "film", kT);
  put_remote("garde.txt", "garde", kT);  // the drive keeps a file: no mass deletion is held
  pass_ok();
  excluded_folders = {remote("Famille/Films")};
  pass_ok();
  // The whole parent deleted on this computer: its other files go, the folder left out stays.
  fs::remove_all(local("Famille"));
  pass_ok();
  EXPECT_FALSE(vault::remote_exists(remote("Famille/photo.jpg")));
  EXPECT_EQ(remote_content("Famille/Films/film.mkv"), "film");
}

}  // namespace
}  // namespace ombrix::sync
