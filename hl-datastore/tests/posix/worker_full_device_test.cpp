// An export into a file on a full device, which POSIX systems offer as /dev/full.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl/datastore/datastore.h"
#include "hl/datastore/staging_file.h"
#include "worker_fixture.h"

namespace hl::datastore {
namespace {

using test::kSec;
using test::make_bucket;
using test::make_event;

TEST_F(WorkerTest, AnExportWhoseFileCannotBeWrittenAnswersAnError) {
  Datastore ds = open(no_time_rule());
  ASSERT_TRUE(ds.create_bucket(make_bucket("b")).has_value());
  auto full = [] { return StagingFile(::open("/dev/full", O_WRONLY | O_CLOEXEC)); };
  ASSERT_TRUE(full().is_open());
  auto error_of = [](const auto& reply) { return reply ? std::string("no error") : reply.error().text(); };
  auto json_error = [&] { return error_of(ds.export_to_file("b", full())); };
  auto csv_error = [&] { return error_of(ds.export_csv_to_file("b", {}, {}, {}, full())); };

  // Small enough for the buffer: only the worker's flush meets the full device (the CSV
  // writer flushes at its end itself).
  EXPECT_EQ(json_error(), "Failed to flush export: No space left on device");
  EXPECT_EQ(csv_error(), "Failed to write CSV export: No space left on device");

  // Larger than the buffer: the writers meet it themselves, and their error is the reply.
  std::vector<Event> events;
  for (int i = 0; i < 200; ++i) events.push_back(make_event(i * kSec, kSec, {{"title", std::string(100, 'x')}}));
  ASSERT_TRUE(ds.insert_events("b", events).has_value());
  EXPECT_EQ(json_error(), "Failed to write export: No space left on device");
  EXPECT_EQ(csv_error(), "Failed to write CSV export: No space left on device");
  ds.close();
}

}  // namespace
}  // namespace hl::datastore
