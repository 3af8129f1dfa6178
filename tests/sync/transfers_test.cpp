// Transfers against the development vault's Apache (and, for answers Apache never gives, a
// scripted loopback server): progress at whole percentages, the part file, the bases written,
// and the local file left alone when the user changes it while a transfer runs.
#include "sync/transfers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/sync_fixture.hpp"
#include "webdav/http_client.hpp"
#include "webdav/script_server.hpp"

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;

// Byte i is 'a' + i % 26, so size 28 gives "abc…zab". The content is not uniform, which lets
// same_bytes show a useful excerpt.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// lstat describes a link itself and not its target. A missing path gives nullopt.
std::optional<LocalEntry> lstat_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return entry_of(info);
}

// The base of a file whose local side is the file at `local_file` now.
state::BaseEntry expected_base(const std::string& path, std::optional<std::int64_t> remote_size,
                               std::optional<std::int64_t> remote_mtime,
                               std::optional<std::string> etag, const fs::path& local_file) {
  // The local fields stay unset when the file is absent, which matches a row recorded without
  // local values.
  state::BaseEntry row;
  row.path = path;
  row.remote_size = remote_size;
  row.remote_mtime = remote_mtime;
  row.remote_etag = std::move(etag);
  if (const std::optional<LocalEntry> local = lstat_entry(local_file)) {
    row.local_size = static_cast<std::int64_t>(local->size);
    row.local_mtime = static_cast<std::int64_t>(local->mtime);
    row.local_mtime_ns = local->mtime_ns;
    row.local_ctime_ns = local->ctime_ns;
    row.local_inode = static_cast<std::int64_t>(local->inode);
  }
  return row;
}

// A directory error ends the walk and gives false, the same answer as a tree with no part file.
bool part_files_in(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".ombrix-part")) return true;
  }
  return false;
}

class TransfersTest : public SyncFixture {
 protected:
  // Reports a failure when the item is not on the drive, and returns an empty entry so the test
  // can still finish.
  webdav::RemoteEntry listed(const std::string& relative) {
    Result<std::optional<webdav::RemoteEntry>> entry = client_->stat(remote(relative));
    EXPECT_TRUE(entry && *entry) << remote(relative);
    return entry && *entry ? **entry : webdav::RemoteEntry{};
  }
  // seen is the local entry as the scan saw it; nullopt means no file was there.
  Result<TransferOutcome> download_to(const webdav::RemoteEntry& entry, const std::string& relative,
                                      const std::optional<LocalEntry>& seen) {
    return download(*client_, *db_, *sink_, root_, entry, local(relative), seen);
  }
  // By default no precondition goes with the PUT.
  Result<TransferOutcome> upload_of(
      const std::string& relative,
      const webdav::Precondition& precondition = webdav::Precondition::none()) {
    return upload(*client_, root_, zone_, *db_, *sink_, remote(relative), precondition);
  }
};

TEST_F(TransfersTest, DownloadReportsEachWholePercentageOnceAndRecordsTheListingValues) {
  const std::string bytes = pattern_bytes(300000);
  put_remote("Docs/grand.bin", bytes);
  webdav::RemoteEntry entry = listed("Docs/grand.bin");
  // The base must carry the values of the listing that led to the download, not newer ones.
  entry.last_modified = 1234567;

  // No local file was seen before this download.
  Result<TransferOutcome> outcome = download_to(entry, "Docs/grand.bin", std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, TransferOutcome::Done);
  EXPECT_TRUE(same_bytes(read_local("Docs/grand.bin"), bytes));
  EXPECT_FALSE(part_files_in(root_));

  ASSERT_FALSE(sink_->progress.empty());
  // Integer percentages run from 0 to 100, so at most 101 distinct records.
  ASSERT_LE(sink_->progress.size(), 101u);
  std::optional<std::uint64_t> last_percent;
  for (const Progress& record : sink_->progress) {
    EXPECT_EQ(record.name, "grand.bin");
    EXPECT_EQ(record.direction, Direction::Down);
    EXPECT_EQ(record.total, std::optional<std::uint64_t>(bytes.size()));
    // Integer division: with 300000 bytes, done = 2999 gives 0 and done = 3000 gives 1. Strictly
    // rising values mean no percentage appears twice.
    const std::uint64_t percent = record.done * 100 / bytes.size();
    if (last_percent) {
      EXPECT_GT(percent, *last_percent) << "a percentage reported twice";
    }
    last_percent = percent;
  }
  // The last record always covers the whole body.
  EXPECT_EQ(sink_->progress.back().done, bytes.size());

  ASSERT_TRUE(entry.etag) << "Apache lists a getetag";
  // The expected base uses the altered last_modified 1234567, so a base built from a fresh listing
  // would not match.
  EXPECT_EQ(base(remote("Docs/grand.bin")), expected_base(remote("Docs/grand.bin"), 300000, 1234567,
                                                          entry.etag, local("Docs/grand.bin")));
}

