/*
 * Tests StateDb, the SQLite store of one row per synchronized path, and BaseCursor, which reads
 * those rows back in chunks. Each row holds a folder flag, remote and local sizes and times, a
 * tag, nanosecond times and an inode. Most tests open a fresh database through the StateDbTest
 * fixture and check writes with load_all or through RawConnection, a second sqlite3 connection on
 * the same file. Other groups cover opening: folder creation, the WAL journal, the upgrade of an
 * older table and the refusal of damaged files. The rest cover open_or_replace setting damaged
 * files aside, pinned handles after clear, and the modes of the files.
 */
#include "state/state_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "state/base_cursor.hpp"
#include "support/file_modes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ombrix::state {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::read_file;
using ombrix::testing::TempDir;
using ombrix::testing::write_file;

// Builds a plain synced file whose remote and local sides agree, leaving the tag, nanosecond times
// and inode at their defaults; with the defaults, "/Z/a" gets size 10 and mtime 1700000000 on both
// sides.
BaseEntry file_row(std::string path, std::int64_t size = 10, std::int64_t mtime = 1700000000) {
  BaseEntry row;
  row.path = std::move(path);
  row.remote_size = row.local_size = size;
  row.remote_mtime = row.local_mtime = mtime;
  return row;
}

// Sorting makes the comparisons independent of the order load_all returns rows in; a failed load
// is recorded as a test failure and yields an empty list.
std::vector<std::string> paths_of(const StateDb& db) {
  auto rows = db.load_all();
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::string> paths;
  if (rows) {
    for (const auto& row : *rows) paths.push_back(row.path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A second, independent connection to the same file, to look at it as another program would.
class RawConnection {
 public:
  // With SQLite's default open flags a missing file is created, which lets the StateDbOpen tests
  // write a table into a file before StateDb ever opens it.
  explicit RawConnection(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~RawConnection() { sqlite3_close(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The first column of the first row, or "" (and the failure in `error`).
  std::string query(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    // A statement that fails to prepare, that yields no row, or whose first column is NULL leaves
    // value empty; sqlite3_finalize accepts a null statement, so it runs on every path.
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return value;
  }
  bool exec(const char* sql) {
    // Runs every statement in the text with no row callback; true only if all of them succeeded.
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StateDbTest : public ::testing::Test {
 protected:
  // Each test gets its own database file inside its own TempDir; the optional lets the fixture
  // hold a StateDb that only the fallible open can build.
  void SetUp() override {
    auto opened = StateDb::open(dir_ / "state.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
  }

  void put_all(const std::vector<std::string>& paths) {
    // An ASSERT inside a helper returns only from the helper, so a failed put stops the loop while
    // the calling test goes on.
    for (const auto& path : paths) ASSERT_TRUE(db_->put(file_row(path)));
  }

  TempDir dir_;
  std::optional<StateDb> db_;
};

TEST_F(StateDbTest, EmptyTableYieldsNoRows) {
  auto rows = db_->load_all();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

TEST_F(StateDbTest, PutStoresEveryValueAndUpsertsByPath) {
  BaseEntry partial;
  partial.path = "/Zone/b.txt";
  partial.local_size = 5;
  partial.local_mtime = 6;
  // The exact values of a same-second, same-size edit: the drive's tag and the local file's
  // nanosecond times and inode.
  BaseEntry exact = file_row("/Zone/c.txt", 7, 8);
  exact.remote_etag = "W/\"7-5e1a2b3c4d5e6\"";
  exact.local_mtime_ns = 8'123456789;
  exact.local_ctime_ns = 9'000000001;
  exact.local_inode = 4'294'967'299;  // above 32 bits
  ASSERT_TRUE(db_->put(file_row("/Zone/a.txt", 1, 2)));
  ASSERT_TRUE(db_->put(partial));
  ASSERT_TRUE(db_->put(exact));
  ASSERT_TRUE(db_->put_folder("/Zone/dossier"));
  // Putting "/Z/a.txt" a second time replaces its row instead of adding one: the expected list
  // holds that path once, with the later size 300 and mtime 400.
  ASSERT_TRUE(db_->put(file_row("/Zone/a.txt", 300, 400)));

  auto rows = db_->load_all();
  ASSERT_TRUE(rows) << rows.error().message();
  std::sort(rows->begin(), rows->end(),
            [](const BaseEntry& a, const BaseEntry& b) { return a.path < b.path; });
  // The folder row holds only its path and the folder flag; every optional field stays empty.
  const std::vector<BaseEntry> expected = {
      file_row("/Zone/a.txt", 300, 400),
      partial,
      exact,
      BaseEntry{"/Zone/dossier", true, {}, {}, {}, {}, {}, {}, {}, {}},
  };
  EXPECT_EQ(*rows, expected);

  // A file turned into a folder under the same path loses its sizes and times.
  ASSERT_TRUE(db_->put_folder("/Zone/a.txt"));
  // A count of 4 shows put_folder replaced the file row under the same path, and "1/null/null"
  // shows its remote size and local time were set to NULL rather than kept.
  RawConnection raw(dir_ / "state.db");
  EXPECT_EQ(raw.query("SELECT count(*) FROM entries"), "4");
  EXPECT_EQ(raw.query("SELECT is_dir || '/' || ifnull(remote_size, 'null') || '/' || "
                      "ifnull(local_mtime, 'null') FROM entries WHERE path = '/Zone/a.txt'"),
            "1/null/null");
}

TEST_F(StateDbTest, ForgetRemovesThePathAndWhatIsBelowIt) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    const char* forget;
    std::vector<std::string> kept;
  };
  // Each case forgets one path and lists, sorted, the rows that must remain. Only the path itself
  // and rows starting with it plus '/' go, compared byte for byte. So '_' and '%' never act as
  // wildcards, a backslash never escapes, other letter cases stay, and neighbours such as "a.txt"
  // or "a0", which sort next to "a/", stay.
  const Case cases[] = {
      {"underscore is not a wildcard",
       {"/Zone/a_b", "/Zone/a_b/x", "/Zone/a_b/x/y", "/Zone/aXb/x", "/Zone/a_bc", "/Zone/a_b.txt"},
       "/Zone/a_b",
       {"/Zone/aXb/x", "/Zone/a_b.txt", "/Zone/a_bc"}},
      {"percent is not a wildcard",
       {"/Zone/100%", "/Zone/100%/r", "/Zone/100abc/r", "/Zone/100/r"},
       "/Zone/100%",
       {"/Zone/100/r", "/Zone/100abc/r"}},
      {"backslash is a plain character",
       {"/Zone/a\\b", "/Zone/a\\b/c", "/Zone/ab/c", "/Zone/a\\\\b/c"},
       "/Zone/a\\b",
       {"/Zone/a\\\\b/c", "/Zone/ab/c"}},
      {"case counts, below the path as for the path itself",
       {"/Zone/Docs", "/Zone/docs", "/Zone/docs/x", "/Zone/DOCS/y", "/Zone/Docs/z"},
       "/Zone/Docs",
       {"/Zone/DOCS/y", "/Zone/docs", "/Zone/docs/x"}},
      {"names that sort right after the slash stay",
       {"/Zone/a", "/Zone/a/b", "/Zone/a0", "/Zone/a.txt", "/Zone/a/\xc3\xa9"},
       "/Zone/a",
       {"/Zone/a.txt", "/Zone/a0"}},
      {"a file without rows below",
       {"/Zone/f.txt", "/Zone/f.txt.bak", "/Zone/g"},
       "/Zone/f.txt",
       {"/Zone/f.txt.bak", "/Zone/g"}},
      {"unknown path changes nothing",
       {"/Zone/a", "/Zone/a/b"},
       "/Zone/z",
       {"/Zone/a", "/Zone/a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // clear between cases keeps the rows of one case out of the next.
    ASSERT_TRUE(db_->clear());
    put_all(c.rows);
    ASSERT_TRUE(db_->forget(c.forget));
    EXPECT_EQ(paths_of(*db_), c.kept);
  }
}

TEST_F(StateDbTest, ForgetIsOneTransaction) {
  put_all({"/Z/a", "/Z/a/b", "/Z/a/c"});
  // Another program's trigger refuses the deletion of one row below the path.
  RawConnection raw(dir_ / "state.db");
  // The trigger aborts the deletion of "/Z/a/c" alone; if forget did not run as one transaction,
  // "/Z/a" and "/Z/a/b" could already be gone when it fails.
  ASSERT_TRUE(
      raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON entries WHEN old.path = '/Z/a/c' "
               "BEGIN SELECT RAISE(ABORT, 'refus'); END"));
  const Status forgotten = db_->forget("/Z/a");
  ASSERT_FALSE(forgotten);
  // The message raised by the trigger comes back unchanged, as a state error.
  EXPECT_EQ(forgotten.error(), AppError::state("refus"));
  EXPECT_EQ(paths_of(*db_), (std::vector<std::string>{"/Z/a", "/Z/a/b", "/Z/a/c"}));

  ASSERT_TRUE(raw.exec("DROP TRIGGER refuse"));
  // A second forget succeeding shows the failed one was rolled back rather than left as an open
  // transaction.
  ASSERT_TRUE(db_->forget("/Z/a")) << "the connection is usable again";
  EXPECT_TRUE(paths_of(*db_).empty());
}

TEST_F(StateDbTest, HeldDeletionsAreKeptPerSideUntilRestoredOrCleared) {
  put_all({"/Z/a.txt", "/Z/Docs/b.txt", "/Z/Docs/Sous/c.txt", "/Z/Docs/d.txt", "/Z/e.txt"});
  ASSERT_TRUE(db_->put_folder("/Z/Docs"));
  ASSERT_TRUE(db_->put_folder("/Z/Docs/Sous"));
  ASSERT_TRUE(db_->hold_deletions(HeldSide::Remote, {"/Z/a.txt", "/Z/Docs/Sous/c.txt"}));
  ASSERT_TRUE(db_->hold_deletions(HeldSide::Local, {"/Z/e.txt"}));
  // Held paths come back in byte order, and the flag stays false until approve_held_deletions is
  // called.
  EXPECT_EQ(*db_->held_deletions(HeldSide::Remote),
            (HeldDeletions{{"/Z/Docs/Sous/c.txt", "/Z/a.txt"}, false}));

  // Another process sees them, and the confirmation.
  ASSERT_TRUE(db_->approve_held_deletions());
  {
    auto other = StateDb::open(dir_ / "state.db");
    ASSERT_TRUE(other);
    // A separate StateDb on the same file reads the local set with its approval flag set, so the
    // held sets and their confirmation live in the database file, not in the handle.
    EXPECT_EQ(*other->held_deletions(HeldSide::Local), (HeldDeletions{{"/Z/e.txt"}, true}));
  }
  // A new set replaces the old one, unconfirmed.
  ASSERT_TRUE(db_->hold_deletions(HeldSide::Local, {"/Z/e.txt", "/Z/Docs/d.txt"}));
  EXPECT_EQ(*db_->held_deletions(HeldSide::Local),
            (HeldDeletions{{"/Z/Docs/d.txt", "/Z/e.txt"}, false}));

  // Restoring forgets the held files and the folders above them, nothing else.
  ASSERT_TRUE(db_->restore_held_deletions());
  // Of five files and two folders, only "/Z/Docs/b.txt" stays. a.txt, Sous/c.txt, e.txt and
  // Docs/d.txt were held, so "/Z/Docs/Sous" and "/Z/Docs" above them go too. b.txt itself was
  // never held and is kept.
  EXPECT_EQ(paths_of(*db_), (std::vector<std::string>{"/Z/Docs/b.txt"}));
  EXPECT_TRUE(db_->held_deletions(HeldSide::Remote)->paths.empty());
  EXPECT_TRUE(db_->held_deletions(HeldSide::Local)->paths.empty());

  ASSERT_TRUE(db_->hold_deletions(HeldSide::Remote, {"/Z/x"}));
  ASSERT_TRUE(db_->clear());
  // The remote set was just filled with "/Z/x", so an empty set afterwards comes from clear alone.
  EXPECT_TRUE(db_->held_deletions(HeldSide::Remote)->paths.empty()) << "clear forgets them too";
}

TEST_F(StateDbTest, IsEmptyTellsAFirstPass) {
  // A fresh database counts as empty, and one row is enough to make it not empty.
  Result<bool> empty = db_->is_empty();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(*empty);
  put_all({"/Z/a"});
  empty = db_->is_empty();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(*empty);
}

TEST_F(StateDbTest, ClearEmptiesTheTable) {
  put_all({"/Z/a", "/Z/b", "/Z/c/d"});
  ASSERT_TRUE(db_->clear());
  EXPECT_TRUE(paths_of(*db_).empty());
}

TEST_F(StateDbTest, APinnedHandleWritesNothingOnceTheDatabaseIsCleared) {
  const StateDb pinned = db_->pinned();
  // A pinned handle compares equal to the handle it was taken from.
  EXPECT_EQ(pinned, *db_);
  ASSERT_TRUE(pinned.put(file_row("/Z/avant")));
  ASSERT_TRUE(pinned.put_folder("/Z/dossier"));
  ASSERT_TRUE(pinned.forget("/Z/dossier"));
  // Before the clear, the pinned handle writes like any other; the test expects clear to raise
  // generation by exactly one, and the pinned handle made earlier refuses every write after it.
  const std::uint64_t before = db_->generation();
  ASSERT_TRUE(db_->clear());
  EXPECT_EQ(db_->generation(), before + 1);

  // Every write of the pinned handle is refused and changes nothing...
  const AppError cleared = AppError::state("la base a été effacée pendant la passe");
  EXPECT_EQ(pinned.put(file_row("/Z/apres")).error(), cleared);
  EXPECT_EQ(pinned.put_folder("/Z/dossier").error(), cleared);
  // A row written through the unpinned handle gives the pinned forget something to delete; the
  // check below shows it was left in place.
  ASSERT_TRUE(db_->put(file_row("/Z/nouveau")));
  EXPECT_EQ(pinned.forget("/Z/nouveau").error(), cleared);
  EXPECT_EQ(paths_of(*db_), std::vector<std::string>{"/Z/nouveau"});
  // ...while the unpinned handle and a handle pinned afterwards write as before.
  ASSERT_TRUE(db_->pinned().put(file_row("/Z/encore")));
  EXPECT_EQ(paths_of(*db_), (std::vector<std::string>{"/Z/encore", "/Z/nouveau"}));
}

TEST_F(StateDbTest, CopiesShareOneConnection) {
  StateDb other = *db_;
  EXPECT_EQ(other, *db_);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of the handle. Four threads writing 50 distinct paths each
    // must leave 200 rows, read through yet another copy, so no copy loses a write.
    writers.emplace_back([handle = *db_, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(handle.put(file_row("/Z/" + std::to_string(t) + "/" + std::to_string(i))));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(paths_of(other).size(), 200u);
}

TEST(StateDbOpen, CreatesMissingFoldersAndUsesWal) {
  TempDir dir;
  // Two missing folder levels must be created before the file can be.
  const auto file = dir / "a/b/state-0123456789abcdef.db";
  auto db = StateDb::open(file);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->file(), file);
  EXPECT_TRUE(fs::is_regular_file(file));

  RawConnection raw(file);
  // The second connection reads "wal", so WAL mode is recorded in the file itself, not only set on
  // StateDb's connection.
  EXPECT_EQ(raw.query("PRAGMA journal_mode"), "wal");
  // The stored CREATE text must match character for character, line breaks and indentation
  // included, so any change in how the table is created or extended changes this string.
  EXPECT_EQ(raw.query("SELECT sql FROM sqlite_master WHERE name = 'entries'"),
            "CREATE TABLE entries (\n"
            "                path          TEXT PRIMARY KEY,\n"
            "                is_dir        INTEGER NOT NULL,\n"
            "                remote_size   INTEGER,\n"
            "                remote_mtime  INTEGER,\n"
            "                local_size    INTEGER,\n"
            "                local_mtime   INTEGER\n"
            "            , remote_etag TEXT, local_mtime_ns INTEGER, local_ctime_ns INTEGER, "
            "local_inode INTEGER)");
}

TEST(StateDbOpen, ReopeningKeepsTheRows) {
  TempDir dir;
  const auto file = dir / "state.db";
  {
    auto db = StateDb::open(file);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->put(file_row("/Z/kept", 7, 8)));
    // The folder row is the second of the two rows expected after reopening.
    ASSERT_TRUE(db->put_folder("/Z"));
  }
  auto db = StateDb::open(file);
  ASSERT_TRUE(db) << db.error().message();
  auto rows = db->load_all();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_NE(std::find(rows->begin(), rows->end(), file_row("/Z/kept", 7, 8)), rows->end());
}

// A database written by the previous version of the table: its rows are kept, the new columns
// are added and NULL in them, and the values they hold afterwards survive a reopening.
TEST(StateDbOpen, TableOfAnEarlierVersionGainsTheNewColumns) {
  TempDir dir;
  const auto file = dir / "state-ancien.db";
  {
    // The raw connection creates the file with the six original columns and two rows, a file and a
    // folder, before StateDb ever opens it.
    RawConnection raw(file);
    ASSERT_TRUE(
        raw.exec("CREATE TABLE entries (\n"
                 "                path          TEXT PRIMARY KEY,\n"
                 "                is_dir        INTEGER NOT NULL,\n"
                 "                remote_size   INTEGER,\n"
                 "                remote_mtime  INTEGER,\n"
                 "                local_size    INTEGER,\n"
                 "                local_mtime   INTEGER\n"
                 "            )"));
    ASSERT_TRUE(
        raw.exec("INSERT INTO entries VALUES ('/Z/a.txt', 0, 10, 1700000000, 10, "
                 "1700000001), ('/Z/Docs', 1, NULL, NULL, NULL, NULL)"));
  }
  // Round 0 expects the old rows with empty new fields, then writes the four new values. Round 1
  // reopens and expects those values back, so the upgrade neither adds the columns twice nor
  // resets them.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto db = StateDb::open(file);
    ASSERT_TRUE(db) << db.error().message();
    auto rows = db->load_all();
    ASSERT_TRUE(rows) << rows.error().message();
    std::sort(rows->begin(), rows->end(),
              [](const BaseEntry& a, const BaseEntry& b) { return a.path < b.path; });
    BaseEntry old_file;
    old_file.path = "/Z/a.txt";
    old_file.remote_size = old_file.local_size = 10;
    old_file.remote_mtime = 1700000000;
    old_file.local_mtime = 1700000001;
    if (round == 1) {
      old_file.remote_etag = "\"a-1\"";
      old_file.local_mtime_ns = 1700000001'500000000;
      old_file.local_ctime_ns = 1700000002'000000007;
      old_file.local_inode = 77;
    }
    BaseEntry folder;
    folder.path = "/Z/Docs";
    folder.is_dir = true;
    EXPECT_EQ(*rows, (std::vector<BaseEntry>{folder, old_file}));
    if (round == 0) {
      old_file.remote_etag = "\"a-1\"";
      old_file.local_mtime_ns = 1700000001'500000000;
      old_file.local_ctime_ns = 1700000002'000000007;
      old_file.local_inode = 77;
      ASSERT_TRUE(db->put(old_file));
    }
  }
  RawConnection raw(file);
  // Ten columns after two openings: six original ones plus four, none duplicated.
  EXPECT_EQ(raw.query("SELECT count(*) FROM pragma_table_info('entries')"), "10");
}

TEST(StateDbOpen, FolderThatCannotBeCreated) {
  TempDir dir;
  write_file(dir / "plain", "x");
  auto db = StateDb::open(dir / "plain/sub/state.db");
  ASSERT_FALSE(db);
  const std::string folder = (dir / "plain/sub").string();
  // The error names ENOTDIR, the make-folder operation and "plain/sub", whose parent is a regular
  // file, in both of its path arguments.
  EXPECT_EQ(db.error(), AppError::local(ENOTDIR, LocalOp::MakeFolder, folder, folder));
}

TEST(StateDbOpen, FileThatIsNotADatabase) {
  TempDir dir;
  const auto file = dir / "state.db";
  // 4096 bytes of 'x' carry no SQLite header; open must report the library's message in both the
  // error and its detail, and leave the bytes as they were.
  const std::string junk(4096, 'x');
  write_file(file, junk);
  auto db = StateDb::open(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), AppError::state("file is not a database"));
  EXPECT_EQ(db.error().detail(), "file is not a database");
  EXPECT_EQ(read_file(file), junk);
}

// The files kept aside beside `file` ("state.db.broken-..."), without their journals.
std::vector<fs::path> kept_aside(const fs::path& file) {
  std::vector<fs::path> found;
  // The directory is listed in no particular order; callers use only the count or the single entry
  // found.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(file.filename().string() + ".broken-") && !name.ends_with("-wal") &&
        !name.ends_with("-shm"))
      found.push_back(entry.path());
  }
  return found;
}

TEST(StateDbOpenOrReplace, DamagedFilesAreKeptAsideAndANewDatabaseIsMade) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* reason;
  } cases[] = {
      {"not a database", [](const fs::path& file) { write_file(file, std::string(4096, 'x')); },
       "file is not a database"},
      {"a damaged page",
       [](const fs::path& file) {
         {
           auto db = StateDb::open(file);
           ASSERT_TRUE(db);
           // 500 rows with long names spread the database over many pages; the size check below
           // requires more than 16384 bytes.
           for (int i = 0; i < 500; ++i)
             ASSERT_TRUE(db->put(file_row("/Z/un-nom-assez-long-" + std::to_string(i))));
         }
         std::string bytes = read_file(file);
         ASSERT_GT(bytes.size(), 4u * 4096u);
         // Bytes 8192 to 12288 are overwritten with one repeated value, damaging a page past the
         // header; the empty reason that follows matches any message, since find of "" returns 0.
         std::fill(bytes.begin() + 2 * 4096, bytes.begin() + 3 * 4096, '\xA5');
         write_file(file, bytes);
       },
       ""},
      {"a table of another program",
       [](const fs::path& file) {
         RawConnection raw(file);
         // A table named entries but with columns StateDb does not know.
         ASSERT_TRUE(raw.exec("CREATE TABLE entries (name TEXT, value BLOB)"));
       },
       "schéma inconnu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "state.db";
    c.damage(file);
    // open alone refuses the file...
    auto refused = StateDb::open(file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::State);
    EXPECT_NE(refused.error().text().find(c.reason), std::string::npos) << refused.error().text();
    const std::string before = read_file(file);
    // ...open_or_replace keeps it aside and starts afresh.
    testing::LogCapture logs;
    // open_or_replace renames the damaged file aside, logs it and starts a new empty database that
    // accepts writes.
    auto opened = StateDb::open_or_replace(file);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(paths_of(*opened).empty());
    ASSERT_TRUE(opened->put(file_row("/Z/nouveau")));
    const auto kept = kept_aside(file);
    ASSERT_EQ(kept.size(), 1u);
    // The copy set aside holds exactly the bytes the damaged file had before open_or_replace ran.
    EXPECT_EQ(read_file(kept[0]), before);
    // Exactly one warning names the copy, and it also names the original file.
    const auto warnings = logs.matching("mise de côté sous " + kept[0].string());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("base d'état " + file.string()), std::string::npos)
        << warnings[0].message;
  }
}

TEST(StateDbOpenOrReplace, OtherFailuresAreReturnedAndNothingIsRenamed) {
  TempDir dir;
  write_file(dir / "blocker", "x");
  // "blocker" is a regular file, so the folder cannot be made; that failure does not come from a
  // damaged database, so open_or_replace returns it.
  auto db = StateDb::open_or_replace(dir / "blocker" / "state.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(read_file(dir / "blocker"), "x");
  // The temporary folder still holds only "blocker": nothing was renamed or created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A sound file is opened as it is.
  {
    auto first = StateDb::open(dir / "sound.db");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->put(file_row("/Z/garde")));
  }
  auto sound = StateDb::open_or_replace(dir / "sound.db");
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_EQ(paths_of(*sound), std::vector<std::string>{"/Z/garde"});
  // A sound file gets no copy set aside.
  EXPECT_TRUE(kept_aside(dir / "sound.db").empty());
}

TEST_F(StateDbTest, OperationsReportSqliteFailures) {
  ASSERT_TRUE(db_->put(file_row("/Z/a")));  // caches the statements first
  ASSERT_TRUE(db_->load_all());
  RawConnection raw(dir_ / "state.db");
  ASSERT_TRUE(raw.exec("DROP TABLE entries"));

  // After the table is dropped, reads and writes alike return SQLite's message as a state error,
  // even for statements prepared earlier.
  const AppError missing = AppError::state("no such table: entries");
  auto rows = db_->load_all();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), missing);
  EXPECT_EQ(db_->put(file_row("/Z/b")).error(), missing);
  EXPECT_EQ(db_->forget("/Z/a").error(), missing);
  EXPECT_EQ(db_->clear().error(), missing);

  // The connection stays usable once the table is back.
  ASSERT_TRUE(
      raw.exec("CREATE TABLE entries (path TEXT PRIMARY KEY, is_dir INTEGER NOT NULL, "
               "remote_size INTEGER, remote_mtime INTEGER, local_size INTEGER, "
               "local_mtime INTEGER, remote_etag TEXT, local_mtime_ns INTEGER, "
               "local_ctime_ns INTEGER, local_inode INTEGER)"));
  // A put into the recreated table succeeds, so the failures above left the handle in working
  // order.
  ASSERT_TRUE(db_->put(file_row("/Z/c")));
  EXPECT_EQ(paths_of(*db_), std::vector<std::string>{"/Z/c"});
}

TEST_F(StateDbTest, ValuesAreBoundNotSpliced) {
  // A path holding a quote, a statement separator and a comment marker.
  const std::string hostile = "/Z/'); DROP TABLE entries; --";
  ASSERT_TRUE(db_->put(file_row(hostile)));
  ASSERT_TRUE(db_->put(file_row("/Z/other")));
  // The path comes back as stored and the table still exists, since the other row is listed beside
  // it.
  EXPECT_EQ(paths_of(*db_), (std::vector<std::string>{hostile, "/Z/other"}));
  ASSERT_TRUE(db_->forget(hostile));
  EXPECT_EQ(paths_of(*db_), std::vector<std::string>{"/Z/other"});
}

// The pass reads the bases beside a sorted listing and scan: the cursor must give every row once,
// in the order std::string sorts paths, across chunk ends (one row a chunk, a few, all at once).
TEST_F(StateDbTest, CursorGivesEveryRowOnceInByteOrderWhateverTheChunk) {
  // Paths mix case, a space, '-', '.', '/' and UTF-8 letters. In byte order "/Z/B" sorts before
  // "/Z/a", and "/Z/a b", "/Z/a-b" and "/Z/a.c" sort before "/Z/a/x", because ' ', '-' and '.' are
  // below '/'. The multibyte letters come after every ASCII name.
  const std::vector<std::string> paths = {"/Z/a/x", "/Z/B",   "/Z/a b",   "/Z/é.txt", "/Z/a",
                                          "/Z/a-b", "/Z/a.c", "/Z/a/x/y", "/Z/Ä"};
  put_all(paths);
  ASSERT_TRUE(db_->put_folder("/Z/dossier"));
  std::vector<std::string> expected = paths;
  expected.push_back("/Z/dossier");
  std::sort(expected.begin(), expected.end());
  // Chunks of 1, 2 and 3 split the ten rows at different places; 9, 10 and 11 fall just under, on
  // and past the row count; 4096 reads everything at once.
  for (const std::size_t chunk : {1u, 2u, 3u, 9u, 10u, 11u, 4096u}) {
    SCOPED_TRACE(chunk);
    std::vector<std::string> read;
    for (BaseCursor cursor(*db_, chunk); !cursor.done(); cursor.next()) {
      read.push_back(cursor.current().path);
      // Only the folder row carries the folder flag.
      EXPECT_EQ(cursor.current().is_dir, cursor.current().path == "/Z/dossier");
    }
    EXPECT_EQ(read, expected);
  }
  ASSERT_TRUE(db_->clear());
  // A cursor over an empty table is done at once and reports no error.
  BaseCursor empty(*db_);
  EXPECT_TRUE(empty.done());
  EXPECT_FALSE(empty.error());
}

TEST_F(StateDbTest, CursorThatCannotReadSaysSo) {
  put_all({"/Z/a", "/Z/b", "/Z/c"});
  RawConnection raw(dir_ / "state.db");
  // With chunks of 2, the first next moves from "/Z/a" to "/Z/b" inside the loaded chunk; only the
  // second next must read a new chunk, after the table is gone.
  BaseCursor cursor(*db_, 2);
  ASSERT_FALSE(cursor.done());
  cursor.next();
  // The next chunk meets a table that is gone: the reading ends early, and says why.
  ASSERT_TRUE(raw.exec("DROP TABLE entries"));
  cursor.next();
  EXPECT_TRUE(cursor.done());
  ASSERT_TRUE(cursor.error());
  EXPECT_EQ(cursor.error()->kind(), ErrorKind::State);
}

TEST(StateDbFiles, AreReadableByTheOwnerAloneWhateverTheUmask) {
  // With a umask of 022, new files would be 0644 and new folders 0755, so the modes checked below
  // come from StateDb itself.
  const ombrix::testing::ScopedUmask umask(022);
  TempDir dir;
  const fs::path file = dir / "config" / "com.ombrix.desktop" / "state.db";
  {
    auto db = StateDb::open(file);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->put(file_row("/Z/a.txt")));
    // The journal exists while the database is open.
    EXPECT_EQ(ombrix::testing::mode_of(file.string() + "-wal"), 0600);
  }
  // Only the folder that holds the file is checked for 0700.
  EXPECT_EQ(ombrix::testing::mode_of(file.parent_path()), 0700);
  EXPECT_EQ(ombrix::testing::mode_of(file), 0600);

  // Files an earlier version left open to others are closed to them at the next opening.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(file.parent_path().c_str(), 0755), 0);
  // Opening the file again is enough to narrow both modes back.
  ASSERT_TRUE(StateDb::open(file));
  EXPECT_EQ(ombrix::testing::mode_of(file.parent_path()), 0700);
  EXPECT_EQ(ombrix::testing::mode_of(file), 0600);
}

}  // namespace
}  // namespace ombrix::state
