// A pass's downloads must be on the disk before their bases call them complete: the part files are
// flushed before their renames and their folders after, and only then are the bases written. The
// engine's own calls are watched through its disk seam (a FaultyFs records them): the order for
// one download (local_fs_test.cpp), the owner marker's and status file's replacement, and how a
// group is flushed on FUSE, on a local disk and across a disk mounted inside the root. What the
// seam cannot see is watched by defining fsync, fdatasync, syncfs and rename in this program
// (the dynamic linker binds every caller in the process to them, and each forwards to the C
// library): SQLite's own flushes, which the count of flushes per group takes in, and the trash's
// (a platform service beside the engine). It also defines write, so that a child process can be
// killed in the middle of writing a file (a cut, which a fault returned by the seam is not). It
// is a program of its own so that no other suite runs with these definitions. A pass makes its
// downloads durable in groups; a pass killed in the middle of a group (a child process, SIGKILL)
// is resumed by the next one.
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/status_file.hpp"
#include "app/sync_status.hpp"
#include "files/flush_trust.hpp"
#include "platform/linux/freedesktop_trash.hpp"
#include "support/faulty_fs.hpp"
#include "support/gated_relay.hpp"
#include "support/process.hpp"
#include "support/vault.hpp"
#include "sync/commit_group.hpp"
#include "sync/policy.hpp"
#include "sync/sync_fixture.hpp"
#include "sync/transfers.hpp"

namespace {

// What the application makes of a pass (its status and summary line).
using namespace ::ombrix::app;

std::mutex calls_mutex;
std::vector<std::string> calls;  // guarded by calls_mutex: "fsync PATH", "rename FROM TO"
bool recording = false;          // guarded by calls_mutex

// Set in a child process only: its first write to a file below this folder writes half its bytes
// and kills the process.
std::string cut_writes_below;

std::string path_of(int fd) {
  char target[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string("?");
}

void record(const std::string& call) {
  std::scoped_lock lock(calls_mutex);
  if (recording) calls.push_back(call);
}

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  record("fsync " + path_of(fd));
  static const auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  record("fsync " + path_of(fd));
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

extern "C" int syncfs(int fd) {
  record("syncfs " + path_of(fd));
  static const auto real = next<int (*)(int)>("syncfs");
  return real(fd);
}

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (!cut_writes_below.empty() && size > 1 && path_of(fd).rfind(cut_writes_below, 0) == 0) {
    (void)real(fd, bytes, size / 2);
    ::raise(SIGKILL);
  }
  return real(fd, bytes, size);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  record(std::string("rename ") + from + " " + to);
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;

// Local files below the root (part files included), relative to it, with their bytes.
std::map<std::string, std::string> local_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    const std::string relative = item.path().lexically_relative(root).string();
    if (relative == ".ombrix-owner") continue;
    files[relative] = ::ombrix::testing::read_file(item.path());
  }
  return files;
}

class GroupCommitTest : public SyncFixture {
 protected:
  // `count` files of the drive in ten folders, each with bytes of its own; some are larger so
  // that a kill can fall in the middle of a body.
  std::map<std::string, std::string> put_many(int count) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
      const std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt";
      const std::size_t size = i % 50 == 7 ? 300000 : 1000 + static_cast<std::size_t>(i);
      std::string bytes(size, static_cast<char>('a' + i % 26));
      bytes.replace(0, name.size(), name);
      put_remote(name, bytes);
      files[name] = bytes;
    }
    return files;
  }
};