TEST_F(TransfersTest, EmptyFilesReportNoProgressAndStillWriteTheBase) {
  put_remote("vide-drive.txt", "");
  // An empty optional, meaning no local file was seen at scan time.
  Result<TransferOutcome> outcome = download_to(listed("vide-drive.txt"), "vide-drive.txt", {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(local_exists("vide-drive.txt"));
  write_local("vide-local.txt", "", 1700000000);
  Result<TransferOutcome> sent = upload_of("vide-local.txt");
  ASSERT_TRUE(sent) << sent.error().message();

  // Neither the empty download nor the empty upload produced a progress record.
  EXPECT_TRUE(sink_->progress.empty());
  const std::optional<state::BaseEntry> down = base(remote("vide-drive.txt"));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->remote_size, 0);
  EXPECT_EQ(down->local_size, 0);
  const std::optional<state::BaseEntry> up = base(remote("vide-local.txt"));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->remote_size, 0);
  EXPECT_EQ(up->local_size, 0);
  EXPECT_EQ(up->local_mtime, 1700000000);
}

TEST_F(TransfersTest, StalePartFileIsTruncatedAndExistingFileReplacedOnlyAtTheEnd) {
  put_remote("doc.txt", pattern_bytes(200000));
  // The stale part file is larger than the download. The exact bytes checked afterwards show that
  // it was truncated and not appended to.
  write_local("doc.txt.ombrix-part", std::string(500000, 'x'));  // left by a crash
  write_local("doc.txt", "ancien", 1700000000);
  // While the body arrives, the target still holds the old file.
  std::vector<std::string> seen_during;
  // Each progress record reads the target while the body is still arriving.
  sink_->progress_hook = [&](const Progress&) { seen_during.push_back(read_local("doc.txt")); };

  // The target as it is before the transfer, passed as the file the scan saw.
  Result<TransferOutcome> outcome =
      download_to(listed("doc.txt"), "doc.txt", lstat_entry(local("doc.txt")));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, TransferOutcome::Done);
  EXPECT_TRUE(same_bytes(read_local("doc.txt"), pattern_bytes(200000)));
  EXPECT_FALSE(local_exists("doc.txt.ombrix-part"));
  ASSERT_FALSE(seen_during.empty());
  for (const std::string& text : seen_during) EXPECT_TRUE(same_bytes(text, "ancien"));
}

// The user saves the file while the download runs: the part file must not replace it.
TEST_F(TransfersTest, LocalEditDuringDownloadIsLeftAlone) {
  struct Row {
    const char* name;
    bool present_at_scan;
  };
  // The first case has a file known at scan time; in the second, the file appears only during the
  // transfer.
  for (const Row row : {Row{"saved again", true}, Row{"created meanwhile", false}}) {
    SCOPED_TRACE(row.name);
    // Each case uses its own file name, because both cases share one zone, one root and one
    // database.
    const std::string file = std::string(row.present_at_scan ? "edite" : "cree") + ".txt";
    put_remote(file, pattern_bytes(100000));
    std::optional<LocalEntry> seen;
    if (row.present_at_scan) {
      write_local(file, "version du disque", 1700000000);
      seen = lstat_entry(local(file));
    }
    // The hook writes once, on the first progress record, and then clears itself.
    sink_->progress_hook = [&](const Progress&) {
      write_local(file, "ma modification", 1700000500);
      sink_->progress_hook = nullptr;
    };
    Result<TransferOutcome> outcome = download_to(listed(file), file, seen);
    ASSERT_TRUE(outcome) << outcome.error().message();
    // The pass reports a local change instead of an error, and the user's bytes stay in place.
    EXPECT_EQ(*outcome, TransferOutcome::LocalChanged);
    EXPECT_TRUE(same_bytes(read_local(file), "ma modification"));
    EXPECT_FALSE(part_files_in(root_));
    EXPECT_FALSE(base(remote(file))) << "no base: the next pass decides again";
  }
}

TEST_F(TransfersTest, DownloadNeverWritesThroughALink) {
  vault::TempDir outside;
  // Photos is a link to a folder outside the root, and the download would have to pass through it.
  fs::create_directory_symlink(outside.path(), local("Photos"));
  put_remote("Photos/vacances.jpg", "jpeg");
  Result<TransferOutcome> outcome =
      download_to(listed("Photos/vacances.jpg"), "Photos/vacances.jpg", std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, TransferOutcome::LocalChanged);
  // Nothing reached the link's target, and no base records the item.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(base(remote("Photos/vacances.jpg")));
}

