// A worker over a database file in a fresh folder, for the tests of the Datastore handle.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "hl/datastore/datastore.h"
#include "test_util.h"
#include "worker.h"

namespace hl::datastore {

class WorkerTest : public ::testing::Test {
 protected:
  Datastore open(WorkerTuning tuning = {}, DatastoreOptions options = {}) {
    return spawn_worker_tuned(DatastoreMethod::file(db), options, std::move(tuning));
  }
  static WorkerTuning no_time_rule() {
    WorkerTuning t;
    t.commit_interval = std::chrono::hours(1);
    return t;
  }
  // Buckets made by a worker of their own, then `sql` (triggers) run on the file beside it.
  void prepare(std::initializer_list<const char*> buckets, const std::string& sql) {
    {
      Datastore ds = open();
      for (const char* b : buckets) ASSERT_TRUE(ds.create_bucket(test::make_bucket(b)).has_value());
      ds.close();
    }
    auto c = test::open_rw(db);
    ASSERT_TRUE(c.execute_batch(sql).has_value()) << sql;
  }
  test::TempDir dir;
  std::filesystem::path db = dir.file("sqlite.db");
};

}  // namespace hl::datastore
