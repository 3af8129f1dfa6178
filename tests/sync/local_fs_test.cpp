// The sync engine on a local disk that fails: every call the engine makes to the disk (its scan,
// its folders, the owner marker, its downloads, their commits and its removals) goes through a
// FaultyFs (tests/support/faulty_fs.hpp) that records the calls and makes chosen ones fail,
// against the development vault's real WebDAV server. A full disk in the middle of a download, an
// I/O error when a file is flushed, a refused rename, a folder the scan cannot read and a folder
// name too long for the disk each fail what they concern, leave nothing half-written and delete
// nothing, and the next pass without the fault completes the work. The record also shows the
// order that makes a download durable before its base.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/sync_fixture.hpp"
#include "sync/transfers.hpp"

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;
using ::ombrix::testing::Fault;
using ::ombrix::testing::FaultyFs;
using ::ombrix::testing::FsCall;

class LocalFsTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    local_fs = &faulty_;
  }

  // The regular files below the root, relative to it (the owner marker left out).
  std::vector<std::string> local_names() const {
    std::vector<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(root_)) {
      if (!item.is_regular_file()) continue;
      const std::string relative = item.path().lexically_relative(root_).string();
      if (relative != ".ombrix-owner") names.push_back(relative);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::ptrdiff_t position(const std::vector<std::string>& seen, const std::string& call) const {
    return std::find(seen.begin(), seen.end(), call) - seen.begin();
  }

  static std::string trace_of(const std::vector<std::string>& seen) {
    std::string trace;
    for (const std::string& call : seen) trace += call + "\n";
    return trace;
  }

  FaultyFs faulty_;
};

// The disk fills up in the middle of a large download: that file fails with the disk-full kind
// and says so in French, its part file is removed, the other files arrive, and the next pass
// (space freed) fetches it whole.
TEST_F(LocalFsTest, DiskFullInTheMiddleOfADownloadFailsThatFileAndTheNextPassCompletesIt) {
  std::string film(1 << 20, 'f');
  for (std::size_t i = 0; i < film.size(); i += 4096) film[i] = static_cast<char>('a' + i % 26);
  put_remote("Film.mkv", film);
  put_remote("b.txt", "b");
  faulty_.inject(Fault{FsCall::Write, "*/Film.mkv.ombrix-part", ENOSPC, 5});

  const PassSummary first = pass_ok();
  EXPECT_EQ(faulty_.failures_delivered(), 1u);
  ASSERT_EQ(first.failures.size(), 1u);
  EXPECT_EQ(first.failures[0].path, remote("Film.mkv"));
  EXPECT_EQ(first.failures[0].message,
            "Disque plein : impossible d'écrire « Film.mkv ». Libérez de la place puis "
            "réessayez.");
  const std::string part = local("Film.mkv").string() + ".ombrix-part";
  EXPECT_NE(first.failures[0].detail.find("ENOSPC"), std::string::npos) << first.failures[0].detail;
  EXPECT_NE(first.failures[0].detail.find(part), std::string::npos) << first.failures[0].detail;
  // Nothing half-written is left, under either name; the part file went through the seam too.
  EXPECT_EQ(local_names(), std::vector<std::string>{"b.txt"});
  const std::vector<std::string> seen = faulty_.calls();
  EXPECT_LT(position(seen, "unlink " + part), static_cast<std::ptrdiff_t>(seen.size()))
      << trace_of(seen);
  EXPECT_FALSE(base(remote("Film.mkv")));
  EXPECT_TRUE(base(remote("b.txt")));

  faulty_.clear_faults();
  const PassSummary second = pass_ok();
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(second.downloaded, 1u);
  EXPECT_TRUE(same_bytes(read_local("Film.mkv"), film));
  EXPECT_EQ(local_names(), (std::vector<std::string>{"Film.mkv", "b.txt"}));
  EXPECT_TRUE(base(remote("Film.mkv")));
}