TEST_F(TransfersTest, FailedDownloadLeavesTheTargetAndNoPartFile) {
  write_local("parti.txt", "à garder", 1700000000);
  // An entry for a file that was never put on the drive, so the GET finds nothing.
  webdav::RemoteEntry missing{remote("parti.txt"), "parti.txt", false, 10, 1700000000, {}};
  Result<TransferOutcome> outcome =
      download_to(missing, "parti.txt", lstat_entry(local("parti.txt")));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::NotFound);
  // The local file seen at scan time keeps its bytes after the failure.
  EXPECT_EQ(read_local("parti.txt"), "à garder");
  EXPECT_FALSE(part_files_in(root_));
}

TEST_F(TransfersTest, UploadReportsProgressPerBlockReadAndWritesTheBase) {
  // 1048576 + 10000 = 1058576 bytes, which is not a whole number of blocks, so the last record is
  // a partial block.
  const std::size_t kSize = 1024 * 1024 + 10000;
  const std::string bytes = pattern_bytes(kSize);
  write_local("Docs/Relevé mai.pdf", bytes, 1700000000);
  Result<TransferOutcome> sent = upload_of("Docs/Relevé mai.pdf");
  // Docs is not yet on the drive. The sink is cleared after this attempt, so only the records of
  // the successful upload are compared.
  ASSERT_FALSE(sent) << "the parent folder does not exist on the drive yet";
  EXPECT_EQ(sent.error().kind(), ErrorKind::MissingParent);
  sink_->clear();

  vault::make_remote_folder(remote("Docs"));
  sent = upload_of("Docs/Relevé mai.pdf");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(same_bytes(vault::read_remote_file(remote("Docs/Relevé mai.pdf")), bytes));
  // The file is read in blocks (at least 64 KiB each): one record per block, each with the
  // bytes sent so far.
  std::vector<Progress> expected;
  // With a 64 KiB block, the records read 65536, 131072, … up to 1048576, followed by the final
  // 1058576.
  for (std::size_t done = webdav::kBodyBlock; done < kSize; done += webdav::kBodyBlock) {
    expected.push_back({"Relevé mai.pdf", Direction::Up, done, kSize});
  }
  expected.push_back({"Relevé mai.pdf", Direction::Up, kSize, kSize});
  EXPECT_GE(webdav::kBodyBlock, 64u * 1024);
  EXPECT_EQ(sink_->progress, expected);

  // The base must carry the drive's values as listed after the upload.
  const webdav::RemoteEntry on_drive = listed("Docs/Relevé mai.pdf");
  EXPECT_EQ(base(remote("Docs/Relevé mai.pdf")),
            expected_base(remote("Docs/Relevé mai.pdf"), kSize, on_drive.last_modified,
                          on_drive.etag, local("Docs/Relevé mai.pdf")));
}

// An edit saved while the upload runs must not be recorded as sent: the base keeps the drive's
// values (the version sent) and no local values, so the next pass sends the file again.
TEST_F(TransfersTest, FileWrittenWhileItIsSentIsNotRecordedAsSynced) {
  // The file is one 64 KiB body. The hook appends text on the first progress record and then
  // clears itself.
  const std::string original = pattern_bytes(64 * 1024);
  write_local("carnet.txt", original, 1700000000);
  sink_->progress_hook = [&](const Progress&) {
    write_local("carnet.txt", original + " et une ligne de plus", 1700000900);
    sink_->progress_hook = nullptr;
  };
  Result<TransferOutcome> sent = upload_of("carnet.txt");
  ASSERT_TRUE(sent) << sent.error().message();
  // The drive holds the version read before the edit.
  EXPECT_TRUE(same_bytes(vault::read_remote_file(remote("carnet.txt")), original));
  const std::optional<state::BaseEntry> row = base(remote("carnet.txt"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->remote_size, static_cast<std::int64_t>(original.size()));
  // With no local values in the base, the next pass treats the local file as changed.
  EXPECT_EQ(row->local_size, std::nullopt);
  EXPECT_EQ(row->local_mtime, std::nullopt);
}

TEST_F(TransfersTest, UploadErrors) {
  // A missing local file gives a local read error with ENOENT and the file's full path.
  Result<TransferOutcome> missing = upload_of("absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::local(ENOENT, LocalOp::Read, local("absent.txt").string()));
  EXPECT_EQ(missing.error().kind(), ErrorKind::LocalNotFound);

  // The name starts with the vault's locked prefix, and the drive refuses that file.
  const std::string locked = std::string(vault::kLockedPrefix) + "scan.pdf";
  write_local(locked, "pdf");
  Result<TransferOutcome> refused = upload_of(locked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Locked);
  // No base is written for a refused upload.
  EXPECT_FALSE(base(remote(locked)));

  // ".." leads out of the zone, and the upload rejects this path as a protocol error.
  Result<TransferOutcome> outside =
      upload(*client_, root_, zone_, *db_, *sink_, zone_ + "/../ailleurs.txt",
             webdav::Precondition::none());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), ErrorKind::Protocol);
}

