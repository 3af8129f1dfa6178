#include "state/state_db.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "files/file_io.hpp"
#include "files/private_folder.hpp"

namespace ombrix::state {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS entries (\n"
    "                path          TEXT PRIMARY KEY,\n"
    "                is_dir        INTEGER NOT NULL,\n"
    "                remote_size   INTEGER,\n"
    "                remote_mtime  INTEGER,\n"
    "                local_size    INTEGER,\n"
    "                local_mtime   INTEGER\n"
    "            )";

// Columns added after the first version of the table, each with its type. open() adds those
// that an existing table lacks; ALTER TABLE ... ADD COLUMN leaves them NULL in existing rows.
struct AddedColumn {
  const char* name;
  const char* type;
};
constexpr AddedColumn kAddedColumns[] = {
    {"remote_etag", "TEXT"},
    {"local_mtime_ns", "INTEGER"},
    {"local_ctime_ns", "INTEGER"},
    {"local_inode", "INTEGER"},
};

#define OMBRIX_SELECT_ENTRIES                                                  \
  "SELECT path, is_dir, remote_size, remote_mtime, local_size, local_mtime,\n" \
  "       remote_etag, local_mtime_ns, local_ctime_ns, local_inode FROM entries"
constexpr const char* kSelectAll = OMBRIX_SELECT_ENTRIES;
// The primary key's index gives the rows in path order; BINARY comparison is byte order, the
// order of std::string.
constexpr const char* kSelectAfter =
    OMBRIX_SELECT_ENTRIES " WHERE path > ?1 ORDER BY path LIMIT ?2";
#undef OMBRIX_SELECT_ENTRIES

constexpr const char* kUpsert =
    "INSERT INTO entries (path, is_dir, remote_size, remote_mtime, local_size, local_mtime,\n"
    "                     remote_etag, local_mtime_ns, local_ctime_ns, local_inode)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "             ON CONFLICT(path) DO UPDATE SET\n"
    "                is_dir         = excluded.is_dir,\n"
    "                remote_size    = excluded.remote_size,\n"
    "                remote_mtime   = excluded.remote_mtime,\n"
    "                local_size     = excluded.local_size,\n"
    "                local_mtime    = excluded.local_mtime,\n"
    "                remote_etag    = excluded.remote_etag,\n"
    "                local_mtime_ns = excluded.local_mtime_ns,\n"
    "                local_ctime_ns = excluded.local_ctime_ns,\n"
    "                local_inode    = excluded.local_inode";

constexpr const char* kDeleteExact = "DELETE FROM entries WHERE path = ?1";
// Every path that starts with ?1 (the path and "/"): in binary order they sort from ?1 up to,
// not including, ?2 (the path and "0", the character after "/"). Unlike LIKE, this is exact about
// case.
constexpr const char* kDeleteBelow = "DELETE FROM entries WHERE path >= ?1 AND path < ?2";
constexpr const char* kClear = "DELETE FROM entries; DELETE FROM held_deletions";

constexpr const char* kCreateHeldTable =
    "CREATE TABLE IF NOT EXISTS held_deletions (\n"
    "  side      TEXT NOT NULL,\n"
    "  path      TEXT NOT NULL,\n"
    "  approved  INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (side, path)\n"
    ")";

constexpr int kBusyTimeoutMs = 5000;

// The statements that run more than once, prepared once per connection.
enum Statement {
  kSelectAllStatement,
  kSelectAfterStatement,
  kUpsertStatement,
  kDeleteExactStatement,
  kDeleteBelowStatement,
  kStatementCount
};

constexpr std::array<const char*, kStatementCount> kStatementTexts = {
    kSelectAll, kSelectAfter, kUpsert, kDeleteExact, kDeleteBelow};

// The failures that say the file itself is damaged (rather than, say, locked or unwritable).
bool is_damage(sqlite3* db) {
  if (db == nullptr) return false;
  const int code = sqlite3_errcode(db) & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

AppError database_error(sqlite3* db) {
  return AppError::state(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Resets and unbinds a cached statement when the operation that used it ends, however it ends.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* statement_;
};

std::optional<std::int64_t> column_integer(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(statement, column);
}

// Binds text as ?index. An empty view may carry no pointer, which SQLite would take for NULL.
int bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  return sqlite3_bind_text(statement, index, text.empty() ? "" : text.data(),
                           static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

int bind_integer(sqlite3_stmt* statement, int index, const std::optional<std::int64_t>& value) {
  return value ? sqlite3_bind_int64(statement, index, *value) : sqlite3_bind_null(statement, index);
}

int bind_optional_text(sqlite3_stmt* statement, int index,
                       const std::optional<std::string>& value) {
  return value ? bind_text(statement, index, *value) : sqlite3_bind_null(statement, index);
}

std::optional<std::string> column_text(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Adds the columns of kAddedColumns that the table lacks (a file made by an earlier version).
// The names come from the list above, never from outside.
bool add_missing_columns(sqlite3* db) {
  std::set<std::string> present;
  sqlite3_stmt* info = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(entries)", -1, &info, nullptr) != SQLITE_OK) {
    return false;
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(info)) == SQLITE_ROW) {
    if (const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info, 1))) {
      present.insert(name);
    }
  }
  sqlite3_finalize(info);
  if (step != SQLITE_DONE) return false;
  for (const AddedColumn& column : kAddedColumns) {
    if (present.count(column.name) != 0) continue;
    const std::string alter =
        fmt::format("ALTER TABLE entries ADD COLUMN {} {}", column.name, column.type);
    if (sqlite3_exec(db, alter.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  }
  return true;
}

}  // namespace

struct StateDb::Impl {
  ~Impl() {
    for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
    sqlite3_close_v2(db);
  }

  // The cached statement, prepared on first use. Called with `mutex` held.
  Result<sqlite3_stmt*> statement(Statement which) {
    sqlite3_stmt*& slot = statements[which];
    if (slot == nullptr) {
      if (sqlite3_prepare_v3(db, kStatementTexts[which], -1, SQLITE_PREPARE_PERSISTENT, &slot,
                             nullptr) != SQLITE_OK) {
        slot = nullptr;
        return database_error(db);
      }
    }
    return slot;
  }

  // Runs a statement that returns no rows, binding the texts as ?1, ?2, ...
  Status run_with(Statement which, std::initializer_list<std::string_view> texts) {
    auto prepared = statement(which);
    if (!prepared) return prepared.error();
    sqlite3_stmt* stmt = *prepared;
    StatementUse use(stmt);
    int index = 1;
    for (std::string_view text : texts) {
      if (bind_text(stmt, index++, text) != SQLITE_OK) return database_error(db);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) return database_error(db);
    return ok();
  }

  // The upsert of one row. Called with `mutex` held.
  Status put(const BaseEntry& entry) {
    auto prepared = statement(kUpsertStatement);
    if (!prepared) return prepared.error();
    sqlite3_stmt* stmt = *prepared;
    StatementUse use(stmt);
    const bool bound = bind_text(stmt, 1, entry.path) == SQLITE_OK &&
                       sqlite3_bind_int64(stmt, 2, entry.is_dir ? 1 : 0) == SQLITE_OK &&
                       bind_integer(stmt, 3, entry.remote_size) == SQLITE_OK &&
                       bind_integer(stmt, 4, entry.remote_mtime) == SQLITE_OK &&
                       bind_integer(stmt, 5, entry.local_size) == SQLITE_OK &&
                       bind_integer(stmt, 6, entry.local_mtime) == SQLITE_OK &&
                       bind_optional_text(stmt, 7, entry.remote_etag) == SQLITE_OK &&
                       bind_integer(stmt, 8, entry.local_mtime_ns) == SQLITE_OK &&
                       bind_integer(stmt, 9, entry.local_ctime_ns) == SQLITE_OK &&
                       bind_integer(stmt, 10, entry.local_inode) == SQLITE_OK;
    if (!bound || sqlite3_step(stmt) != SQLITE_DONE) return database_error(db);
    return ok();
  }

  // The row of the path and the rows below it. Called with `mutex` held, inside a transaction.
  Status forget(std::string_view path) {
    const std::string first_below = std::string(path) + "/";
    const std::string past_below = std::string(path) + "0";
    OMBRIX_TRY(run_with(kDeleteExactStatement, {path}));
    return run_with(kDeleteBelowStatement, {first_below, past_below});
  }

  // Runs `body` inside one transaction: committed when it succeeds, rolled back otherwise.
  // Called with `mutex` held.
  template <class F>
  Status in_transaction(F&& body) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return database_error(db);
    }
    Status done = body();
    if (done && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return ok();
    if (done) done = database_error(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return done;
  }

  std::filesystem::path file;
  std::mutex mutex;  // guards db, statements and generation
  sqlite3* db = nullptr;
  std::uint64_t generation = 0;
  std::array<sqlite3_stmt*, kStatementCount> statements{};
};

Result<StateDb> StateDb::open_checked(const std::filesystem::path& file, bool& damaged) {
  damaged = false;
  if (file.has_parent_path()) {
    if (auto made = files::make_private_folder(file.parent_path()); !made) return made.error();
  }
  // The database lists every document path: it is made 0600 before SQLite opens it (SQLite gives
  // new journal files the rights of the database), and files an earlier version left open to
  // others are closed to them.
  if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0)
    ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = file.string() + suffix;
    struct stat info {};
    if (::lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
      (void)::chmod(name.c_str(), info.st_mode & 0600);
  }
  auto impl = std::make_shared<Impl>();
  impl->file = file;
  if (sqlite3_open_v2(file.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    damaged = is_damage(impl->db);
    return database_error(impl->db);
  }
  if (sqlite3_busy_timeout(impl->db, kBusyTimeoutMs) != SQLITE_OK) return database_error(impl->db);

  // The pragma answers one row with the mode now in force; it is read, not examined.
  sqlite3_stmt* pragma = nullptr;
  if (sqlite3_prepare_v2(impl->db, "PRAGMA journal_mode = WAL", -1, &pragma, nullptr) !=
      SQLITE_OK) {
    damaged = is_damage(impl->db);
    return database_error(impl->db);
  }
  const int step = sqlite3_step(pragma);
  sqlite3_finalize(pragma);
  if (step != SQLITE_ROW && step != SQLITE_DONE) {
    damaged = is_damage(impl->db);
    return database_error(impl->db);
  }

  // A committed base must survive a power cut: the pass writes a group's bases only once the
  // group's files are on the disk, and a lost commit would leave rows that no longer describe the
  // files (an update lost this way reads as a change on both sides, hence a conflict copy). In
  // WAL mode, FULL syncs the log once per commit and NORMAL only at checkpoints, which can lose
  // the last commits. With one transaction per group of actions FULL costs one sync per group,
  // so it is kept. (Readers never wait for the writer in WAL mode, and a crash of the process
  // alone loses nothing in either mode.)
  if (sqlite3_exec(impl->db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    damaged = is_damage(impl->db);
    return database_error(impl->db);
  }
  // The pass reads the bases in path order and writes them in groups in path order: a page is
  // rarely wanted again once passed, and a larger page cache than 256 KiB (SQLite's default is
  // 2 MiB) would only be memory the long-running program keeps.
  if (sqlite3_exec(impl->db, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr) != SQLITE_OK) {
    damaged = is_damage(impl->db);
    return database_error(impl->db);
  }

  if (sqlite3_exec(impl->db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(impl->db, kCreateHeldTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    damaged = is_damage(impl->db);
    return database_error(impl->db);
  }
  // A table made by an earlier version gets the columns it lacks, NULL in its rows.
  if (!add_missing_columns(impl->db)) {
    damaged = is_damage(impl->db);
    return database_error(impl->db);
  }
  // Damage that the steps above did not reach (a page of the table), and a table `entries` made
  // by something else, are found before any pass trusts the file.
  std::string check;
  if (sqlite3_exec(
          impl->db, "PRAGMA quick_check(1)",
          [](void* out, int, char** values, char**) {
            if (values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
            return 0;
          },
          &check, nullptr) != SQLITE_OK) {
    damaged = is_damage(impl->db);
    return database_error(impl->db);
  }
  if (check != "ok") {
    damaged = true;
    return AppError::state(check);
  }
  sqlite3_stmt* probe = nullptr;
  if (sqlite3_prepare_v2(impl->db, kSelectAll, -1, &probe, nullptr) != SQLITE_OK) {
    damaged = true;
    return AppError::state(fmt::format("schéma inconnu : {}", sqlite3_errmsg(impl->db)));
  }
  sqlite3_finalize(probe);
  return StateDb(std::move(impl));
}

Result<StateDb> StateDb::open(const std::filesystem::path& file) {
  bool damaged = false;
  return open_checked(file, damaged);
}

Result<StateDb> StateDb::open_or_replace(const std::filesystem::path& file) {
  bool damaged = false;
  Result<StateDb> opened = open_checked(file, damaged);
  if (opened || !damaged) return opened;
  // The failed open has closed its connection already.
  const AppError why = opened.error();

  const std::filesystem::path aside = files::broken_name_for(file);
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    return AppError::state(fmt::format("{} : {} ; mise de côté impossible : {}", file.string(),
                                       why.text(), files::errno_text(errno)));
  }
  // The journal files belong to the damaged file: they go with it.
  for (const char* suffix : {"-wal", "-shm"}) {
    auto journal = file;
    journal += suffix;
    auto journal_aside = aside;
    journal_aside += suffix;
    if (::rename(journal.c_str(), journal_aside.c_str()) != 0 && errno != ENOENT)
      ::unlink(journal.c_str());
  }
  log::warning(log::kState,
               "base d'état {} inutilisable ({}) — mise de côté sous {} ; une nouvelle base est "
               "créée",
               file.string(), why.text(), aside.string());
  return open(file);
}

const std::filesystem::path& StateDb::file() const { return impl_->file; }

namespace {

// Steps a statement over `entries` to its end, appending each row.
Status read_rows(sqlite3* db, sqlite3_stmt* stmt, std::vector<BaseEntry>& rows) {
  for (;;) {
    const int step = sqlite3_step(stmt);
    if (step == SQLITE_DONE) return ok();
    if (step != SQLITE_ROW) return database_error(db);
    BaseEntry row;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (text != nullptr)
      row.path.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    row.is_dir = sqlite3_column_int64(stmt, 1) != 0;
    row.remote_size = column_integer(stmt, 2);
    row.remote_mtime = column_integer(stmt, 3);
    row.local_size = column_integer(stmt, 4);
    row.local_mtime = column_integer(stmt, 5);
    row.remote_etag = column_text(stmt, 6);
    row.local_mtime_ns = column_integer(stmt, 7);
    row.local_ctime_ns = column_integer(stmt, 8);
    row.local_inode = column_integer(stmt, 9);
    rows.push_back(std::move(row));
  }
}

}  // namespace

Result<std::vector<BaseEntry>> StateDb::load_all() const {
  std::scoped_lock lock(impl_->mutex);
  auto prepared = impl_->statement(kSelectAllStatement);
  if (!prepared) return prepared.error();
  StatementUse use(*prepared);
  std::vector<BaseEntry> rows;
  OMBRIX_TRY(read_rows(impl_->db, *prepared, rows));
  return rows;
}

Result<std::vector<BaseEntry>> StateDb::load_after(std::string_view after,
                                                   std::size_t limit) const {
  std::scoped_lock lock(impl_->mutex);
  auto prepared = impl_->statement(kSelectAfterStatement);
  if (!prepared) return prepared.error();
  sqlite3_stmt* stmt = *prepared;
  StatementUse use(stmt);
  if (bind_text(stmt, 1, after) != SQLITE_OK ||
      sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(limit)) != SQLITE_OK) {
    return database_error(impl_->db);
  }
  std::vector<BaseEntry> rows;
  rows.reserve(limit);
  OMBRIX_TRY(read_rows(impl_->db, stmt, rows));
  return rows;
}

Result<bool> StateDb::is_empty() const {
  std::scoped_lock lock(impl_->mutex);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(impl_->db, "SELECT EXISTS (SELECT 1 FROM entries)", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    return database_error(impl_->db);
  }
  const int step = sqlite3_step(stmt);
  const bool any = step == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
  sqlite3_finalize(stmt);
  if (step != SQLITE_ROW) return database_error(impl_->db);
  return !any;
}

Status StateDb::check_generation() const {
  if (pinned_ && *pinned_ != impl_->generation)
    return AppError::state("la base a été effacée pendant la passe");
  return ok();
}

std::uint64_t StateDb::generation() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->generation;
}

StateDb StateDb::pinned() const {
  StateDb copy(impl_);
  copy.pinned_ = generation();
  return copy;
}

Status StateDb::put(const BaseEntry& entry) const {
  std::scoped_lock lock(impl_->mutex);
  OMBRIX_TRY(check_generation());
  return impl_->put(entry);
}

Status StateDb::put_folder(std::string_view path) const {
  BaseEntry folder;
  folder.path = std::string(path);
  folder.is_dir = true;
  return put(folder);
}

Status StateDb::forget(std::string_view path) const {
  std::scoped_lock lock(impl_->mutex);
  OMBRIX_TRY(check_generation());
  return impl_->in_transaction([&]() -> Status { return impl_->forget(path); });
}

Status StateDb::apply(const std::vector<BaseChange>& changes) const {
  if (changes.empty()) return ok();
  std::scoped_lock lock(impl_->mutex);
  OMBRIX_TRY(check_generation());
  return impl_->in_transaction([&]() -> Status {
    for (const BaseChange& change : changes) {
      OMBRIX_TRY(change.kind == BaseChange::Kind::Put ? impl_->put(change.entry)
                                                      : impl_->forget(change.entry.path));
    }
    return ok();
  });
}

Status StateDb::clear() const {
  std::scoped_lock lock(impl_->mutex);
  if (sqlite3_exec(impl_->db, kClear, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return database_error(impl_->db);
  }
  ++impl_->generation;
  return ok();
}

}  // namespace ombrix::state

namespace ombrix::state {
namespace {

// Prepares a statement used rarely (not cached); finalized when the holder goes.
class OneStatement {
 public:
  OneStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~OneStatement() { sqlite3_finalize(statement_); }
  OneStatement(const OneStatement&) = delete;
  OneStatement& operator=(const OneStatement&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Runs a statement with text parameters ?1, ?2, ... that returns no rows.
Status run_once(sqlite3* db, const char* sql, std::initializer_list<std::string_view> texts) {
  OneStatement stmt(db, sql);
  if (stmt.get() == nullptr) return database_error(db);
  int index = 1;
  for (std::string_view text : texts) {
    if (bind_text(stmt.get(), index++, text) != SQLITE_OK) return database_error(db);
  }
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return database_error(db);
  return ok();
}

}  // namespace

std::string_view to_string(HeldSide side) { return side == HeldSide::Local ? "local" : "remote"; }

Result<HeldDeletions> StateDb::held_deletions(HeldSide side) const {
  std::scoped_lock lock(impl_->mutex);
  OneStatement stmt(impl_->db,
                    "SELECT path, approved FROM held_deletions WHERE side = ?1 ORDER BY path");
  if (stmt.get() == nullptr || bind_text(stmt.get(), 1, to_string(side)) != SQLITE_OK) {
    return database_error(impl_->db);
  }
  HeldDeletions held;
  bool all_approved = true;
  for (;;) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return database_error(impl_->db);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    held.paths.emplace_back(text != nullptr ? text : "",
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
    all_approved = all_approved && sqlite3_column_int(stmt.get(), 1) != 0;
  }
  held.approved = !held.paths.empty() && all_approved;
  return held;
}

Status StateDb::hold_deletions(HeldSide side, const std::vector<std::string>& paths) const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->in_transaction([&]() -> Status {
    OMBRIX_TRY(
        run_once(impl_->db, "DELETE FROM held_deletions WHERE side = ?1", {to_string(side)}));
    for (const std::string& path : paths) {
      OMBRIX_TRY(run_once(impl_->db,
                          "INSERT OR IGNORE INTO held_deletions (side, path) VALUES (?1, ?2)",
                          {to_string(side), path}));
    }
    return ok();
  });
}

Status StateDb::approve_held_deletions() const {
  std::scoped_lock lock(impl_->mutex);
  return run_once(impl_->db, "UPDATE held_deletions SET approved = 1", {});
}

Status StateDb::restore_held_deletions() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->in_transaction([&]() -> Status {
    std::vector<std::string> paths;
    {
      OneStatement stmt(impl_->db, "SELECT DISTINCT path FROM held_deletions");
      if (stmt.get() == nullptr) return database_error(impl_->db);
      for (;;) {
        const int step = sqlite3_step(stmt.get());
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) return database_error(impl_->db);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
        paths.emplace_back(text != nullptr ? text : "",
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
      }
    }
    // The folders above go too: a folder still agreed on would be deleted on the side where it
    // is missing, with the files just brought back inside.
    std::set<std::string> forget;
    for (const std::string& path : paths) {
      forget.insert(path);
      for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
           slash = path.rfind('/', slash - 1)) {
        if (!forget.insert(path.substr(0, slash)).second) break;
      }
    }
    for (const std::string& path : forget) {
      OMBRIX_TRY(impl_->run_with(kDeleteExactStatement, {path}));
    }
    return run_once(impl_->db, "DELETE FROM held_deletions", {});
  });
}

}  // namespace ombrix::state
