// Downloads started while the walk goes on (sync/prefetch.hpp), against the development vault.
// The tests hold the walk back at a chosen listed file through the disk seam (a FaultyFs hook on
// the prefetch's look at that file's local path, made from the walk's thread), and read the
// order of the requests from the vault's access log: a GET answered before the last listing; a
// path the local side holds never fetched early; a stop during the walk leaving nothing behind;
// a file moved or rewritten on the drive during the walk ending as one correct version; and the
// same results, tree and activities, with and without the prefetch.
#include "sync/prefetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "support/faulty_fs.hpp"
#include "support/process.hpp"
#include "support/vault.hpp"
#include "sync/policy.hpp"
#include "sync_fixture.hpp"

namespace ombrix::sync::testing {
namespace {

namespace fs = std::filesystem;
namespace vault = ::ombrix::testing;

// The files of a local tree by relative path, with their bytes; folders as "path/" with no bytes.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
  Tree tree;
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
    const std::string relative = item.path().lexically_relative(root).string();
    if (item.is_directory()) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = vault::read_file(item.path());
    }
  }
  return tree;
}

// The paths below the root that end in the part suffix.
std::vector<std::string> part_files(const fs::path& root) {
  std::vector<std::string> parts;
  for (const auto& [path, bytes] : tree_of(root)) {
    if (path.ends_with(kPartSuffix)) parts.push_back(path);
  }
  return parts;
}

// The access log from a point on: the request lines of the zone's GETs and depth-1 PROPFINDs.
class RequestLog {
 public:
  RequestLog() : from_(vault::vault_access_log().size()) {}

  // Where in the log (from the noted point) the GET of a path ending in `name` was answered.
  std::optional<std::size_t> get_of(const std::string& name) const {
    const std::vector<std::string> lines = vault::vault_access_log();
    for (std::size_t i = from_; i < lines.size(); ++i) {
      if (lines[i].find("\"GET ") != std::string::npos &&
          lines[i].find("/" + name + " HTTP") != std::string::npos)
        return i - from_;
    }
    return std::nullopt;
  }
  // How many GETs of a path ending in `name` were answered since the noted point.
  std::size_t gets_of(const std::string& name) const {
    const std::vector<std::string> lines = vault::vault_access_log();
    return static_cast<std::size_t>(
        std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from_, lines.size())),
                      lines.end(), [&](const std::string& line) {
                        return line.find("\"GET ") != std::string::npos &&
                               line.find("/" + name + " HTTP") != std::string::npos;
                      }));
  }
  // The first GET and the last depth-1 PROPFIND answered since the noted point.
  std::optional<std::size_t> first_get() const { return find(true); }
  std::optional<std::size_t> last_listing() const { return find(false); }

 private:
  std::optional<std::size_t> find(bool first_get) const {
    const std::vector<std::string> lines = vault::vault_access_log();
    std::optional<std::size_t> found;
    for (std::size_t i = from_; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (first_get && line.find("\"GET ") != std::string::npos) return i - from_;
      if (!first_get && line.find("\"PROPFIND ") != std::string::npos && line.ends_with("\"1\""))
        found = i - from_;
    }
    return found;
  }
  std::size_t from_;
};

class PrefetchTest : public SyncFixture {
 protected:
  // Holds the walk back, once, when the prefetch looks at the local path of `relative` (from the
  // walk's thread), until `until` holds (or the wait's deadline), then runs `then`.
  void hold_walk_at(const std::string& relative, std::function<bool()> until,
                    std::function<void()> then = {}) {
    const std::string record = "lstat " + local(relative).string();
    recorder_.set_hook(
        [this, record, until = std::move(until), then = std::move(then)](const std::string& call) {
          if (call != record || held_.exchange(true)) return;
          held_in_time_ = vault::wait_until(until);
          if (then) then();
        });
    local_fs = &recorder_;
  }
  // The part files the pass opened.
  std::vector<std::string> parts_opened() const {
    std::vector<std::string> opened;
    for (const std::string& call : recorder_.calls()) {
      if (call.starts_with("open ") && call.ends_with(kPartSuffix))
        opened.push_back(call.substr(5));
    }
    return opened;
  }

  vault::FaultyFs recorder_;
  std::atomic<bool> held_ = false;
  bool held_in_time_ = false;  // written by the walk's thread before the pass returns
};