// Every base is written after the files of its group were made durable, and the pass syncs the
// disk a few times for a group, not once or more for each file.
TEST_F(GroupCommitTest, BasesFollowTheirGroupsDurability) {
  const int kFiles = 300;
  const std::map<std::string, std::string> files = put_many(kFiles);
  std::set<std::string> durable_parts;  // part files whose bytes were made durable
  std::size_t file_requests = 0;
  std::vector<std::string> problems;
  PassContext context = this->context();
  context.make_durable = [&](const DurableRequest& request) -> Status {
    if (!request.files.empty()) ++file_requests;
    Result<std::vector<state::BaseEntry>> rows = db_->load_all();
    if (!rows) return rows.error();
    for (const fs::path& part : request.files) {
      const std::string target = part.string().substr(0, part.string().size() - 12);
      const std::string key = remote(fs::path(target).lexically_relative(root_).string());
      for (const state::BaseEntry& row : *rows) {
        if (row.path == key) problems.push_back("base before its file is durable: " + key);
      }
    }
    // Every file base so far is of a file whose bytes were made durable by an earlier call.
    for (const state::BaseEntry& row : *rows) {
      if (row.is_dir) continue;
      const std::string relative = row.path.substr(zone_.size() + 1);
      if (!durable_parts.count((root_ / relative).string() + ".ombrix-part")) {
        problems.push_back("base of a file not made durable: " + row.path);
      }
    }
    for (const fs::path& part : request.files) durable_parts.insert(part.string());
    return make_durable(request);
  };
  {
    std::scoped_lock lock(calls_mutex);
    calls.clear();
    recording = true;
  }
  Result<PassSummary> summary = run_pass(context);
  std::vector<std::string> seen;
  {
    std::scoped_lock lock(calls_mutex);
    recording = false;
    seen = calls;
  }
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->downloaded, static_cast<std::uint64_t>(kFiles));
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(durable_parts.size(), static_cast<std::size_t>(kFiles));
  for (const auto& [name, bytes] : files) {
    ASSERT_TRUE(base(remote(name))) << name;
  }
  EXPECT_EQ(local_files(root_), files);
  // One file request per group, and only a few sync calls (files, folders, the database's
  // commit) per group: far fewer than one per file.
  const auto syncs = std::count_if(seen.begin(), seen.end(), [](const std::string& call) {
    return call.rfind("fsync ", 0) == 0 || call.rfind("syncfs ", 0) == 0;
  });
  EXPECT_LT(file_requests, static_cast<std::size_t>(kFiles / 4));
  EXPECT_LT(syncs, kFiles / 2) << syncs << " sync calls for " << kFiles << " downloads";
}