// Answers Apache never gives, from a scripted server.
class ScriptedTransfersTest : public ::testing::Test {
 protected:
  // dir_ is declared before root_ and db_, so both can be built from it.
  void SetUp() override { fs::create_directories(root_); }

  webdav::WebDavClient client_for(const ::ombrix::testing::ScriptServer& server) {
    Result<webdav::WebDavClient> client = webdav::WebDavClient::create(server.url(), "u", "p");
    EXPECT_TRUE(client) << client.error().message();
    return *client;
  }

  ::ombrix::testing::TempDir dir_;
  fs::path root_ = dir_ / "root";
  RecordingSink sink_;
  // The Result is dereferenced without a check.
  state::StateDb db_ = *state::StateDb::open(dir_ / "state.db");
};

TEST_F(ScriptedTransfersTest, DownloadWithoutAnnouncedLengthReportsOnlyTheFirstChunk) {
  const std::string body = pattern_bytes(200000);
  ::ombrix::testing::ScriptServer server([&](const ::ombrix::testing::RecordedRequest&) {
    // There is no Content-Length, and closing the connection ends the body.
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
  });
  const webdav::WebDavClient client = client_for(server);
  // The listed size is not used as the total: the total stays unknown because the response
  // announced no length.
  const webdav::RemoteEntry entry{"/Z/flux.bin", "flux.bin", false, 200000, 1700000000, {}};
  Result<TransferOutcome> outcome =
      download(client, db_, sink_, root_, entry, root_ / "flux.bin", std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(same_bytes(::ombrix::testing::read_file(root_ / "flux.bin"), body));
  ASSERT_EQ(sink_.progress.size(), 1u);
  EXPECT_EQ(sink_.progress[0].total, std::nullopt);
  // Only the first chunk is reported, with a non-zero byte count.
  EXPECT_GT(sink_.progress[0].done, 0u);
}

TEST_F(ScriptedTransfersTest, BodyBreakingOffLeavesTheTargetAndNoPartFile) {
  ::ombrix::testing::write_file(root_ / "doc.txt", "ancien");
  ::ombrix::testing::ScriptServer server([&](const ::ombrix::testing::RecordedRequest&) {
    // The response announces 100000 bytes but sends 40000 and closes, which the client reports as
    // a network error.
    return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
           pattern_bytes(40000);
  });
  const webdav::WebDavClient client = client_for(server);
  const webdav::RemoteEntry entry{"/Z/doc.txt", "doc.txt", false, 100000, 1700000000, {}};
  // The target's stat is passed as the file seen at scan time.
  struct stat info {};
  ASSERT_EQ(::lstat((root_ / "doc.txt").c_str(), &info), 0);
  Result<TransferOutcome> outcome =
      download(client, db_, sink_, root_, entry, root_ / "doc.txt", entry_of(info));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Network);
  EXPECT_EQ(::ombrix::testing::read_file(root_ / "doc.txt"), "ancien");
  EXPECT_FALSE(part_files_in(root_));
  // A failed download records no base.
  EXPECT_TRUE(db_.load_all()->empty());
}

