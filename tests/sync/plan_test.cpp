// The pass's decisions as pure functions: every row of the file table and of the folder table,
// move detection, and the sort orders of the folder lists.
#include "sync/plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ombrix::sync {

void PrintTo(const PlanEntry& entry, std::ostream* out) {
  *out << to_string(entry.action) << " " << entry.path;
  if (!entry.from.empty()) *out << " from " << entry.from;
}

namespace {

using state::BaseEntry;
using webdav::RemoteEntry;

RemoteEntry remote_file(const std::string& path, std::optional<std::uint64_t> size,
                        std::optional<std::int64_t> mtime) {
  return RemoteEntry{path, path.substr(path.rfind('/') + 1), false, size, mtime, std::nullopt};
}
RemoteEntry remote_folder(const std::string& path) {
  return RemoteEntry{path,        path.substr(path.rfind('/') + 1), true, std::nullopt, 1000,
                     std::nullopt};
}
BaseEntry file_base(const std::string& path, std::optional<std::int64_t> remote_size,
                    std::optional<std::int64_t> remote_mtime,
                    std::optional<std::int64_t> local_size,
                    std::optional<std::int64_t> local_mtime) {
  BaseEntry base;
  base.path = path;
  base.remote_size = remote_size;
  base.remote_mtime = remote_mtime;
  base.local_size = local_size;
  base.local_mtime = local_mtime;
  return base;
}
BaseEntry folder_base(const std::string& path) {
  BaseEntry base;
  base.path = path;
  base.is_dir = true;
  return base;
}

constexpr std::int64_t kSecond = 1'000'000'000;

// A local file as the scan sees it; its times have no fraction of a second unless given.
LocalEntry local_file(std::uint64_t size, std::uint64_t mtime, std::uint64_t inode = 0,
                      std::int64_t nanoseconds = 0) {
  LocalEntry entry;
  entry.size = size;
  entry.mtime = mtime;
  entry.mtime_ns = static_cast<std::int64_t>(mtime) * kSecond + nanoseconds;
  entry.ctime_ns = entry.mtime_ns;
  entry.inode = inode;
  return entry;
}
LocalEntry local_dir() {
  LocalEntry entry;
  entry.is_dir = true;
  return entry;
}
// The base of a file agreed with exact local values: those of `local`.
BaseEntry exact_base(const std::string& path, std::int64_t remote_size, std::int64_t remote_mtime,
                     const LocalEntry& local, std::optional<std::string> etag = std::nullopt) {
  BaseEntry base = file_base(path, remote_size, remote_mtime, static_cast<std::int64_t>(local.size),
                             static_cast<std::int64_t>(local.mtime));
  base.remote_etag = std::move(etag);
  base.local_mtime_ns = local.mtime_ns;
  base.local_ctime_ns = local.ctime_ns;
  base.local_inode = static_cast<std::int64_t>(local.inode);
  return base;
}

constexpr const char* kKey = "/Zone/a.txt";

TEST(DecideFiles, EveryRowOfTheTable) {
  // The base agreed on remote (10, 100) and local (10, 200).
  const BaseEntry base = file_base(kKey, 10, 100, 10, 200);
  const RemoteEntry same_remote = remote_file(kKey, 10, 100);
  const RemoteEntry new_remote = remote_file(kKey, 10, 101);  // one second later, same size
  const LocalEntry same_local = local_file(10, 200);
  const LocalEntry new_local = local_file(11, 200);  // one byte more, same time
  struct Row {
    const char* name;
    std::optional<RemoteEntry> remote;
    std::optional<LocalEntry> local;
    std::optional<BaseEntry> base;
    std::optional<PlanAction> action;
  };
  const Row rows[] = {
      {"R L, no base", same_remote, same_local, std::nullopt, PlanAction::Conflict},
      {"R L B, both unchanged", same_remote, same_local, base, std::nullopt},
      {"R L B, local changed", same_remote, new_local, base, PlanAction::Upload},
      {"R L B, remote changed", new_remote, same_local, base, PlanAction::Download},
      {"R L B, both changed", new_remote, new_local, base, PlanAction::Conflict},
      {"R only", same_remote, std::nullopt, std::nullopt, PlanAction::Download},
      {"R B, remote unchanged", same_remote, std::nullopt, base, PlanAction::DeleteRemote},
      {"R B, remote changed", new_remote, std::nullopt, base, PlanAction::Download},
      {"L only", std::nullopt, same_local, std::nullopt, PlanAction::Upload},
      {"L B, local unchanged", std::nullopt, same_local, base, PlanAction::DeleteLocal},
      {"L B, local changed", std::nullopt, new_local, base, PlanAction::Upload},
      {"B only", std::nullopt, std::nullopt, base, std::nullopt},
      // Absent values: two absent values are equal, an absent and a present one differ.
      {"remote without size or time, base without either", remote_file(kKey, {}, {}), same_local,
       file_base(kKey, {}, {}, 10, 200), std::nullopt},
      {"remote without time, base with one", remote_file(kKey, 10, {}), same_local, base,
       PlanAction::Download},
      {"base without local values counts as local changed", same_remote, same_local,
       file_base(kKey, 10, 100, {}, {}), PlanAction::Upload},
      {"base with only a local size counts as local changed", same_remote, same_local,
       file_base(kKey, 10, 100, 10, {}), PlanAction::Upload},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteMap remote;
    LocalMap local;
    BaseMap bases;
    if (row.remote) remote[kKey] = *row.remote;
    if (row.local) local[kKey] = *row.local;
    if (row.base) bases[kKey] = *row.base;
    const PlanEntries plan = decide_files(remote, local, bases);
    if (row.action) {
      ASSERT_EQ(plan.size(), 1u);
      EXPECT_EQ(plan[0], (PlanEntry{kKey, *row.action, {}}));
    } else {
      EXPECT_TRUE(plan.empty()) << to_string(plan[0].action);
    }
  }
}

// An edit in the same second at the same size is still an edit: on the drive by the entity tag,
// locally by the nanosecond times and the inode, when the base keeps them. A base written before
// they were kept compares sizes and seconds only.
TEST(DecideFiles, SameSecondSameSizeEditsAreEdits) {
  const LocalEntry local = local_file(10, 200, 7, 100);
  const BaseEntry base = exact_base(kKey, 10, 100, local, "W/\"a-1\"");
  auto remote_tagged = [](std::optional<std::string> etag) {
    RemoteEntry entry = remote_file(kKey, 10, 100);
    entry.etag = std::move(etag);
    return entry;
  };
  LocalEntry touched_ns = local;
  touched_ns.mtime_ns += 1;
  LocalEntry touched_ctime = local;
  touched_ctime.ctime_ns += 5;
  LocalEntry replaced = local;
  replaced.inode = 8;
  BaseEntry old_row = file_base(kKey, 10, 100, 10, 200);
  struct Row {
    const char* name;
    RemoteEntry remote;
    LocalEntry local;
    BaseEntry base;
    std::optional<PlanAction> action;
  };
  const Row rows[] = {
      {"same tag, same local values", remote_tagged("W/\"a-1\""), local, base, std::nullopt},
      {"the weak tag turned strong", remote_tagged("\"a-1\""), local, base, std::nullopt},
      {"listing without tag", remote_tagged(std::nullopt), local, base, std::nullopt},
      {"another tag", remote_tagged("\"a-2\""), local, base, PlanAction::Download},
      {"nanoseconds moved", remote_tagged("\"a-1\""), touched_ns, base, PlanAction::Upload},
      {"change time moved", remote_tagged("\"a-1\""), touched_ctime, base, PlanAction::Upload},
      {"saved as a new inode", remote_tagged("\"a-1\""), replaced, base, PlanAction::Upload},
      {"both", remote_tagged("\"a-2\""), touched_ns, base, PlanAction::Conflict},
      {"old row: another tag", remote_tagged("\"a-2\""), local, old_row, std::nullopt},
      {"old row: nanoseconds moved", remote_file(kKey, 10, 100), touched_ns, old_row, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Named: the plan views the maps' keys.
    const RemoteMap remote_map = {{kKey, row.remote}};
    const LocalMap local_map = {{kKey, row.local}};
    const BaseMap base_map = {{kKey, row.base}};
    const PlanEntries plan = decide_files(remote_map, local_map, base_map);
    if (row.action) {
      ASSERT_EQ(plan.size(), 1u);
      EXPECT_EQ(plan[0].action, *row.action);
    } else {
      EXPECT_TRUE(plan.empty()) << to_string(plan[0].action);
    }
  }
}

TEST(DecideFiles, KindComesFromRemoteThenLocalThenBase) {
  // The drive holds a folder where the base knew a file: a folder key, no file action.
  RemoteMap remote = {{kKey, remote_folder(kKey)}};
  BaseMap bases = {{kKey, file_base(kKey, 1, 1, 1, 1)}};
  EXPECT_TRUE(decide_files(remote, {}, bases).empty());
  // Only locally, as a folder, with a file base: still a folder.
  LocalMap local = {{kKey, local_dir()}};
  EXPECT_TRUE(decide_files({}, local, bases).empty());
  // A file on the drive over a local folder: a file key (the drive decides), both present.
  remote = {{kKey, remote_file(kKey, 1, 1)}};
  const PlanEntries plan = decide_files(remote, local, {});
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].action, PlanAction::Conflict);
  // A folder base alone is not a file.
  EXPECT_TRUE(decide_files({}, {}, {{kKey, folder_base(kKey)}}).empty());
}