// A group is made durable while the pass goes on: the downloads after it are fetched during its
// syncs instead of waiting for them.
TEST_F(GroupCommitTest, TransfersGoOnWhileAGroupIsMadeDurable) {
  const int kFiles = 600;
  const std::map<std::string, std::string> files = put_many(kFiles);
  const auto part_files = [&] {
    int count = 0;
    for (const auto& item : fs::recursive_directory_iterator(root_)) {
      if (item.path().extension() == ".ombrix-part") ++count;
    }
    return count;
  };
  bool held = false;
  int parts_seen = 0;
  int parts_wanted = 0;
  PassContext context = this->context();
  context.transfer_concurrency = 4;
  context.make_durable = [&](const DurableRequest& request) -> Status {
    if (!held && !request.files.empty()) {
      // Besides the group's own part files, at most the 4 transfers running when it was
      // committed could end while the pass waited for it. Wait for more than that.
      held = true;
      parts_wanted = static_cast<int>(request.files.size()) + 4 + 8;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((parts_seen = part_files()) < parts_wanted &&
             std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return make_durable(request);
  };
  Result<PassSummary> summary = run_pass(context);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_GE(parts_seen, parts_wanted) << "downloads waited for the group's syncs";
  EXPECT_EQ(summary->downloaded, static_cast<std::uint64_t>(kFiles));
  EXPECT_EQ(local_files(root_), files);
  for (const auto& [name, bytes] : files) EXPECT_TRUE(base(remote(name))) << name;
}

// A first pass that makes many folders commits their bases in groups as it goes, each after the
// folders' entries were made durable, rather than holding every base until the pass ends.
TEST_F(GroupCommitTest, FolderBasesAreCommittedInGroupsAfterTheFoldersAreDurable) {
  const int kFolders = 600;
  for (int i = 0; i < kFolders; ++i)
    ::ombrix::testing::make_remote_folder(remote("d" + std::to_string(i)));
  std::set<std::string> durable_folders;
  std::vector<std::size_t> bases_seen;  // the folder bases written, at each durability call
  std::vector<std::string> problems;
  PassContext context = this->context();
  context.make_durable = [&](const DurableRequest& request) -> Status {
    Result<std::vector<state::BaseEntry>> rows = db_->load_all();
    if (!rows) return rows.error();
    std::size_t folders = 0;
    for (const state::BaseEntry& row : *rows) {
      if (!row.is_dir) continue;
      ++folders;
      const fs::path parent = local(row.path.substr(zone_.size() + 1)).parent_path();
      if (!durable_folders.count(parent.string()))
        problems.push_back("base before its folder's entry is durable: " + row.path);
    }
    bases_seen.push_back(folders);
    for (const fs::path& folder : request.folders) durable_folders.insert(folder.string());
    return make_durable(request);
  };
  Result<PassSummary> summary = run_pass(context);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(problems.empty()) << problems.front();
  for (int i = 0; i < kFolders; ++i) {
    const std::string name = "d" + std::to_string(i);
    EXPECT_TRUE(fs::is_directory(local(name))) << name;
    ASSERT_TRUE(base(remote(name))) << name;
  }
  // Some folders' bases were already written while later folders were being made.
  EXPECT_TRUE(std::any_of(bases_seen.begin(), bases_seen.end(),
                          [](std::size_t seen) { return seen > 0 && seen < kFolders; }))
      << bases_seen.size() << " durability calls";
}

// A pass killed in the middle of a group (SIGKILL of the process running the pass): the next pass
// brings the rest and agrees on what the killed pass left without bases, with no conflict copy
// and nothing lost. The kill falls in a first download before the group's files are durable (part
// files left, no rename) or after their renames and before their bases, or in the download of
// new versions of synced files after their renames (the files in place are newer than their
// bases, like a change on both sides).
TEST_F(GroupCommitTest, APassKilledInTheMiddleOfAGroupIsResumedWithoutConflicts) {
  struct Case {
    const char* name;
    bool after_renames;  // kill at the group's second durability request instead of its first
    bool update;         // the killed pass brings new versions of files synced before
  };
  const Case cases[] = {{"before the files are durable", false, false},
                        {"after the renames, before the bases", true, false},
                        {"new versions, after the renames, before the bases", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    std::map<std::string, std::string> files = put_many(400);
    if (c.update) {
      pass_ok();
      // New bytes at the same size, as an edit that fixes a typo.
      for (auto& [name, bytes] : files) {
        bytes.back() = bytes.back() == 'x' ? 'y' : 'x';
        put_remote(name, bytes);
      }
    }

    // The child opens connections of its own: the parent's database and HTTP connections stay
    // untouched by it.
    const fs::path db_file = db_->file();
    db_.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Result<state::StateDb> db = state::StateDb::open(db_file);
      const auto& drive = ::ombrix::testing::vault();
      Result<webdav::WebDavClient> client =
          webdav::WebDavClient::create(drive.webdav_url, drive.username, drive.token);
      if (!db || !client) ::_exit(3);
      db_.emplace(*db);
      client_.emplace(*client);
      PassContext context = this->context();
      int requests = 0;
      const bool after_renames = c.after_renames;
      context.make_durable = [&](const DurableRequest& request) -> Status {
        ++requests;
        // The first group is committed (two requests); the second is cut short.
        if (requests == (after_renames ? 4 : 3)) ::raise(SIGKILL);
        return make_durable(request);
      };
      (void)run_pass(context);
      ::_exit(4);  // the pass ended before the kill: the case is not what it claims
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    Result<state::StateDb> reopened = state::StateDb::open(db_file);
    ASSERT_TRUE(reopened) << reopened.error().message();
    db_.emplace(*reopened);
    if (c.update) {
      // Some new versions are in place, over bases that still name the old ones.
      std::size_t renewed = 0;
      for (const auto& [name, bytes] : local_files(root_)) {
        if (!name.ends_with(".ombrix-part") && bytes == files.at(name)) ++renewed;
      }
      EXPECT_GT(renewed, 0u);
      const PassSummary resumed = pass_ok();
      EXPECT_TRUE(resumed.conflicts.empty()) << resumed.conflicts.size() << " conflict copies";
      EXPECT_EQ(resumed.uploaded, 0u);
      // Nothing lost, no conflict copy, no part file left.
      const std::map<std::string, std::string> after = local_files(root_);
      EXPECT_EQ(after.size(), files.size());
      for (const auto& [name, bytes] : files) {
        auto found = after.find(name);
        EXPECT_TRUE(found != after.end() && found->second == bytes) << name;
      }
      for (const auto& [name, bytes] : files) {
        EXPECT_EQ(::ombrix::testing::read_remote_file(remote(name)), bytes) << name;
      }
      const PassSummary again = pass_ok();
      EXPECT_EQ(again.downloaded + again.uploaded + again.conflicts.size(), 0u);
      continue;
    }
    // The kill left some files without bases: part files, or files in place without a base.
    std::size_t unrecorded = 0;
    std::size_t recorded = 0;
    std::size_t parts = 0;
    for (const auto& [name, bytes] : local_files(root_)) {
      if (name.size() > 12 && name.ends_with(".ombrix-part")) {
        ++parts;
      } else if (base(remote(name))) {
        ++recorded;
      } else {
        ++unrecorded;
        EXPECT_EQ(bytes, files.at(name)) << name;
      }
    }
    EXPECT_GT(recorded, 0u);
    EXPECT_LT(recorded, files.size());
    if (c.after_renames) {
      EXPECT_GT(unrecorded, 0u);
    } else {
      EXPECT_GT(parts, 0u);
    }

    const PassSummary resumed = pass_ok();
    EXPECT_TRUE(resumed.conflicts.empty());
    EXPECT_EQ(resumed.uploaded, 0u);
    EXPECT_EQ(resumed.downloaded + recorded + unrecorded, files.size());
    EXPECT_EQ(local_files(root_), files);  // nothing lost, no conflict copy, no part file left
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(::ombrix::testing::read_remote_file(remote(name)), bytes) << name;
      EXPECT_TRUE(base(remote(name))) << name;
    }
    const PassSummary again = pass_ok();
    EXPECT_EQ(again.downloaded + again.uploaded + again.conflicts.size(), 0u);
  }
}

// A pass killed while a large download is under way, after the small files that landed meanwhile
// were committed (in place, with their bases): the next pass fetches the large file alone. The
// small files are neither fetched again nor copied aside (same inode, same bytes), nothing is
// lost and no part file is left. The large answer is held part-way at a relay in front of the
// drive, so the kill certainly falls before it completes.
TEST_F(GroupCommitTest, APassKilledDuringALargeDownloadKeepsWhatLandedBeforeIt) {
  std::map<std::string, std::string> files = put_many(120);
  std::string large(6u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('A' + i % 26);
  put_remote("a-grand.bin", large);
  const auto& drive = ::ombrix::testing::vault();
  const auto port_at = drive.webdav_url.rfind(':');
  ::ombrix::testing::GatedRelay relay(std::stoi(drive.webdav_url.substr(port_at + 1)));
  ASSERT_NE(relay.port(), 0);
  relay.hold_answer("/a-grand.bin HTTP/", 256 * 1024);

  const fs::path db_file = db_->file();
  db_.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<state::StateDb> db = state::StateDb::open(db_file);
    Result<webdav::WebDavClient> client = webdav::WebDavClient::create(
        "http://127.0.0.1:" + std::to_string(relay.port()), drive.username, drive.token);
    if (!db || !client) ::_exit(3);
    db_.emplace(*db);
    // The same account as the parent's passes (the owner marker names the drive's address); only
    // the requests go through the relay.
    PassContext context = this->context();
    context.client = *client;
    (void)run_pass(context);
    ::_exit(4);  // the pass ended: the large answer was not held
  }
  // The small files are in place with their bases while the large answer is held.
  std::optional<state::StateDb> watching;
  {
    Result<state::StateDb> opened = state::StateDb::open(db_file);
    ASSERT_TRUE(opened) << opened.error().message();
    watching.emplace(*std::move(opened));
  }
  const auto small_files_committed = [&] {
    Result<std::vector<state::BaseEntry>> rows = watching->load_all();
    if (!rows) return false;
    std::size_t recorded = 0;
    for (const state::BaseEntry& row : *rows) {
      if (!row.is_dir && files.count(row.path.substr(zone_.size() + 1))) ++recorded;
    }
    return recorded == files.size();
  };
  const bool landed = ::ombrix::testing::wait_until(
      [&] { return relay.answer_held() && small_files_committed(); }, std::chrono::seconds(60));
  const bool still_held = relay.answer_held();
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  relay.release_answer();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(landed);
  ASSERT_TRUE(still_held);

  std::map<std::string, ino_t> inodes;
  for (const auto& [name, bytes] : files) {
    struct stat info {};
    ASSERT_EQ(::stat(local(name).c_str(), &info), 0) << name;
    inodes[name] = info.st_ino;
  }
  EXPECT_FALSE(local_exists("a-grand.bin"));

  watching.reset();
  Result<state::StateDb> reopened = state::StateDb::open(db_file);
  ASSERT_TRUE(reopened) << reopened.error().message();
  db_.emplace(*reopened);
  const PassSummary resumed = pass_ok();
  EXPECT_EQ(resumed.downloaded, 1u) << "only the large file";
  EXPECT_EQ(resumed.uploaded, 0u);
  EXPECT_TRUE(resumed.conflicts.empty()) << resumed.conflicts.size() << " conflict copies";
  files["a-grand.bin"] = large;
  EXPECT_EQ(local_files(root_), files);  // nothing lost, no copy, no part file left
  for (const auto& [name, inode] : inodes) {
    struct stat info {};
    ASSERT_EQ(::stat(local(name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_ino, inode) << name << " fetched again";
  }
  const PassSummary again = pass_ok();
  EXPECT_EQ(again.downloaded + again.uploaded + again.conflicts.size(), 0u);
}

}  // namespace
}  // namespace ombrix::sync::testing

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;

void start_recording() {
  std::scoped_lock lock(calls_mutex);
  calls.clear();
  recording = true;
}

std::vector<std::string> stop_recording() {
  std::scoped_lock lock(calls_mutex);
  recording = false;
  return calls;
}

// The calls recorded, one a line, for failure messages.
std::string trace_of(const std::vector<std::string>& seen) {
  std::string trace;
  for (const std::string& call : seen) trace += call + "\n";
  return trace;
}

// Where a call is in the record; its size when it is not there.
std::ptrdiff_t position(const std::vector<std::string>& seen, const std::string& call) {
  return std::find(seen.begin(), seen.end(), call) - seen.begin();
}

// Runs `write` in a child process whose first write below `folder` writes half its bytes and
// kills it: a write cut short.
::testing::AssertionResult cut_short(const fs::path& folder, const std::function<Status()>& write) {
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (child == 0) {
    cut_writes_below = fs::canonical(folder).string();
    (void)write();
    ::_exit(4);  // nothing was written below the folder: the case is not what it claims
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid";
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
    return ::testing::AssertionFailure() << "the write was not cut (status " << status << ")";
  return ::testing::AssertionSuccess();
}

class SmallFileTest : public SyncFixture {};

// The owner marker and the status file are replaced whole: the new content is flushed under a
// temporary name, renamed over the file, and the folder flushed after the rename, so that a power
// cut leaves the old content or the new one. A write cut short leaves the old file whole.
TEST_F(SmallFileTest, OwnerMarkerAndStatusFileAreReplacedWhole) {
  const Owner first{"alice", "https://drive.test/dav", "/Famille", "0123456789abcdef"};
  const Owner second{"alice", "https://drive.test/dav", "/Famille/École", "fedcba9876543210"};
  const fs::path status_path = dir_ / "state-0123456789abcdef.db.status.json";
  const SyncStatus idle{Phase::Idle, "1 fichier reçu", 1700000000};
  const SyncStatus failed{Phase::Error, std::string(20000, 'e'), 1700000100};
  struct Case {
    const char* name;
    fs::path file;
    std::function<Status(bool second, files::LocalFs& local)> write;
    std::function<bool(bool second)> holds;  // the file reads as that version, whole
  };
  const Case cases[] = {
      {"owner marker", root_ / ".ombrix-owner",
       [&](bool next, files::LocalFs& local) {
         return write_owner(root_, next ? second : first, local);
       },
       [&](bool next) { return read_owner(root_) == (next ? second : first); }},
      {"status file", status_path,
       [&](bool next, files::LocalFs& local) {
         return save_status_file(status_path, next ? failed : idle, local);
       },
       [&](bool next) { return load_status_file(status_path) == (next ? failed : idle); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write(false, files::posix_fs()));
    ASSERT_TRUE(c.holds(false));

    ASSERT_TRUE(cut_short(dir_.path(), [&] { return c.write(true, files::posix_fs()); }));
    EXPECT_TRUE(c.holds(false)) << ::ombrix::testing::read_file(c.file);

    ::ombrix::testing::FaultyFs recorder;
    const Status written = c.write(true, recorder);
    const std::vector<std::string> seen = recorder.calls();
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(c.holds(true));
    const std::string temporary = c.file.string() + ".tmp";
    EXPECT_FALSE(fs::exists(temporary));
    const auto size = static_cast<std::ptrdiff_t>(seen.size());
    const auto flushed = position(seen, "fsync " + temporary);
    const auto renamed = position(seen, "rename " + temporary + " " + c.file.string());
    const auto folder_flushed = position(seen, "fsync " + c.file.parent_path().string());
    ASSERT_LT(flushed, size) << trace_of(seen);
    ASSERT_LT(renamed, size) << trace_of(seen);
    ASSERT_LT(folder_flushed, size) << trace_of(seen);
    EXPECT_LT(flushed, renamed) << trace_of(seen);
    EXPECT_LT(renamed, folder_flushed) << trace_of(seen);
  }
}

// A marker left empty or cut short by a power cut (as an older version could leave it) is written
// whole again by a pass whose bases show that the folder is this mirror, and the pass goes on
// with nothing sent or fetched again. Without bases it is rewritten as a first pass writes it;
// a marker that is missing while bases are recorded still stops the pass.
TEST_F(SmallFileTest, DamagedMarkerIsRewrittenWhenTheBasesShowTheFolderIsOurs) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // none: removed
    bool bases;
    bool goes_on;
  };
  const std::string whole = *owner_marker_text(context().owner);
  const Case cases[] = {
      {"empty marker, bases recorded", "", true, true},
      {"marker cut short, bases recorded", whole.substr(0, whole.size() / 2), true, true},
      {"empty marker, first pass", "", false, true},
      {"no marker, bases recorded", std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    put_remote("du-drive.txt", "du drive", 1700000000);
    write_local("d-ici.txt", "d'ici");
    if (c.bases) pass_ok();
    const fs::path marker = root_ / ".ombrix-owner";
    if (c.marker) {
      ::ombrix::testing::write_file(marker, *c.marker);
    } else {
      fs::remove(marker);
    }

    Result<PassSummary> summary = pass();
    if (!c.goes_on) {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().kind(), ErrorKind::WrongOwner);
      EXPECT_FALSE(fs::exists(marker));
      continue;
    }
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(::ombrix::testing::read_file(marker), whole);
    EXPECT_TRUE(summary->conflicts.empty());
    EXPECT_EQ(summary->downloaded + summary->uploaded, c.bases ? 0u : 2u);
    EXPECT_EQ(read_local("du-drive.txt"), "du drive");
    EXPECT_EQ(::ombrix::testing::read_remote_file(remote("d-ici.txt")), "d'ici");
  }
}

// The trash's info file (where the file came from, when) is on the disk, with its folder's entry,
// before the file moves into the trash: a power cut never leaves a trashed file without its
// origin, nor an empty info file.
TEST_F(SmallFileTest, TrashInfoIsOnTheDiskBeforeTheFileMoves) {
  const fs::path home_trash = dir_ / "data" / "Trash";
  const auto freedesktop = platform::linux_impl::make_freedesktop_trash_at(home_trash);
  write_local("Docs/relevé mai.pdf", "le relevé");
  write_local("Autre/relevé mai.pdf", "l'autre");

  start_recording();
  const Result<bool> moved = freedesktop->move_to_trash(local("Docs/relevé mai.pdf"));
  const std::vector<std::string> seen = stop_recording();
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_TRUE(*moved);
  EXPECT_FALSE(local_exists("Docs/relevé mai.pdf"));
  const fs::path trash_folder = fs::canonical(home_trash);
  EXPECT_EQ(::ombrix::testing::read_file(trash_folder / "files/relevé mai.pdf"), "le relevé");
  const std::string info =
      ::ombrix::testing::read_file(trash_folder / "info/relevé mai.pdf.trashinfo");
  std::string origin;
  for (const char c : local("Docs/relevé mai.pdf").string()) {
    const auto byte = static_cast<unsigned char>(c);
    origin += byte == ' ' || byte >= 0x80 ? fmt::format("%{:02X}", byte) : std::string(1, c);
  }
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + origin + "\nDeletionDate=", 0), 0u) << info;

  const auto size = static_cast<std::ptrdiff_t>(seen.size());
  const auto info_flushed =
      position(seen, "fsync " + (trash_folder / "info/relevé mai.pdf.trashinfo").string());
  const auto info_folder_flushed = position(seen, "fsync " + (trash_folder / "info").string());
  const auto renamed = position(seen, "rename " + local("Docs/relevé mai.pdf").string() + " " +
                                          (home_trash / "files/relevé mai.pdf").string());
  ASSERT_LT(info_flushed, size) << trace_of(seen);
  ASSERT_LT(info_folder_flushed, size) << trace_of(seen);
  ASSERT_LT(renamed, size) << trace_of(seen);
  EXPECT_LT(info_flushed, info_folder_flushed) << trace_of(seen);
  EXPECT_LT(info_folder_flushed, renamed) << trace_of(seen);
  EXPECT_LT(renamed, position(seen, "fsync " + (trash_folder / "files").string()))
      << trace_of(seen);

  // A second file of the same name gets a name of its own; the first stays as it was.
  const Result<bool> again = freedesktop->move_to_trash(local("Autre/relevé mai.pdf"));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(::ombrix::testing::read_file(trash_folder / "files/relevé mai.pdf.2"), "l'autre");
  EXPECT_TRUE(fs::exists(trash_folder / "info/relevé mai.pdf.2.trashinfo"));
  EXPECT_EQ(::ombrix::testing::read_file(trash_folder / "files/relevé mai.pdf"), "le relevé");
}

