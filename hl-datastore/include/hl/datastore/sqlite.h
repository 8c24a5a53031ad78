// A small RAII layer over the SQLite C API: connections, statements and a per-connection
// cache of prepared statements.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hl/models/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hl::datastore::sqlite {

// A failed SQLite call: primary and extended result codes and SQLite's message.
struct Error {
  int code = 0;
  int extended_code = 0;
  std::string message;

  // The message alone ("database is locked").
  const std::string& text() const { return message; }
  // SqliteError { code: 5, extended_code: 5, message: "database is locked" }
  std::string debug_string() const;
};

class Connection;
namespace detail {
struct StatementCache;
struct CachedStatement;
}

// A prepared statement. Either owned (finalized on destruction) or borrowed from a
// connection's cache (reset, unbound and handed back on destruction).
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
  hl::Result<void, Error> bind(int index, int64_t value);
  hl::Result<void, Error> bind(int index, double value);
  hl::Result<void, Error> bind(int index, std::string_view text);
  hl::Result<void, Error> bind_null(int index);
  hl::Result<void, Error> bind(int index, std::optional<int64_t> value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  // Binds `values` to ?first, ?first+1, ... in order and stops at the first failure (a value
  // too big, no memory), so that a statement never runs with a parameter left unbound.
  template <class... A>
  hl::Result<void, Error> bind_from(int first, const A&... values) {
    hl::Result<void, Error> r;
    int index = first;
    (void)((r = bind(index++, values), r.has_value()) && ...);
    return r;
  }
  template <class... A>
  hl::Result<void, Error> bind_all(const A&... values) {
    return bind_from(1, values...);
  }

  // True when a row is ready, false when the statement is done.
  hl::Result<bool, Error> step();
  // Steps to completion, ignoring rows.
  hl::Result<void, Error> run();
  // Back to the first row, bindings kept.
  void reset();

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const;
  bool column_is_null(int col) const;
  int64_t column_int64(int col) const;
  // Only for a column whose type is SQLITE_TEXT; valid until the next step or reset.
  std::string_view column_text(int col) const;
  // Reads an integer column strictly: nullopt for NULL or another storage class.
  std::optional<int64_t> column_int64_strict(int col) const;
  // Reads a text column strictly: nullopt for NULL or another storage class.
  std::optional<std::string_view> column_text_strict(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, detail::CachedStatement* entry) : stmt_(stmt), entry_(entry) {}
  hl::Result<void, Error> check(int rc);
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  detail::CachedStatement* entry_ = nullptr;  // non-null for a borrowed cached statement
};

class Connection {
 public:
  Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // `flags` are SQLITE_OPEN_* flags. A failed open closes the half-made handle.
  static hl::Result<Connection, Error> open(const std::string& filename, int flags);

  hl::Result<void, Error> set_busy_timeout(int milliseconds);
  // Runs one or more statements separated by semicolons.
  hl::Result<void, Error> execute_batch(std::string_view sql);
  // A fresh statement, finalized when dropped.
  hl::Result<Statement, Error> prepare(std::string_view sql);
  // A statement from the cache (compiled on first use). While one is borrowed, nested use of
  // the same text gets a fresh statement of its own instead of sharing it.
  hl::Result<Statement, Error> prepare_cached(std::string_view sql);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  // True while a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  // Frees the pages the connection caches (its next statements read them from the file again).
  void release_cache();
  // The connection's current error, for calls that report only a result code.
  Error last_error(int rc) const;

  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  void close();

  sqlite3* db_ = nullptr;
  // On the heap so that borrowed statements keep a stable address when the connection moves.
  // Statements must be dropped before their connection.
  std::unique_ptr<detail::StatementCache> cache_;
};

// Statements kept per connection; beyond that, statements are compiled for each use.
inline constexpr size_t kStatementCacheCapacity = 64;

}  // namespace hl::datastore::sqlite