// An upload of a new path and the deletion of an old one whose base has the same local values.
struct MoveCase {
  LocalMap local;
  BaseMap bases;
  RemoteMap remote;
};

MoveCase rename_case() {
  MoveCase c;
  c.remote["/Zone/old.txt"] = remote_file("/Zone/old.txt", 5, 50);
  c.local["/Zone/new.txt"] = local_file(5, 60, 42);
  c.bases["/Zone/old.txt"] = exact_base("/Zone/old.txt", 5, 50, local_file(5, 60, 42));
  return c;
}

TEST(DetectMoves, OnePairBecomesOneMove) {
  const MoveCase c = rename_case();
  const Plan plan = make_plan(c.remote, c.local, c.bases);
  ASSERT_EQ(plan.files.size(), 1u);
  EXPECT_EQ(plan.files[0], (PlanEntry{"/Zone/new.txt", PlanAction::Move, "/Zone/old.txt"}));
}

// Two renames of files with the same size and time are told apart by their inodes.
TEST(DetectMoves, TwoRenamesOfTheSameSizeAndTimeAreTwoMoves) {
  MoveCase c = rename_case();
  c.remote["/Zone/old2.txt"] = remote_file("/Zone/old2.txt", 5, 50);
  c.local["/Zone/new2.txt"] = local_file(5, 60, 43);
  c.bases["/Zone/old2.txt"] = exact_base("/Zone/old2.txt", 5, 50, local_file(5, 60, 43));
  const PlanEntries expected = {
      {"/Zone/new.txt", PlanAction::Move, "/Zone/old.txt"},
      {"/Zone/new2.txt", PlanAction::Move, "/Zone/old2.txt"},
  };
  EXPECT_EQ(make_plan(c.remote, c.local, c.bases).files, expected);
}