// Makes `count` files below the root durable as a group's files are, and returns the calls.
std::vector<std::string> make_files_durable(const fs::path& root, int count) {
  DurableRequest request{root, {}, {}};
  for (int i = 0; i < count; ++i) {
    request.files.push_back(root / ("g" + std::to_string(i) + ".ombrix-part"));
    ::ombrix::testing::write_file(request.files.back(), "octets " + std::to_string(i));
  }
  ::ombrix::testing::FaultyFs recorder;
  const Status durable = make_durable(request, recorder);
  EXPECT_TRUE(durable) << durable.error().message();
  return recorder.calls();
}

// Whether a file's data was flushed by itself.
bool flushed_itself(const std::vector<std::string>& seen, const fs::path& file) {
  return position(seen, "fdatasync " + file.string()) < static_cast<std::ptrdiff_t>(seen.size());
}

// How many of those files were flushed one by one.
int flushed_alone(const std::vector<std::string>& seen, const fs::path& root, int count) {
  int flushed = 0;
  for (int i = 0; i < count; ++i) {
    if (flushed_itself(seen, root / ("g" + std::to_string(i) + ".ombrix-part"))) ++flushed;
  }
  return flushed;
}

bool syncfs_called(const std::vector<std::string>& seen) {
  return std::any_of(seen.begin(), seen.end(),
                     [](const std::string& call) { return call.rfind("syncfs ", 0) == 0; });
}

