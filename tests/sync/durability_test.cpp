// A download must be on the disk before a base calls it complete: the part file is flushed before
// its rename and its folder after, and only then is the base written. A power cut cannot be made
// here, so this program records the order of the calls instead: it defines fsync, fdatasync and
// rename itself (the dynamic linker binds every caller in the process to them, SQLite included)
// and forwards each to the C library. It is a program of its own so that no other suite runs with
// these definitions.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sync/sync_fixture.hpp"
#include "sync/transfers.hpp"

namespace {

std::mutex calls_mutex;
std::vector<std::string> calls;  // guarded by calls_mutex: "fsync PATH", "rename FROM TO"
bool recording = false;          // guarded by calls_mutex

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

extern "C" int rename(const char* from, const char* to) noexcept {
  record(std::string("rename ") + from + " " + to);
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;

class DurabilityTest : public SyncFixture {};

TEST_F(DurabilityTest, DownloadIsOnTheDiskBeforeItsBase) {
  put_remote("Docs/releve.pdf", std::string(100000, 'r'), 1700000000);
  Result<std::optional<webdav::RemoteEntry>> entry = client_->stat(remote("Docs/releve.pdf"));
  ASSERT_TRUE(entry && *entry);
  const fs::path target = root_ / "Docs" / "releve.pdf";
  const std::string part = target.string() + ".ombrix-part";
  {
    std::scoped_lock lock(calls_mutex);
    calls.clear();
    recording = true;
  }
  Result<TransferOutcome> outcome =
      download(*client_, *db_, *sink_, root_, **entry, target, std::nullopt);
  std::vector<std::string> seen;
  {
    std::scoped_lock lock(calls_mutex);
    recording = false;
    seen = calls;
  }
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_EQ(*outcome, TransferOutcome::Done);
  ASSERT_TRUE(base(remote("Docs/releve.pdf")));

  // Descriptors name their files by their real path.
  const fs::path real_folder = fs::canonical(target.parent_path());
  const std::string real_part = (real_folder / "releve.pdf.ombrix-part").string();
  auto position = [&](const std::string& call) {
    return std::find(seen.begin(), seen.end(), call) - seen.begin();
  };
  const auto part_synced = position("fsync " + real_part);
  const auto renamed = position("rename " + part + " " + target.string());
  const auto folder_synced = position("fsync " + real_folder.string());
  const auto size = static_cast<std::ptrdiff_t>(seen.size());
  std::string trace;
  for (const std::string& call : seen) trace += call + "\n";
  ASSERT_LT(part_synced, size) << trace;
  ASSERT_LT(renamed, size) << trace;
  ASSERT_LT(folder_synced, size) << trace;
  EXPECT_LT(part_synced, renamed) << trace;
  EXPECT_LT(renamed, folder_synced) << trace;
  // The base goes to the database's journal after both.
  const auto journal =
      std::find_if(seen.begin(), seen.end(),
                   [&](const std::string& call) {
                     return call.find(db_->file().filename().string()) != std::string::npos;
                   }) -
      seen.begin();
  if (journal < size) {
    EXPECT_LT(folder_synced, journal) << trace;
  }
}

}  // namespace
}  // namespace ombrix::sync::testing