TEST(DetectMoves, AmbiguousOrMismatchedGroupsStayAsTheyAre) {
  struct Row {
    const char* name;
    MoveCase c;
    PlanEntries expected;
  };
  std::vector<Row> rows;
  {
    Row row{"two new files of one inode (hard links) for two deleted", rename_case(), {}};
    row.c.remote["/Zone/old2.txt"] = remote_file("/Zone/old2.txt", 5, 50);
    row.c.bases["/Zone/old2.txt"] = exact_base("/Zone/old2.txt", 5, 50, local_file(5, 60, 42));
    row.c.local["/Zone/new2.txt"] = local_file(5, 60, 42);
    row.expected = {{"/Zone/new.txt", PlanAction::Upload, {}},
                    {"/Zone/new2.txt", PlanAction::Upload, {}},
                    {"/Zone/old.txt", PlanAction::DeleteRemote, {}},
                    {"/Zone/old2.txt", PlanAction::DeleteRemote, {}}};
    rows.push_back(row);
  }
  {
    Row row{"two new files for one deleted", rename_case(), {}};
    row.c.local["/Zone/new2.txt"] = local_file(5, 60, 42);
    row.expected = {{"/Zone/new.txt", PlanAction::Upload, {}},
                    {"/Zone/new2.txt", PlanAction::Upload, {}},
                    {"/Zone/old.txt", PlanAction::DeleteRemote, {}}};
    rows.push_back(row);
  }
  {
    Row row{"different time", rename_case(), {}};
    row.c.local["/Zone/new.txt"] = local_file(5, 61, 42);
    row.expected = {{"/Zone/new.txt", PlanAction::Upload, {}},
                    {"/Zone/old.txt", PlanAction::DeleteRemote, {}}};
    rows.push_back(row);
  }
  {
    // An archive extracted with its times kept: same size, same second, other content.
    Row row{"same size and time, another inode", rename_case(), {}};
    row.c.local["/Zone/new.txt"] = local_file(5, 60, 99);
    row.expected = {{"/Zone/new.txt", PlanAction::Upload, {}},
                    {"/Zone/old.txt", PlanAction::DeleteRemote, {}}};
    rows.push_back(row);
  }
  {
    Row row{"same inode, edited within the same second", rename_case(), {}};
    row.c.local["/Zone/new.txt"] = local_file(5, 60, 42, 250'000'000);
    row.expected = {{"/Zone/new.txt", PlanAction::Upload, {}},
                    {"/Zone/old.txt", PlanAction::DeleteRemote, {}}};
    rows.push_back(row);
  }
  {
    Row row{"base written before inodes were kept", rename_case(), {}};
    row.c.bases["/Zone/old.txt"] = file_base("/Zone/old.txt", 5, 50, 5, 60);
    row.expected = {{"/Zone/new.txt", PlanAction::Upload, {}},
                    {"/Zone/old.txt", PlanAction::DeleteRemote, {}}};
    rows.push_back(row);
  }
  {
    Row row{"deleted file's base has no local values", rename_case(), {}};
    row.c.bases["/Zone/old.txt"] = file_base("/Zone/old.txt", 5, 50, {}, {});
    row.expected = {{"/Zone/new.txt", PlanAction::Upload, {}},
                    {"/Zone/old.txt", PlanAction::DeleteRemote, {}}};
    rows.push_back(row);
  }
  {
    // An upload of a changed file (it has a base) is not a rename target.
    Row row{"upload with a base", rename_case(), {}};
    row.c.remote["/Zone/new.txt"] = remote_file("/Zone/new.txt", 9, 90);
    row.c.bases["/Zone/new.txt"] = file_base("/Zone/new.txt", 9, 90, 9, 90);
    row.expected = {{"/Zone/new.txt", PlanAction::Upload, {}},
                    {"/Zone/old.txt", PlanAction::DeleteRemote, {}}};
    rows.push_back(row);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(make_plan(row.c.remote, row.c.local, row.c.bases).files, row.expected);
  }
}