class FlushTest : public SyncFixture {
 protected:
  // Puts `count` files on the drive (more than a group flushes one by one), runs a pass that
  // downloads them all, and returns the calls it made to the disk.
  std::vector<std::string> download_many(int count) {
    for (int i = 0; i < count; ++i) put_remote(name(i), "contenu " + std::to_string(i), 1700000000);
    ::ombrix::testing::FaultyFs recorder;
    local_fs = &recorder;
    const Result<PassSummary> summary = pass();
    local_fs = nullptr;
    std::vector<std::string> seen = recorder.calls();
    EXPECT_TRUE(summary) << summary.error().message();
    if (summary) {
      EXPECT_EQ(summary->downloaded, static_cast<std::uint64_t>(count));
    }
    for (int i = 0; i < count; ++i) EXPECT_EQ(read_local(name(i)), "contenu " + std::to_string(i));
    return seen;
  }

  static std::string name(int i) {
    return (i % 2 != 0 ? "Docs/f" : "f") + std::to_string(i) + ".txt";
  }

  std::string part_of(int i) const { return local(name(i)).string() + ".ombrix-part"; }

  std::string rename_of(int i) const {
    const std::string target = local(name(i)).string();
    return "rename " + target + ".ombrix-part " + target;
  }
};

constexpr int kManyFiles = 40;
constexpr long kFuseType = 0x65735546;