TEST_F(ScriptedTransfersTest, UploadReadBackWithoutEntryRecordsNoRemoteValues) {
  ::ombrix::testing::ScriptServer server([](const ::ombrix::testing::RecordedRequest& request) {
    // The PUT succeeds; the read-back listing that follows is empty.
    if (request.method == "PUT") return ::ombrix::testing::ScriptServer::response(201, "Created");
    return ::ombrix::testing::ScriptServer::response(
        207, "Multi-Status", {{"Content-Type", "application/xml"}},
        "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"></D:multistatus>");
  });
  const webdav::WebDavClient client = client_for(server);
  ::ombrix::testing::write_file(root_ / "a.txt", "abc");
  set_mtime(root_ / "a.txt", 1700000000);
  Result<TransferOutcome> sent =
      upload(client, root_, "/Z", db_, sink_, "/Z/a.txt", webdav::Precondition::none());
  ASSERT_TRUE(sent) << sent.error().message();
  const auto rows = db_.load_all();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // With no entry read back, the row keeps the local values but no remote ones.
  EXPECT_EQ(rows->front(),
            expected_base("/Z/a.txt", std::nullopt, std::nullopt, std::nullopt, root_ / "a.txt"));
}

// The read-back after an upload is taken as ours only when it is the version sent: the size
// sent and, when the PUT answer carried a tag, that tag. Otherwise another device wrote in
// between, and the row keeps no values, so that the next pass keeps both versions.
TEST_F(ScriptedTransfersTest, UploadReadBackOfAnotherVersionRecordsNothingAsAgreed) {
  // put_etag is the ETag in the PUT answer, if any; listed_size and listed_etag describe the
  // read-back; ours says whether the read-back counts as the version sent.
  struct Row {
    const char* name;
    std::optional<std::string> put_etag;
    std::string listed_size;
    std::string listed_etag;
    bool ours;
  };
  const Row rows[] = {
      {"same size, no tag in the answer", std::nullopt, "3", "W/\"3-a\"", true},
      {"same size, same tag", "\"3-a\"", "3", "W/\"3-a\"", true},
      {"other size", std::nullopt, "9", "\"9-b\"", false},
      {"same size, other tag", "\"3-a\"", "3", "\"3-b\"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::ombrix::testing::ScriptServer server([&](const ::ombrix::testing::RecordedRequest& request) {
      using ::ombrix::testing::ScriptServer;
      if (request.method == "PUT") {
        std::vector<std::pair<std::string, std::string>> headers;
        // The ETag header is included only when the case has one.
        if (row.put_etag) headers.emplace_back("ETag", *row.put_etag);
        return ScriptServer::response(201, "Created", headers);
      }
      // The read-back lists /Z/a.txt with the case's size and tag.
      return ScriptServer::response(
          207, "Multi-Status", {{"Content-Type", "application/xml"}},
          "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/Z/a.txt"
          "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>" +
              row.listed_size + "</D:getcontentlength><D:getetag>" + row.listed_etag +
              "</D:getetag></D:prop></D:propstat></D:response></D:multistatus>");
    });
    const webdav::WebDavClient client = client_for(server);
    ::ombrix::testing::write_file(root_ / "a.txt", "abc");
    Result<TransferOutcome> sent =
        upload(client, root_, "/Z", db_, sink_, "/Z/a.txt", webdav::Precondition::absent());
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, TransferOutcome::Done);
    const auto rows_now = db_.load_all();
    ASSERT_TRUE(rows_now);
    ASSERT_EQ(rows_now->size(), 1u);
    const state::BaseEntry& base = rows_now->front();
    // In the weak-tag case, the row records the tag as listed, "W/" prefix included.
    if (row.ours) {
      EXPECT_EQ(base.remote_size, 3);
      EXPECT_EQ(base.remote_etag, row.listed_etag);
      EXPECT_EQ(base.local_size, 3);
      EXPECT_TRUE(base.local_inode);
    } else {
      EXPECT_EQ(base.remote_size, std::nullopt);
      EXPECT_EQ(base.remote_etag, std::nullopt);
      EXPECT_EQ(base.local_size, std::nullopt);
    }
    // Clearing the rows between cases keeps the count of one row valid; a.txt is rewritten each
    // time.
    ASSERT_TRUE(db_.clear());
  }
}

// A precondition the drive finds false (412) writes nothing and no base.
TEST_F(ScriptedTransfersTest, RefusedPreconditionWritesNothing) {
  ::ombrix::testing::ScriptServer server([](const ::ombrix::testing::RecordedRequest&) {
    // Every request, whatever its method, receives 412.
    return ::ombrix::testing::ScriptServer::response(412, "Precondition Failed");
  });
  const webdav::WebDavClient client = client_for(server);
  ::ombrix::testing::write_file(root_ / "a.txt", "abc");
  Result<TransferOutcome> sent =
      upload(client, root_, "/Z", db_, sink_, "/Z/a.txt", webdav::Precondition::version("\"3-a\""));
  // A refused precondition is not an error: the upload reports that the drive changed.
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, TransferOutcome::DriveChanged);
  EXPECT_TRUE(db_.load_all()->empty());
  // No read-back follows the refusal, and the If-Match header carries the expected tag unchanged.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("If-Match"), "\"3-a\"");
}

}  // namespace
}  // namespace ombrix::sync::testing