TEST(DecideFolders, EveryRowOfTheTable) {
  const std::string key = "/Zone/d";
  const LocalEntry local_dir{0, 0, true};
  struct Row {
    const char* name;
    bool r, l, b;
    PlanEntries plan;
    std::vector<std::string> FolderLists::*list;  // nullptr: no list
  };
  const PlanEntries upload_below = {{"/Zone/d/x/new.txt", PlanAction::Upload, {}}};
  const PlanEntries conflict_below = {{"/Zone/d/c.txt", PlanAction::Conflict, {}}};
  const PlanEntries move_below = {{"/Zone/d/m.txt", PlanAction::Move, "/Zone/m.txt"}};
  const PlanEntries download_below = {{"/Zone/d/x.txt", PlanAction::Download, {}}};
  const PlanEntries upload_beside = {{"/Zone/dx/new.txt", PlanAction::Upload, {}}};
  const Row rows[] = {
      {"r b: deleted locally", true, false, true, {}, &FolderLists::delete_remote},
      {"r: new on the drive", true, false, false, {}, &FolderLists::create_local},
      {"r l: new on both sides", true, true, false, {}, &FolderLists::to_record},
      {"r l b: agreed", true, true, true, {}, nullptr},
      {"l b with an upload below", false, true, true, upload_below, &FolderLists::create_remote},
      {"l b with a conflict below", false, true, true, conflict_below, &FolderLists::create_remote},
      {"l b with a move below", false, true, true, move_below, &FolderLists::create_remote},
      {"l b with only a download below", false, true, true, download_below,
       &FolderLists::remove_local},
      {"l b with an upload in a sibling sharing the prefix", false, true, true, upload_beside,
       &FolderLists::remove_local},
      {"l: new locally", false, true, false, {}, &FolderLists::create_remote},
      {"b: gone from both sides", false, false, true, {}, &FolderLists::forget},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteMap remote;
    LocalMap local;
    BaseMap bases;
    if (row.r) remote[key] = remote_folder(key);
    if (row.l) local[key] = local_dir;
    if (row.b) bases[key] = folder_base(key);
    const FolderLists lists = decide_folders(remote, local, bases, row.plan);
    FolderLists expected;
    if (row.list != nullptr) (expected.*row.list).push_back(key);
    EXPECT_EQ(lists, expected);
  }
}