// On a FUSE file system syncfs does not reach the files' data (the kernel does not pass it to the
// daemon): each downloaded part file is flushed itself before its rename, however many finish
// together. bindfs mirrors a folder of the test through FUSE as the sync root.
TEST_F(FlushTest, OnFuseEachDownloadIsFlushedBeforeItsRename) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system here needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
  const std::string bindfs = ::ombrix::testing::program_in_path("bindfs");
  const std::string umount = ::ombrix::testing::program_in_path("umount");
  if (bindfs.empty() || umount.empty())
    GTEST_SKIP() << "bindfs (scripts/setup installs it) or umount is not in PATH";
  const fs::path backing = dir_ / "backing";
  fs::create_directories(backing);
  const ::ombrix::testing::ProcessResult mounted = ::ombrix::testing::run_process(
      {bindfs, backing.string(), root_.string()}, {}, std::chrono::seconds(30));
  if (mounted.exit_code != 0) {
    GTEST_SKIP() << "no FUSE file system can be mounted here (bindfs answered " << mounted.exit_code
                 << "): " << mounted.out << mounted.err;
  }
  struct Unmount {
    std::string umount;
    fs::path at;
    ~Unmount() {
      if (::ombrix::testing::run_process({umount, at.string()}).exit_code != 0)
        (void)::ombrix::testing::run_process({umount, "-l", at.string()});
    }
  } unmount{umount, root_};
  struct statfs info {};
  ASSERT_EQ(::statfs(root_.c_str(), &info), 0);
  ASSERT_EQ(static_cast<long>(info.f_type), kFuseType);
  EXPECT_FALSE(files::syncfs_covers_files_at(root_));

  const std::vector<std::string> group = make_files_durable(root_ / "groupe", 10);
  EXPECT_EQ(flushed_alone(group, root_ / "groupe", 10), 10) << trace_of(group);
  EXPECT_FALSE(syncfs_called(group)) << trace_of(group);
  fs::remove_all(root_ / "groupe");

  const std::vector<std::string> seen = download_many(kManyFiles);
  const auto size = static_cast<std::ptrdiff_t>(seen.size());
  for (int i = 0; i < kManyFiles; ++i) {
    SCOPED_TRACE(name(i));
    const auto flushed = position(seen, "fdatasync " + part_of(i));
    const auto renamed = position(seen, rename_of(i));
    ASSERT_LT(renamed, size) << trace_of(seen);
    EXPECT_LT(flushed, renamed) << "renamed before its bytes were flushed\n" << trace_of(seen);
  }
  EXPECT_EQ(::ombrix::testing::read_file(backing / name(1)), "contenu 1");
}