TEST_F(PrefetchTest, FirstPassFetchesWhileTheWalkGoesOn) {
  put_remote("early.txt", "tôt");
  put_remote("a/b/late.txt", "tard");
  put_remote("a/b/c/d/deep.txt", "profond");
  put_remote("x/y.txt", "y");
  RequestLog log;
  // The walk stops at a file of a/b until the GET of early.txt is answered; c and d are listed
  // after that.
  hold_walk_at("a/b/late.txt", [&] { return log.get_of("early.txt").has_value(); });

  const PassSummary summary = pass_ok();

  EXPECT_TRUE(held_);
  EXPECT_TRUE(held_in_time_) << "no GET was answered while the walk was held";
  const std::optional<std::size_t> first_get = log.first_get();
  const std::optional<std::size_t> last_listing = log.last_listing();
  ASSERT_TRUE(first_get && last_listing);
  EXPECT_LT(*first_get, *last_listing);
  EXPECT_EQ(summary.downloaded, 4u);
  EXPECT_EQ(read_local("early.txt"), "tôt");
  EXPECT_EQ(read_local("a/b/late.txt"), "tard");
  EXPECT_EQ(read_local("a/b/c/d/deep.txt"), "profond");
  EXPECT_EQ(read_local("x/y.txt"), "y");
  EXPECT_TRUE(part_files(root_).empty());
  // Every file came down once: none was fetched again by the plan.
  for (const char* name : {"early.txt", "late.txt", "deep.txt", "y.txt"}) {
    EXPECT_EQ(log.gets_of(name), 1u) << name;
  }
  // A second pass finds both sides agreed.
  const PassSummary again = pass_ok();
  EXPECT_EQ(again.downloaded + again.uploaded + again.removed_local + again.removed_remote, 0u);
}