// A folder deleted on the drive that now holds a folder made locally (even an empty one) must be
// made again on the drive first: the child's MKCOL would otherwise fail on a missing parent, at
// every pass.
TEST(DecideFolders, FolderDeletedOnTheDriveAboveANewLocalFolderIsMadeAgain) {
  RemoteMap remote;
  LocalMap local;
  BaseMap bases;
  for (const char* key : {"/Z/a", "/Z/a/b", "/Z/a/b/c", "/Z/a/b/c/new", "/Z/ab", "/Z/other"}) {
    local[key] = local_dir();
  }
  // /Z/a, /Z/a/b and /Z/a/b/c were agreed and deleted on the drive; /Z/a/b/c/new is new locally.
  // /Z/ab and /Z/other were agreed and deleted too, with nothing new below them.
  for (const char* key : {"/Z/a", "/Z/a/b", "/Z/a/b/c", "/Z/ab", "/Z/other"}) {
    bases[key] = folder_base(key);
  }
  const FolderLists lists = decide_folders(remote, local, bases, {});
  EXPECT_EQ(lists.create_remote,
            (std::vector<std::string>{"/Z/a", "/Z/a/b", "/Z/a/b/c", "/Z/a/b/c/new"}));
  EXPECT_EQ(lists.remove_local, (std::vector<std::string>{"/Z/ab", "/Z/other"}));
}

TEST(DecideFolders, CreationsParentsFirstRemovalsChildrenFirst) {
  RemoteMap remote;
  LocalMap local;
  BaseMap bases;
  // Keys in key order: /Z/a, /Z/a/b, /Z/a/b/c, /Z/b, /Z/b/c.
  for (const char* key : {"/Z/a/b/c", "/Z/a", "/Z/b/c", "/Z/a/b", "/Z/b"}) {
    remote[key] = remote_folder(key);             // on the drive only: to create locally
    local[std::string(key) + "x"] = local_dir();  // local only: to create there
    bases[std::string(key) + "y"] = folder_base(std::string(key) + "y");
    local[std::string(key) + "y"] = local_dir();  // deleted on the drive
    remote[std::string(key) + "z"] = remote_folder(std::string(key) + "z");
    bases[std::string(key) + "z"] = folder_base(std::string(key) + "z");  // deleted locally
  }
  const FolderLists lists = decide_folders(remote, local, bases, {});
  EXPECT_EQ(lists.create_local,
            (std::vector<std::string>{"/Z/a", "/Z/b", "/Z/a/b", "/Z/b/c", "/Z/a/b/c"}));
  EXPECT_EQ(lists.create_remote,
            (std::vector<std::string>{"/Z/ax", "/Z/bx", "/Z/a/bx", "/Z/b/cx", "/Z/a/b/cx"}));
  EXPECT_EQ(lists.remove_local,
            (std::vector<std::string>{"/Z/a/b/cy", "/Z/a/by", "/Z/b/cy", "/Z/ay", "/Z/by"}));
  EXPECT_EQ(lists.delete_remote,
            (std::vector<std::string>{"/Z/a/b/cz", "/Z/a/bz", "/Z/b/cz", "/Z/az", "/Z/bz"}));
}

// The builder views a path said to last and copies one that does not: the text it was given may
// be reused at once (the bases are read a chunk at a time).
TEST(PlanBuilder, CopiesOnlyThePathsThatDoNotLast) {
  const std::string lasting = "/Z/garde.txt";
  std::string passing = "/Z/passe.txt";
  const RemoteEntry lasting_entry = remote_file(lasting, 1, 1);
  const RemoteEntry passing_entry = remote_file(passing, 1, 1);
  PlanBuilder builder;
  builder.add(lasting, &lasting_entry, nullptr, nullptr, PlanBuilder::PathText::Lasting);
  builder.add(passing, &passing_entry, nullptr, nullptr, PlanBuilder::PathText::Passing);
  passing.assign(passing.size(), '#');
  const Plan plan = std::move(builder).finish();
  const PlanEntries expected = {{"/Z/garde.txt", PlanAction::Download, {}},
                                {"/Z/passe.txt", PlanAction::Download, {}}};
  EXPECT_EQ(plan.files, expected);
  EXPECT_EQ(plan.files[0].path.data(), lasting.data());
}

}  // namespace
}  // namespace ombrix::sync