// On a local disk file system one syncfs covers a group's many files: they are not flushed one
// by one.
TEST_F(FlushTest, OnALocalDiskAGroupIsFlushedWithOneSyncfs) {
  if (!files::syncfs_covers_files_at(root_))
    GTEST_SKIP() << "the test folder's file system is not one known to honour syncfs";
  const std::vector<std::string> seen = make_files_durable(root_, 10);
  EXPECT_TRUE(syncfs_called(seen)) << trace_of(seen);
  EXPECT_EQ(flushed_alone(seen, root_, 10), 0) << trace_of(seen);
}

// syncfs reaches the root's file system only: a group's files on a disk mounted inside the sync
// root (here a tmpfs) are flushed themselves, the others by the one syncfs.
TEST_F(FlushTest, FilesOnAnotherFileSystemInsideTheRootAreFlushedThemselves) {
  if (!files::syncfs_covers_files_at(root_))
    GTEST_SKIP() << "the test folder's file system is not one known to honour syncfs";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs here needs root";
  const std::string mount = ::ombrix::testing::program_in_path("mount");
  const std::string umount = ::ombrix::testing::program_in_path("umount");
  if (mount.empty() || umount.empty()) GTEST_SKIP() << "mount or umount is not in PATH";
  const fs::path disk = root_ / "disque";
  fs::create_directories(disk);
  const ::ombrix::testing::ProcessResult mounted =
      ::ombrix::testing::run_process({mount, "-t", "tmpfs", "ombrix-test", disk.string()});
  if (mounted.exit_code != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.out << mounted.err;
  struct Unmount {
    std::string umount;
    fs::path at;
    ~Unmount() { (void)::ombrix::testing::run_process({umount, at.string()}); }
  } unmount{umount, disk};

  DurableRequest request{root_, {}, {disk}};
  for (int i = 0; i < 10; ++i) {
    request.files.push_back((i % 2 != 0 ? disk : root_) / ("g" + std::to_string(i)));
    ::ombrix::testing::write_file(request.files.back(), "octets " + std::to_string(i));
  }
  ::ombrix::testing::FaultyFs recorder;
  const Status durable = make_durable(request, recorder);
  const std::vector<std::string> seen = recorder.calls();
  ASSERT_TRUE(durable) << durable.error().message();
  EXPECT_TRUE(syncfs_called(seen)) << trace_of(seen);
  for (int i = 0; i < 10; ++i) {
    const fs::path& file = request.files[static_cast<std::size_t>(i)];
    EXPECT_EQ(flushed_itself(seen, file), i % 2 != 0) << file << "\n" << trace_of(seen);
  }
  EXPECT_LT(position(seen, "fsync " + disk.string()), static_cast<std::ptrdiff_t>(seen.size()))
      << trace_of(seen);
}

}  // namespace
}  // namespace ombrix::sync::testing
