// A migrated SQLite database with its SqlStore, for tests that drive storage code directly.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "hl/datastore/sqlite.h"
#include "sql_store.h"
#include "test_util.h"

namespace hl::datastore::test {

// Opens (creating) `path`, or a private in-memory database when it is empty, and migrates it.
struct StoreFixture {
  sqlite::Connection conn;
  // Optional because a store exists only once conn has been migrated. A test may also replace it
  // with emplace after migrating the same connection again.
  std::optional<SqlStore> store;

  explicit StoreFixture(const std::filesystem::path& path = {}) {
    conn = open_rw(path.empty() ? std::filesystem::path(":memory:") : path);
    auto migrated = migrate_schema(conn, true);
    EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().debug_string());
    store.emplace(std::move(*migrated));
  }

  // A failed ASSERT returns from this helper alone: the test is marked failed, but its body runs
  // on.
  void add_bucket(const std::string& id) {
    auto r = store->create_bucket(conn, make_bucket(id));
    ASSERT_TRUE(r) << r.error().debug_string();
  }
  int64_t add_event(const std::string& bucket, int64_t start_ns, int64_t duration_ns,
                    models::Json data = models::Json::object()) {
    auto r = store->insert_events(conn, bucket, {make_event(start_ns, duration_ns, std::move(data))});
    EXPECT_TRUE(r) << r.error().debug_string();
    // 0 stands for a failed insert, or for an event that came back without an id.
    return r ? r->front().id.value_or(0) : 0;
  }
  void exec(const std::string& sql) {
    auto r = conn.execute_batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  int64_t query_int(const std::string& sql) { return test::query_int(conn, sql); }
};

// Binary mode keeps newline bytes as they are, so that two reads can be compared byte for byte. A
// file that cannot be opened gives an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace hl::datastore::test
