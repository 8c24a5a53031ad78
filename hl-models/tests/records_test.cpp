// Records: Event, Bucket, BucketsExport, Query, TimeInterval, BulkDeleteRequest, RecoverySources.
#include <gtest/gtest.h>

#include "hl/models/event.h"

namespace hl::models {
namespace {

TEST(EventTest, MinimalEventRoundTrip) {
  auto ev = Event::deserialize(R"({"timestamp":"2000-01-01T10:00:00+02:00","data":{}})");
  ASSERT_TRUE(ev) << ev.error().text();
  EXPECT_EQ(ev->to_json_text(), R"({"id":null,"timestamp":"2000-01-01T08:00:00Z","duration":0.0,"data":{}})");
}

}  // namespace
}  // namespace hl::models