// What the local side holds at a path is never fetched early: whether there before the pass, or
// written by the user during the walk after the drive's version was fetched early.
TEST_F(PrefetchTest, LocalFileAtThePathIsNeverFetchedOver) {
  put_remote("docs/held.txt", "du drive, plus long");
  put_remote("docs/written.txt", "du drive aussi, plus long");
  put_remote("docs/new.txt", "nouveau");
  // Listed only once docs/ is: written.txt is offered before the walk is held.
  put_remote("docs/sub/later.txt", "plus tard");
  write_local("docs/held.txt", "local", 1'600'000'000);
  RequestLog log;
  bool held_fetched_early = true;
  hold_walk_at(
      "docs/sub/later.txt", [&] { return log.get_of("written.txt") && log.get_of("new.txt"); },
      [&] {
        held_fetched_early = log.get_of("held.txt").has_value();
        write_local("docs/written.txt", "à moi", 1'600'000'000);
      });

  const PassSummary summary = pass_ok();

  EXPECT_TRUE(held_in_time_) << "written.txt and new.txt were not fetched during the walk";
  EXPECT_FALSE(held_fetched_early);
  // Both versions of each file are kept, the local ones as they were written.
  const Tree tree = tree_of(root_);
  const auto holds = [&](const std::string& bytes) {
    return std::any_of(tree.begin(), tree.end(), [&](const auto& item) {
      return !item.first.ends_with("/") && item.second == bytes;
    });
  };
  for (const char* bytes : {"local", "à moi", "du drive, plus long", "du drive aussi, plus long"}) {
    EXPECT_TRUE(holds(bytes)) << bytes;
  }
  EXPECT_EQ(summary.conflicts.size(), 2u);
  EXPECT_EQ(read_local("docs/new.txt"), "nouveau");
  EXPECT_TRUE(part_files(root_).empty());
}

// A file moved on the drive while the walk goes on (seen at both places, at one, or at none,
// depending on which folder is listed first), or rewritten after it was fetched early: two passes
// end with one local copy, at the drive's path, with the drive's bytes.
TEST_F(PrefetchTest, DriveChangeDuringTheWalkEndsWithOneCorrectVersion) {
  struct Case {
    std::string name;
    std::string hold_at;  // the walk is held at this listed file
    bool move;            // moved from old/doc.txt to n/e/w/doc.txt, or rewritten in place
  };
  const std::vector<Case> cases = {
      {"moved to a folder listed later", "old/doc.txt", true},
      {"moved to a folder listed earlier", "n/e/w/other.txt", true},
      {"rewritten after the early fetch", "old/deeper/hold.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    held_ = false;
    put_remote("old/doc.txt", "version 1");
    put_remote("n/e/w/other.txt", "autre");
    put_remote("old/deeper/hold.txt", "attente");
    RequestLog log;
    hold_walk_at(
        c.hold_at, [&] { return c.move || log.get_of("doc.txt").has_value(); },
        [&] {
          vault::remove_remote(remote("old/doc.txt"));
          put_remote(c.move ? "n/e/w/doc.txt" : "old/doc.txt", "version 2 du drive");
        });
    pass_ok();
    EXPECT_TRUE(held_);
    EXPECT_TRUE(held_in_time_);
    recorder_.set_hook({});
    pass_ok();

    Tree expected = {{"old/", ""},
                     {"n/", ""},
                     {"n/e/", ""},
                     {"n/e/w/", ""},
                     {"old/deeper/", ""},
                     {"n/e/w/other.txt", "autre"},
                     {"old/deeper/hold.txt", "attente"}};
    expected[c.move ? "n/e/w/doc.txt" : "old/doc.txt"] = "version 2 du drive";
    expected[std::string(kOwnerMarkerName)] = read_local(std::string(kOwnerMarkerName));
    EXPECT_EQ(tree_of(root_), expected);
  }
}

// Stopped during the walk, once files were fetched early: no part file, no partial file and no
// folder made for them is left.
TEST_F(PrefetchTest, StopDuringTheWalkLeavesNothing) {
  for (int i = 0; i < 6; ++i) put_remote("f" + std::to_string(i) + "/doc.txt", "contenu");
  put_remote("top.txt", "haut");
  put_remote("w/v/u/hold.txt", "attente");
  std::stop_source stop;
  RequestLog log;
  hold_walk_at(
      "w/v/u/hold.txt", [&] { return log.get_of("top.txt").has_value(); },
      [&] { stop.request_stop(); });
  PassContext stopped = context();
  stopped.stop = stop.get_token();

  const Result<PassSummary> summary = run_pass(stopped);

  EXPECT_FALSE(summary);
  EXPECT_TRUE(held_in_time_);
  EXPECT_FALSE(parts_opened().empty());
  Tree expected;
  expected[std::string(kOwnerMarkerName)] = read_local(std::string(kOwnerMarkerName));
  EXPECT_EQ(tree_of(root_), expected);
}

// The same trees, summaries and activities with and without the prefetch.
TEST_F(PrefetchTest, SameResultsWithoutPrefetch) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> drive;
    std::vector<std::pair<std::string, std::string>> local = {};
    std::vector<std::string> excluded = {};
  };
  const std::string big(kPrefetchMaxBytes + 1, 'g');
  // Conflict copies are named after the pass's clock: the same for both runs.
  const auto now = std::chrono::system_clock::now() + std::chrono::hours(1);
  clock = [now] { return now; };
  const std::vector<Case> cases = {
      {"new tree", {{"a.txt", "a"}, {"p/b.txt", "b"}, {"p/q/c.txt", "c"}, {"r/s/t/d.txt", "d"}}},
      {"local files there",
       {{"same.txt", "pareil"}, {"p/differs.txt", "drive"}, {"p/new.txt", "n"}},
       {{"same.txt", "pareil"}, {"p/differs.txt", "local!"}, {"p/mine.txt", "m"}}},
      {"excluded folder and a large file",
       {{"out/x.txt", "x"}, {"in/y.txt", "y"}, {"big.bin", big}},
       {},
       {"out"}},
      {"a local file where the drive has a folder", {{"blocked/z.txt", "z"}}, {{"blocked", "f"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    excluded_folders.clear();
    for (const std::string& path : c.excluded) excluded_folders.push_back(remote(path));

    using Outcome = std::tuple<Tree, std::uint64_t, std::size_t, std::vector<std::string>>;
    // Each run from the same start on both sides.
    const auto run = [&](bool prefetch) -> Outcome {
      EXPECT_TRUE(start_afresh());
      for (const auto& [path, bytes] : c.drive) put_remote(path, bytes, 1'600'000'000);
      for (const auto& [path, bytes] : c.local) write_local(path, bytes, 1'600'000'000);
      sink_->clear();
      PassContext context = this->context();
      context.prefetch_downloads = prefetch;
      Result<PassSummary> summary = run_pass(context);
      EXPECT_TRUE(summary) << summary.error().message();
      std::vector<std::string> activities;
      for (const Activity& activity : sink_->activities)
        activities.push_back(std::string(to_string(activity.kind)) + " " + activity.path);
      std::sort(activities.begin(), activities.end());
      Tree tree = tree_of(root_);
      tree.erase(std::string(kOwnerMarkerName));
      return {tree, summary ? summary->downloaded : 0, summary ? summary->conflicts.size() : 0,
              activities};
    };
    const Outcome with = run(true);
    const Outcome without = run(false);
    EXPECT_EQ(with, without);
    EXPECT_FALSE(std::get<0>(with).empty());
  }
}

// The prefetch on its own: a file taken only at the version fetched; everything not taken, part
// files and the folders made for them, removed by discard.
TEST_F(PrefetchTest, TakenOnlyAtTheVersionFetched) {
  // Listed with a settled version (a file written within the current second is left alone).
  put_remote("p/q/one.txt", "un", 1'600'000'000);
  put_remote("p/two.txt", "deux", 1'600'000'000);
  Result<std::optional<webdav::RemoteEntry>> one = client_->stat(remote("p/q/one.txt"));
  Result<std::optional<webdav::RemoteEntry>> two = client_->stat(remote("p/two.txt"));
  ASSERT_TRUE(one && *one && two && *two);

  Prefetch prefetch(*client_, files::posix_fs(), PrefetchOptions{.root = root_, .zone = zone_});
  prefetch.offer(**one);
  prefetch.offer(**two);
  // finish() drops what is still queued: both fetches are let start first (a part file is made
  // once the answer's head has come), then waited for.
  EXPECT_TRUE(vault::wait_until([&] { return part_files(root_).size() == 2; }));
  prefetch.finish();
  EXPECT_EQ(prefetch.fetched(), 2u);
  EXPECT_TRUE(prefetch.made_folder(remote("p")));
  EXPECT_TRUE(prefetch.made_folder(remote("p/q")));
  EXPECT_EQ(part_files(root_).size(), 2u);

  webdav::RemoteEntry rewritten = **one;
  rewritten.etag = "\"autre\"";
  EXPECT_FALSE(prefetch.take(remote("p/q/one.txt"), rewritten));
  std::optional<Prefetch::Outcome> taken = prefetch.take(remote("p/two.txt"), **two);
  ASSERT_TRUE(taken && *taken && **taken);
  const PendingDownload& pending = ***taken;
  EXPECT_EQ(vault::read_file(pending.part), "deux");
  EXPECT_EQ(pending.target, local("p/two.txt"));
  EXPECT_FALSE(local_exists("p/two.txt"));
  // Taken once.
  EXPECT_FALSE(prefetch.take(remote("p/two.txt"), **two));

  prefetch.discard(false);
  // The part file taken is the taker's; the other one and the folder made only for it are gone.
  EXPECT_EQ(part_files(root_), std::vector<std::string>{"p/two.txt" + std::string(kPartSuffix)});
  EXPECT_FALSE(local_exists("p/q"));
  EXPECT_TRUE(local_exists("p"));
}

TEST_F(PrefetchTest, NoMoreThanItsShareOfFilesHeld) {
  // Past most_files the other files wait for the plan: what is held stays bounded.
  std::vector<webdav::RemoteEntry> listed;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "m/f" + std::to_string(i) + ".txt";
    put_remote(name, "x", 1'600'000'000);
    Result<std::optional<webdav::RemoteEntry>> entry = client_->stat(remote(name));
    ASSERT_TRUE(entry && *entry);
    listed.push_back(**entry);
  }
  Prefetch prefetch(*client_, files::posix_fs(),
                    PrefetchOptions{.root = root_, .zone = zone_, .most_files = 2});
  for (const webdav::RemoteEntry& entry : listed) prefetch.offer(entry);
  EXPECT_TRUE(vault::wait_until([&] { return part_files(root_).size() == 2; }));
  prefetch.finish();
  EXPECT_EQ(prefetch.fetched(), 2u);
  EXPECT_EQ(part_files(root_).size(), 2u);
  prefetch.discard(false);
  EXPECT_TRUE(part_files(root_).empty());
}

}  // namespace
}  // namespace ombrix::sync::testing
