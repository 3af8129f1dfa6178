// A randomized two-sided model test of the sync pass against the development vault's drive, served
// by Apache and by nginx: random edits (all of one size, local ones within one second), deletions
// and renames on both sides of a small tree, passes killed at a random point (SIGKILL of a child
// process running the pass), then clean passes. It checks that every version a person wrote and
// did not replace or delete on its own side is still there (in place or as a conflict copy) and
// that both sides end equal.
//
// Apache lists entity tags that tell apart two versions of one second: there the drive's edits
// also all carry one second. nginx lists only sizes and whole seconds: there the drive's edits
// carry the time they are made, as a write through the server would, and many fall within the
// second of the listing before or after them.
//
// OMBRIX_MODEL_SCENARIOS sets the number of scenarios per server (default 24 on Apache, 12 on
// nginx); OMBRIX_MODEL_SEED replays one scenario: every scenario prints its seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/dav_servers.hpp"
#include "support/temp_dir.hpp"
#include "support/vault.hpp"
#include "sync/sync_fixture.hpp"

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;

constexpr std::int64_t kSecond = 1700000000;  // every local write carries this time
const char* const kNames[] = {"a.txt", "b.txt", "d/c.txt", "d/e.txt", "f.txt"};

// Counts the records of a pass and kills the process at the chosen one.
class KillingSink final : public SyncSink {
 public:
  explicit KillingSink(int kill_at) : kill_at_(kill_at) {}
  void on_activity(const Activity&) override { tick(); }
  void on_progress(const Progress&) override { tick(); }

 private:
  void tick() {
    if (++seen_ == kill_at_) ::raise(SIGKILL);
  }
  int kill_at_;
  int seen_ = 0;
};

// Every regular file below a folder, by path relative to it, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string relative = it->path().lexically_relative(folder).string();
    // The engine's own marker. Part files are kept: none may be left after the clean passes.
    if (relative.starts_with(".ombrix-owner")) continue;
    files[relative] = vault::read_file(it->path());
  }
  return files;
}

struct ModelServer {
  const char* name;           // of support/dav_servers.hpp
  bool same_second_on_drive;  // the drive's edits all carry one second too
  int scenarios;
};

const ModelServer kModelServers[] = {{"apache", true, 24}, {"nginx", false, 12}};

void PrintTo(const ModelServer& server, std::ostream* out) { *out << server.name; }

class ModelTest : public SyncFixture, public ::testing::WithParamInterface<ModelServer> {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    if (HasFatalFailure()) return;
    server_ = vault::dav_server(GetParam().name);
    ASSERT_FALSE(server_.webdav_url.empty());
    Result<webdav::WebDavClient> client =
        webdav::WebDavClient::create(server_.webdav_url, server_.username, server_.password);
    ASSERT_TRUE(client) << client.error().message();
    client_.emplace(*std::move(client));
  }

  // One scenario in its own zone, root and database.
  void run_scenario(std::uint64_t seed, int index);

  vault::DavServer server_;
};