// The disk reports an I/O error when a downloaded file is flushed: the file is not renamed into
// place and its base is not written (a base must never call a file complete that may not be on
// the disk); the pass ends with the I/O error kind, and the next pass completes it.
TEST_F(LocalFsTest, IoErrorOnFlushWritesNoBaseForThatFile) {
  put_remote("a.txt", "a");
  faulty_.inject(Fault{FsCall::Flush, "*/a.txt.ombrix-part", EIO});

  Result<PassSummary> first = pass();
  EXPECT_EQ(faulty_.failures_delivered(), 1u);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(first.error().error_number(), EIO);
  EXPECT_EQ(first.error().message().rfind("Erreur du disque : ", 0), 0u) << first.error().message();
  EXPECT_NE(first.error().detail().find("EIO"), std::string::npos) << first.error().detail();
  EXPECT_FALSE(base(remote("a.txt")));
  EXPECT_TRUE(local_names().empty()) << local_names().front();
  const std::vector<std::string> seen = faulty_.calls();
  const std::string part = local("a.txt").string() + ".ombrix-part";
  EXPECT_EQ(position(seen, "rename " + part + " " + local("a.txt").string()),
            static_cast<std::ptrdiff_t>(seen.size()))
      << trace_of(seen);

  faulty_.clear_faults();
  const PassSummary second = pass_ok();
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(read_local("a.txt"), "a");
  EXPECT_TRUE(base(remote("a.txt")));
}

// The rename of one download into place is refused: that file fails with the permission kind,
// its part file goes, and the other downloads of the same group are placed and recorded.
TEST_F(LocalFsTest, PermissionDeniedOnRenameFailsThatFileAndTheOthersGoOn) {
  put_remote("a.txt", "a");
  put_remote("b.txt", "b");
  put_remote("Sous/c.txt", "c");
  faulty_.inject(Fault{FsCall::Rename, "*/a.txt", EACCES});

  const PassSummary first = pass_ok();
  EXPECT_EQ(faulty_.failures_delivered(), 1u);
  ASSERT_EQ(first.failures.size(), 1u);
  EXPECT_EQ(first.failures[0].path, remote("a.txt"));
  EXPECT_EQ(first.failures[0].message,
            "Accès refusé : impossible de mettre en place « a.txt ». Vérifiez les droits sur ce "
            "fichier et son dossier.");
  EXPECT_NE(first.failures[0].detail.find("EACCES"), std::string::npos);
  EXPECT_EQ(local_names(), (std::vector<std::string>{"Sous/c.txt", "b.txt"}));
  EXPECT_FALSE(base(remote("a.txt")));
  EXPECT_TRUE(base(remote("b.txt")));
  EXPECT_TRUE(base(remote("Sous/c.txt")));

  faulty_.clear_faults();
  const PassSummary second = pass_ok();
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(read_local("a.txt"), "a");
  EXPECT_TRUE(base(remote("a.txt")));
}

