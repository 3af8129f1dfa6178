#include "state/state_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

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

constexpr const char* kSelectAll =
    "SELECT path, is_dir, remote_size, remote_mtime, local_size, local_mtime,\n"
    "       remote_etag, local_mtime_ns, local_ctime_ns, local_inode FROM entries";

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
constexpr const char* kDeleteBelow = "DELETE FROM entries WHERE path LIKE ?1 ESCAPE '\\'";
constexpr const char* kClear = "DELETE FROM entries";

constexpr int kBusyTimeoutMs = 5000;

// The statements that run more than once, prepared once per connection.
enum Statement {
  kSelectAllStatement,
  kUpsertStatement,
  kDeleteExactStatement,
  kDeleteBelowStatement,
  kStatementCount
};

constexpr std::array<const char*, kStatementCount> kStatementTexts = {kSelectAll, kUpsert,
                                                                      kDeleteExact, kDeleteBelow};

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

  // Runs a statement that returns no rows, binding the path as ?1.
  Status delete_with(Statement which, std::string_view path) {
    auto prepared = statement(which);
    if (!prepared) return prepared.error();
    sqlite3_stmt* stmt = *prepared;
    StatementUse use(stmt);
    if (bind_text(stmt, 1, path) != SQLITE_OK || sqlite3_step(stmt) != SQLITE_DONE) {
      return database_error(db);
    }
    return ok();
  }

  std::filesystem::path file;
  std::mutex mutex;  // guards db and statements
  sqlite3* db = nullptr;
  std::array<sqlite3_stmt*, kStatementCount> statements{};
};

std::string below_pattern(std::string_view path) {
  std::string pattern;
  pattern.reserve(path.size() + 4);
  for (char c : path) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += "/%";
  return pattern;
}

Result<StateDb> StateDb::open(const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
      return AppError::other(
          fmt::format("création de {} : {}", file.parent_path().string(), ec.message()));
    }
  }
  auto impl = std::make_shared<Impl>();
  impl->file = file;
  if (sqlite3_open_v2(file.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    return database_error(impl->db);
  }
  if (sqlite3_busy_timeout(impl->db, kBusyTimeoutMs) != SQLITE_OK) return database_error(impl->db);

  // The pragma answers one row with the mode now in force; it is read, not examined.
  sqlite3_stmt* pragma = nullptr;
  if (sqlite3_prepare_v2(impl->db, "PRAGMA journal_mode = WAL", -1, &pragma, nullptr) !=
      SQLITE_OK) {
    return database_error(impl->db);
  }
  const int step = sqlite3_step(pragma);
  sqlite3_finalize(pragma);
  if (step != SQLITE_ROW && step != SQLITE_DONE) return database_error(impl->db);

  if (sqlite3_exec(impl->db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return database_error(impl->db);
  }
  if (!add_missing_columns(impl->db)) return database_error(impl->db);
  return StateDb(std::move(impl));
}

const std::filesystem::path& StateDb::file() const { return impl_->file; }

Result<std::vector<BaseEntry>> StateDb::load_all() const {
  std::scoped_lock lock(impl_->mutex);
  auto prepared = impl_->statement(kSelectAllStatement);
  if (!prepared) return prepared.error();
  sqlite3_stmt* stmt = *prepared;
  StatementUse use(stmt);
  std::vector<BaseEntry> rows;
  for (;;) {
    const int step = sqlite3_step(stmt);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return database_error(impl_->db);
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
  return rows;
}

Status StateDb::put(const BaseEntry& entry) const {
  std::scoped_lock lock(impl_->mutex);
  auto prepared = impl_->statement(kUpsertStatement);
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
  if (!bound || sqlite3_step(stmt) != SQLITE_DONE) return database_error(impl_->db);
  return ok();
}

Status StateDb::put_folder(std::string_view path) const {
  BaseEntry folder;
  folder.path = std::string(path);
  folder.is_dir = true;
  return put(folder);
}

Status StateDb::forget(std::string_view path) const {
  std::scoped_lock lock(impl_->mutex);
  OMBRIX_TRY(impl_->delete_with(kDeleteExactStatement, path));
  return impl_->delete_with(kDeleteBelowStatement, below_pattern(path));
}

Status StateDb::clear() const {
  std::scoped_lock lock(impl_->mutex);
  if (sqlite3_exec(impl_->db, kClear, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return database_error(impl_->db);
  }
  return ok();
}

}  // namespace ombrix::state
