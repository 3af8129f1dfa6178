#include "sync/path_table.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ombrix::sync {
namespace {

// Byte order, as std::string compares: " " and "-" come before "/", and "é" after every ASCII
// letter. A table read in another order would pair the wrong items of the listing, the scan and
// the bases.
const std::vector<std::string> kAwkwardPaths = {
    "/Z/a/x", "/Z/B", "/Z/a b", "/Z/é.txt", "/Z/a", "/Z/a-b/c", "/Z/a.txt", "/Z/a/x/y", "/Z/Ä",
};

TEST(PathTable, ReadsInByteOrderAndFindsEveryPath) {
  // Enough items, and one path long enough, to need several blocks of text and one of its own.
  std::vector<std::string> paths = kAwkwardPaths;
  for (int i = 0; i < 5000; ++i)
    paths.push_back("/Z/d" + std::to_string(i % 37) + "/f" + std::to_string(i));
  paths.push_back("/Z/" + std::string(40'000, 'L'));
  PathTable<int> table;
  for (std::size_t i = 0; i < paths.size(); ++i) table.add(paths[i], static_cast<int>(i));
  table.sort();

  std::vector<std::string> expected = paths;
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> read;
  for (const auto& item : table) read.emplace_back(item.path());
  EXPECT_EQ(read, expected);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto* found = table.find(paths[i]);
    ASSERT_NE(found, nullptr) << paths[i].substr(0, 40);
    EXPECT_EQ(found->value, static_cast<int>(i));
  }
  for (const std::string missing : {"", "/Z", "/Z/a/", "/Z/a/x/y/z", "/Z/é"}) {
    EXPECT_EQ(table.find(missing), nullptr) << missing;
  }
}

TEST(PathTable, RepeatedPathsAreDroppedAfterSorting) {
  PathTable<int> table;
  for (const std::string path : {"/Z/b", "/Z/a", "/Z/b", "/Z/c", "/Z/a", "/Z/b"})
    table.add(path, 1);
  table.sort();
  table.drop_repeated_paths();
  std::vector<std::string> read;
  for (const auto& item : table) read.emplace_back(item.path());
  EXPECT_EQ(read, (std::vector<std::string>{"/Z/a", "/Z/b", "/Z/c"}));
}

TEST(RemoteTable, GivesBackEveryValueOfAnEntry) {
  const auto entry = [](std::string path, std::string name, bool is_dir,
                        std::optional<std::uint64_t> size, std::optional<std::int64_t> modified,
                        std::optional<std::string> etag) {
    return webdav::RemoteEntry{std::move(path), std::move(name), is_dir, size,
                               modified,        std::move(etag)};
  };
  const std::vector<webdav::RemoteEntry> entries = {
      entry("/Z/plain.txt", "plain.txt", false, 12, 1700000000, "\"c-5f0c1a2b3c4d5\""),
      entry("/Z/weak.txt", "weak.txt", false, 0, 1700000001, "W/\"0-5f0c1a2b3c4d6\""),
      entry("/Z/no-tag.txt", "no-tag.txt", false, 3, std::nullopt, std::nullopt),
      entry("/Z/empty-tag.txt", "empty-tag.txt", false, std::nullopt, 5, ""),
      entry("/Z/shown", "Nom affiché", false, 7, 9, "\"x\""),
      entry("/Z/dossier", "dossier", true, std::nullopt, 1700000002, "\"d\""),
      entry("/Z/seen.txt", "seen.txt", false, 4, 1700000003, std::nullopt),
  };
  RemoteTable table;
  for (webdav::RemoteEntry e : entries) {
    // When it was listed, for the entries that say it (operator== leaves it out).
    if (e.path == "/Z/seen.txt") e.listed_at = 1700000004;
    table.add(e);
  }
  table.sort();
  ASSERT_EQ(table.size(), entries.size());
  for (const webdav::RemoteEntry& e : entries) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(table.find(e.path), e);
    EXPECT_EQ(table.find(e.path)->listed_at,
              e.path == "/Z/seen.txt" ? std::optional<std::int64_t>(1700000004) : std::nullopt);
    const RemoteTable::Item* item = table.find_item(e.path);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(RemoteTable::etag_of(*item), e.etag);
  }
  EXPECT_EQ(table.find("/Z/missing"), std::nullopt);
}

// The local table keeps no whole seconds: they must come back exactly as the scan takes them
// from the file's metadata, or every file would read as changed.
TEST(LocalRecord, GivesBackWhatTheScanTookFromTheMetadata) {
  struct Case {
    const char* name;
    std::int64_t seconds;
    long nanoseconds;
    bool folder;
  };
  const Case cases[] = {
      {"today", 1'765'800'000, 123'456'789, false},
      {"a whole second", 1'765'800'000, 0, false},
      {"the last nanosecond of a second", 1'765'800'000, 999'999'999, false},
      {"the epoch", 0, 0, false},
      {"before the epoch", -5, 500'000'000, false},
      {"a folder", 1'765'800'000, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat info {};
    info.st_mode = c.folder ? S_IFDIR | 0755 : S_IFREG | 0644;
    info.st_size = 1234;
    info.st_ino = 99;
    info.st_mtim = {static_cast<time_t>(c.seconds), c.nanoseconds};
    info.st_ctim = {static_cast<time_t>(c.seconds + 1), c.nanoseconds};
    const std::optional<LocalEntry> scanned = entry_of(info);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(LocalRecord::of(*scanned).entry(), *scanned);
  }
}

}  // namespace
}  // namespace ombrix::sync
