// The SQLite RAII layer: connections, statements and the per-connection statement cache.
#include "hl/datastore/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "hl/models/debug_text.h"

#include <unordered_map>

#include "hl/datastore/error.h"

namespace hl::datastore::sqlite {

namespace detail {
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool borrowed = false;
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Entries never move (node-based map), so a borrowed Statement can point at its entry.
struct StatementCache {
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> entries;
  ~StatementCache() {
    for (auto& [sql, entry] : entries) sqlite3_finalize(entry.stmt);
  }
};
}  // namespace detail

namespace {

Error error_of(sqlite3* db, int rc) {
  Error e;
  e.code = rc & 0xff;
  e.extended_code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg describes the connection's last failure; when that is not this one
  // (a code returned without touching the handle), fall back to the code's own text.
  if (msg && db && sqlite3_extended_errcode(db) == rc)
    e.message = msg;
  else
    e.message = sqlite3_errstr(rc);
  return e;
}

}  // namespace

std::string Error::debug_string() const {
  std::string out = fmt::format("SqliteError {{ code: {}, extended_code: {}, message: ", code, extended_code);
  models::append_debug_quoted(out, message);
  out += " }";
  return out;
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), entry_(o.entry_) {
  o.stmt_ = nullptr;
  o.entry_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = o.stmt_;
    entry_ = o.entry_;
    o.stmt_ = nullptr;
    o.entry_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (entry_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    entry_->borrowed = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  entry_ = nullptr;
}

hl::Result<void, Error> Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return hl::err(error_of(sqlite3_db_handle(stmt_), rc));
}

hl::Result<void, Error> Statement::bind(int index, int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}
hl::Result<void, Error> Statement::bind(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}
hl::Result<void, Error> Statement::bind(int index, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
hl::Result<void, Error> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

hl::Result<bool, Error> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error_of(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return hl::err(std::move(e));
}

hl::Result<void, Error> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return hl::err(std::move(r.error()));
    if (!*r) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
bool Statement::column_is_null(int col) const { return column_type(col) == SQLITE_NULL; }
int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Statement::column_text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

// Through the column's value: one call into the statement per column instead of one for its
// type and more for its content (a range read takes these for every row). The value is only
// read here, on the statement's own thread, before the next step.
std::optional<int64_t> Statement::column_int64_strict(int col) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_value_int64(v);
}

std::optional<std::string_view> Statement::column_text_strict(int col) const {
  sqlite3_value* v = sqlite3_column_value(stmt_, col);
  if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* p = sqlite3_value_text(v);
  if (!p) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)));
}

// ---- Connection ----

Connection::Connection() = default;

Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.reset();  // finalizes the idle statements first
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

hl::Result<Connection, Error> Connection::open(const std::string& filename, int flags) {
  // Before SQLite's first use in the process: no memory statistics, which nothing reads and
  // which take one process-wide lock around each of SQLite's allocations, on every connection
  // (the readers of one query run side by side). Refused, harmlessly, when SQLite is already
  // initialised.
  static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
  (void)configured;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return hl::err(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection c;
  c.db_ = db;
  c.cache_ = std::make_unique<detail::StatementCache>();
  return c;
}

Error Connection::last_error(int rc) const { return error_of(db_, rc); }

hl::Result<void, Error> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return hl::err(error_of(db_, rc));
  return {};
}

hl::Result<void, Error> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return hl::err(error_of(db_, rc));
  return {};
}

hl::Result<Statement, Error> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return hl::err(error_of(db_, rc));
  }
  if (!stmt) return hl::err(Error{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
  return Statement(stmt, nullptr);
}

hl::Result<Statement, Error> Connection::prepare_cached(std::string_view sql) {
  auto it = cache_->entries.find(sql);
  if (it != cache_->entries.end()) {
    if (it->second.borrowed) return prepare(sql);
    it->second.borrowed = true;
    return Statement(it->second.stmt, &it->second);
  }
  auto fresh = prepare(sql);
  if (!fresh || cache_->entries.size() >= kStatementCacheCapacity) return fresh;
  auto [pos, inserted] = cache_->entries.emplace(std::string(sql), detail::CachedStatement{fresh->stmt_, true});
  fresh->stmt_ = nullptr;
  return Statement(pos->second.stmt, &pos->second);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::release_cache() { sqlite3_db_release_memory(db_); }

}  // namespace hl::datastore::sqlite