void ModelTest::run_scenario(std::uint64_t seed, int index) {
  std::mt19937_64 random(seed);
  const std::string zone = zone_ + "/s" + std::to_string(index);
  vault::make_remote_folder(zone);
  const fs::path root = dir_ / ("racine-" + std::to_string(index));
  fs::create_directories(root);
  const fs::path db_file = dir_ / ("etat-" + std::to_string(index) + ".db");
  const fs::path drive = fs::path(vault::vault().dav_root) / zone.substr(1);

  std::set<std::string> must_keep;  // versions that must survive
  int next_version = 0;
  auto new_version = [&] {
    char text[16];
    std::snprintf(text, sizeof text, "v%06d\n", next_version++);
    must_keep.insert(text);
    return std::string(text);
  };
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // A person's change on one side replaces (or removes) what that side holds at the path.
  auto retire = [&](const fs::path& file) {
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) must_keep.erase(vault::read_file(file));
  };
  const bool verbose = std::getenv("OMBRIX_MODEL_SEED") != nullptr;
  auto mutate = [&] {
    const bool on_drive = pick(2) == 1;
    const fs::path side = on_drive ? drive : root;
    const std::string name = kNames[pick(std::size(kNames))];
    const fs::path file = side / name;
    const std::size_t kind = pick(4);
    if (verbose) {
      std::printf("  %s %s %s (next v%06d)\n", on_drive ? "drive" : "local",
                  kind < 2    ? "write"
                  : kind == 2 ? "delete"
                              : "rename",
                  name.c_str(), next_version);
    }
    switch (kind) {
      case 0:
      case 1: {  // write
        retire(file);
        // The same second for every version, each with its own microseconds: an edit within the
        // second at the same size. (Two writes within one tick of the file system's clock would
        // share a time, and the drive's tag, made of size and time, could not tell them apart;
        // a tool that restores a time to the nanosecond over a renamed file is out of reach of
        // any metadata.)
        const timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(kSecond), static_cast<long>(1000 * (1 + next_version))}};
        if (on_drive) {
          vault::put_remote_file(zone + "/" + name, new_version());
        } else {
          vault::write_file(file, new_version());
        }
        if (!on_drive || GetParam().same_second_on_drive) {
          ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        break;
      }
      case 2: {  // delete
        retire(file);
        std::error_code ec;
        fs::remove(file, ec);
        break;
      }
      case 3: {  // rename to a free name
        const std::string to = kNames[pick(std::size(kNames))];
        std::error_code ec;
        if (!fs::is_regular_file(file, ec) || fs::exists(side / to, ec)) break;
        if (on_drive) {
          vault::put_remote_file(zone + "/" + to, vault::read_file(file));
          fs::remove(file, ec);
        } else {
          fs::create_directories((side / to).parent_path(), ec);
          fs::rename(file, side / to, ec);
        }
        break;
      }
    }
  };
  auto context_with = [&](const webdav::WebDavClient& client, state::StateDb db,
                          std::shared_ptr<SyncSink> sink) {
    const vault::Vault& v = vault::vault();
    Owner owner{v.username, client.base_url(), zone, owner_fingerprint(v.token)};
    PassContext context{client, root, zone, "Poste de test", owner, db, sink};
    // The model writes and syncs within the same second: its files count as settled.
    context.clock = [] { return std::chrono::system_clock::now() + kSettleTime * 3; };
    return context;
  };

  for (int round = 0; round < 6; ++round) {
    const int changes = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < changes; ++i) mutate();
    // A pass in a child process, killed at a random record (or left to finish).
    const int kill_at = static_cast<int>(pick(8));
    if (verbose) std::printf(" pass killed at record %d\n", kill_at);
    std::fflush(stdout);  // nothing buffered is written twice by the child
    std::fflush(stderr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Its own connections: the parent's kept-alive ones must not carry the child's exchanges.
      Result<webdav::WebDavClient> client =
          webdav::WebDavClient::create(server_.webdav_url, server_.username, server_.password);
      Result<state::StateDb> db = state::StateDb::open(db_file);
      if (client && db) {
        (void)run_pass(context_with(*client, *db, std::make_shared<KillingSink>(kill_at)));
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }

  Result<state::StateDb> db = state::StateDb::open(db_file);
  ASSERT_TRUE(db) << db.error().message();
  // Three clean passes, and more while one leaves items for the next (drive versions of the
  // current second, where the server gives no entity tags), within a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int clean = 0;; ++clean) {
    // Deletions the model made can empty a side, which the engine holds back until the person
    // confirms them: the model confirms what it did.
    ASSERT_TRUE(db->approve_held_deletions());
    Result<PassSummary> summary = run_pass(context_with(*client_, *db, sink_));
    ASSERT_TRUE(summary) << "clean pass " << clean << ": " << summary.error().message();
    if (clean >= 2 && summary->deferred == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "clean passes still defer items";
    if (summary->deferred > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto local_files = tree_of(root);
  const auto drive_files = tree_of(drive);
  EXPECT_EQ(local_files, drive_files) << "the two sides differ";
  std::set<std::string> present;
  for (const auto& [path, bytes] : local_files) present.insert(bytes);
  std::string listing;
  for (const auto& [path, bytes] : local_files)
    listing += "\n  " + path + ": " + bytes.substr(0, 7);
  for (const std::string& version : must_keep) {
    EXPECT_TRUE(present.count(version))
        << "lost version " << version.substr(0, 7) << "; the tree now:" << listing;
  }
}

TEST_P(ModelTest, RandomEditsOnBothSidesWithPassesKilled) {
  int scenarios = GetParam().scenarios;
  if (const char* count = std::getenv("OMBRIX_MODEL_SCENARIOS")) scenarios = std::atoi(count);
  std::uint64_t first_seed = std::random_device{}();
  if (const char* seed = std::getenv("OMBRIX_MODEL_SEED")) {
    first_seed = std::strtoull(seed, nullptr, 10);
    scenarios = 1;
  }
  for (int i = 0; i < scenarios; ++i) {
    const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(i);
    std::printf("model scenario %d: OMBRIX_MODEL_SEED=%llu\n", i,
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    SCOPED_TRACE("OMBRIX_MODEL_SEED=" + std::to_string(seed));
    run_scenario(seed, i);
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ModelTest, ::testing::ValuesIn(kModelServers),
                         [](const ::testing::TestParamInfo<ModelServer>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace ombrix::sync::testing