// A download is on the disk before its base: the part file is flushed before its rename and its
// folder after, and a failure of either flush leaves no base.
TEST_F(LocalFsTest, DownloadIsOnTheDiskBeforeItsBase) {
  put_remote("Docs/releve.pdf", std::string(100000, 'r'), 1700000000);
  Result<std::optional<webdav::RemoteEntry>> entry = client_->stat(remote("Docs/releve.pdf"));
  ASSERT_TRUE(entry && *entry);
  const fs::path target = root_ / "Docs" / "releve.pdf";
  const std::string part = target.string() + ".ombrix-part";

  Result<TransferOutcome> outcome =
      download(*client_, *db_, *sink_, root_, **entry, target, std::nullopt, faulty_);
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_EQ(*outcome, TransferOutcome::Done);
  ASSERT_TRUE(base(remote("Docs/releve.pdf")));
  const std::vector<std::string> seen = faulty_.calls();
  const auto part_synced = position(seen, "fdatasync " + part);
  const auto renamed = position(seen, "rename " + part + " " + target.string());
  const auto folder_synced = position(seen, "fsync " + target.parent_path().string());
  const auto size = static_cast<std::ptrdiff_t>(seen.size());
  ASSERT_LT(part_synced, size) << trace_of(seen);
  ASSERT_LT(renamed, size) << trace_of(seen);
  ASSERT_LT(folder_synced, size) << trace_of(seen);
  EXPECT_LT(part_synced, renamed) << trace_of(seen);
  EXPECT_LT(renamed, folder_synced) << trace_of(seen);

  // The base is written only once both flushes succeeded: either failing leaves none.
  const struct {
    const char* name;
    std::string pattern;
    bool renamed;
  } cases[] = {{"part file", "*.ombrix-part", false},
               {"folder", target.parent_path().string(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    put_remote("Docs/releve.pdf", std::string(100000, 'r'), 1700000000);
    entry = client_->stat(remote("Docs/releve.pdf"));
    ASSERT_TRUE(entry && *entry);
    faulty_.clear_faults();
    faulty_.inject(Fault{FsCall::Flush, c.pattern, EIO});
    outcome = download(*client_, *db_, *sink_, root_, **entry, target, std::nullopt, faulty_);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::IoError);
    EXPECT_FALSE(base(remote("Docs/releve.pdf")));
    EXPECT_EQ(fs::exists(target), c.renamed);
    EXPECT_FALSE(fs::exists(part));
  }
}

// The scan cannot read one folder (refused, or the disk fails while listing it) or one file's
// metadata: that item is listed among the failures with its kind, what lies there is left as it
// is on both sides (nothing deleted on the drive, a new drive version not fetched into it), the
// rest of the pass goes on, and the next pass, the fault gone, finds everything in agreement and
// fetches what it had left alone.
TEST_F(LocalFsTest, AnUnreadableFolderOrFileIsLeftAloneAndTheRestGoesOn) {
  struct Case {
    const char* name;
    Fault fault;
    std::string failed;  // the item listed as failed, relative to the zone
    ErrorKind kind;
    std::string message;  // its French sentence
  };
  const Case cases[] = {
      {"folder refused", Fault{FsCall::List, "*/Fermé", EACCES, 1, std::nullopt}, "Fermé",
       ErrorKind::PermissionDenied,
       "Accès refusé : impossible de lire le dossier « Fermé ». Vérifiez les droits sur ce "
       "fichier et son dossier."},
      {"disk error listing a folder", Fault{FsCall::List, "*/Fermé", EIO, 1, std::nullopt}, "Fermé",
       ErrorKind::IoError,
       "Erreur du disque : impossible de lire le dossier « Fermé ». Vérifiez le disque puis "
       "réessayez."},
      {"disk error on a file's metadata",
       Fault{FsCall::Lstat, "*/Fermé/x.txt", EIO, 1, std::nullopt}, "Fermé/x.txt",
       ErrorKind::IoError,
       "Erreur du disque : impossible de lire les informations de « x.txt ». Vérifiez le disque "
       "puis réessayez."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    faulty_.clear_faults();
    put_remote("a.txt", "a", 1700000000);
    put_remote("Fermé/x.txt", "x", 1700000000);
    put_remote("Docs/b.txt", "b", 1700000000);
    pass_ok();

    faulty_.inject(c.fault);
    put_remote("Fermé/x.txt", "x, nouvelle version", 1700000100);
    write_local("nouveau.txt", "d'ici", 1700000000);
    const PassSummary first = pass_ok();
    EXPECT_GE(faulty_.failures_delivered(), 1u);
    ASSERT_EQ(first.failures.size(), 1u);
    EXPECT_EQ(first.failures[0].path, remote(c.failed));
    EXPECT_EQ(first.failures[0].message, c.message);
    // Nothing deleted on either side, nothing fetched into what could not be read.
    EXPECT_EQ(first.removed_remote + first.removed_local, 0u);
    EXPECT_TRUE(::ombrix::testing::remote_exists(remote("Fermé/x.txt")));
    EXPECT_EQ(read_local("Fermé/x.txt"), "x");
    EXPECT_TRUE(base(remote("Fermé/x.txt")));
    EXPECT_TRUE(base(remote("Fermé")));
    // The rest went on.
    EXPECT_EQ(first.uploaded, 1u);
    EXPECT_EQ(::ombrix::testing::read_remote_file(remote("nouveau.txt")), "d'ici");

    faulty_.clear_faults();
    const PassSummary second = pass_ok();
    EXPECT_TRUE(second.failures.empty());
    EXPECT_EQ(second.downloaded, 1u);
    EXPECT_EQ(second.uploaded + second.removed_remote + second.removed_local, 0u);
    EXPECT_TRUE(second.conflicts.empty());
    EXPECT_EQ(read_local("Fermé/x.txt"), "x, nouvelle version");
    EXPECT_EQ(local_names(),
              (std::vector<std::string>{"Docs/b.txt", "Fermé/x.txt", "a.txt", "nouveau.txt"}));
  }
}

// The sync root itself cannot be read: the pass ends with that error before anything changes.
TEST_F(LocalFsTest, AnUnreadableRootEndsThePass) {
  put_remote("a.txt", "a", 1700000000);
  write_local("b.txt", "b", 1700000000);
  pass_ok();
  ::ombrix::testing::remove_remote(remote("a.txt"));
  faulty_.inject(Fault{FsCall::List, root_.string(), EACCES});

  Result<PassSummary> first = pass();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(first.error().local_path(), root_.string());
  EXPECT_EQ(read_local("a.txt"), "a");
  EXPECT_TRUE(::ombrix::testing::remote_exists(remote("b.txt")));
}

// A drive folder whose name is too long for the local disk: the folder, and the file below it,
// fail with the name-too-long kind and say so in French; the other folders and files arrive, and
// once the disk takes the name (here: the fault gone) the next pass brings the rest.
TEST_F(LocalFsTest, AFolderNameTooLongFailsThatFolderAndTheOthersGoOn) {
  put_remote("Long/f.txt", "f", 1700000000);
  put_remote("Court/g.txt", "g", 1700000000);
  faulty_.inject(Fault{FsCall::MakeFolder, "*/Long", ENAMETOOLONG, 1, std::nullopt});

  const PassSummary first = pass_ok();
  ASSERT_FALSE(first.failures.empty());
  EXPECT_EQ(first.failures[0].path, remote("Long"));
  EXPECT_EQ(first.failures[0].message,
            "Nom trop long pour le disque : impossible de créer le dossier « Long ». Raccourcissez "
            "le nom.");
  EXPECT_NE(first.failures[0].detail.find("ENAMETOOLONG"), std::string::npos)
      << first.failures[0].detail;
  for (const FailedItem& failed : first.failures) {
    EXPECT_TRUE(failed.path == remote("Long") || failed.path == remote("Long/f.txt"))
        << failed.path;
  }
  EXPECT_EQ(local_names(), std::vector<std::string>{"Court/g.txt"});
  EXPECT_FALSE(base(remote("Long")));
  EXPECT_FALSE(base(remote("Long/f.txt")));
  EXPECT_TRUE(base(remote("Court/g.txt")));
  EXPECT_TRUE(::ombrix::testing::remote_exists(remote("Long/f.txt")));

  faulty_.clear_faults();
  const PassSummary second = pass_ok();
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(second.downloaded, 1u);
  EXPECT_EQ(read_local("Long/f.txt"), "f");
  EXPECT_TRUE(base(remote("Long")));
}

// The same file on both sides with no base: the pass fetches the drive's copy into a part file
// and reads it back from its start to compare. The disk refuses to rewind the part file: that
// file fails with the I/O error kind, no conflict copy is made, the local file and its folder are
// as they were, and the next pass finds the two copies the same and records them.
TEST_F(LocalFsTest, AnIoErrorRereadingTheDrivesCopyFailsThatComparisonAndTheNextPassAgrees) {
  put_remote("a.txt", "le même contenu");
  write_local("a.txt", "le même contenu");
  faulty_.inject(Fault{FsCall::Rewind, "*/a.txt.ombrix-part", EIO});

  const PassSummary first = pass_ok();
  EXPECT_EQ(faulty_.failures_delivered(), 1u) << trace_of(faulty_.calls());
  ASSERT_EQ(first.failures.size(), 1u);
  EXPECT_EQ(first.failures[0].path, remote("a.txt"));
  EXPECT_EQ(first.failures[0].message.rfind("Erreur du disque : ", 0), 0u)
      << first.failures[0].message;
  EXPECT_NE(first.failures[0].message.find("« a.txt »"), std::string::npos)
      << first.failures[0].message;
  EXPECT_NE(first.failures[0].detail.find("EIO"), std::string::npos) << first.failures[0].detail;
  EXPECT_EQ(local_names(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read_local("a.txt"), "le même contenu");
  EXPECT_FALSE(base(remote("a.txt")));

  faulty_.clear_faults();
  const PassSummary second = pass_ok();
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(local_names(), std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(base(remote("a.txt")));
  EXPECT_TRUE(base(remote("a.txt"))->local_size);
}

// Once a file is sent, the pass looks at it again to learn whether it was written to meanwhile.
// That look fails (an I/O error on lstat): the file counts as changed, so its base keeps the
// drive's values and no local ones, and the next pass sends it again and records both.
TEST_F(LocalFsTest, AFailedLookAtAFileJustSentCountsAsAChangeAndTheNextPassSendsItAgain) {
  write_local("carnet.txt", "une page", 1700000000);
  const std::string file = local("carnet.txt").string();
  sink_->progress_hook = [&](const Progress& progress) {
    if (progress.direction != Direction::Up) return;
    faulty_.clear_calls();
    faulty_.inject(Fault{FsCall::Lstat, file, EIO});
  };

  const PassSummary first = pass_ok();
  sink_->progress_hook = nullptr;
  EXPECT_EQ(first.uploaded, 1u);
  EXPECT_TRUE(first.failures.empty());
  EXPECT_EQ(faulty_.failures_delivered(), 1u);
  const std::vector<std::string> seen = faulty_.calls();
  EXPECT_LT(position(seen, "lstat " + file), static_cast<std::ptrdiff_t>(seen.size()))
      << trace_of(seen);
  std::optional<state::BaseEntry> row = base(remote("carnet.txt"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->remote_size, 8);
  EXPECT_EQ(row->local_size, std::nullopt);

  faulty_.clear_faults();
  const PassSummary second = pass_ok();
  EXPECT_EQ(second.uploaded, 1u);
  row = base(remote("carnet.txt"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_size, 8);
}

// A large download hands its bytes to the disk's writeback as they arrive (a hint, so that the
// flush before its base is short). The hint failing changes nothing: the file arrives whole and
// is recorded.
TEST_F(LocalFsTest, AFailedWritebackHintLeavesTheDownloadWhole) {
  std::string film(9 << 20, 'f');
  for (std::size_t i = 0; i < film.size(); i += 4096) film[i] = static_cast<char>('a' + i % 26);
  put_remote("Film.mkv", film);
  faulty_.inject(Fault{FsCall::StartWriteback, "*/Film.mkv.ombrix-part", EIO});

  const PassSummary first = pass_ok();
  EXPECT_TRUE(first.failures.empty());
  EXPECT_EQ(faulty_.failures_delivered(), 1u) << trace_of(faulty_.calls());
  EXPECT_TRUE(same_bytes(read_local("Film.mkv"), film));
  EXPECT_TRUE(base(remote("Film.mkv")));
  EXPECT_EQ(local_names(), std::vector<std::string>{"Film.mkv"});
}

}  // namespace
}  // namespace ombrix::sync::testing
