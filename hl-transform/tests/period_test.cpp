#include <gtest/gtest.h>

#include "event_fixture.h"
#include "hl/transform/period_union.h"
#include "hl/transform/union_no_overlap.h"

namespace hl::transform {
namespace {

using namespace test_events;
using models::Json;

const Json kA = Json::object({{"app", "a"}});
const Json kB = Json::object({{"app", "b"}});

// Two input lists and the spans and ids of the result.
struct TwoListCase {
  const char* name;
  std::vector<models::Event> a, b;
  std::vector<Span> expected;
  std::vector<std::optional<int64_t>> expected_ids;
};

TEST(PeriodUnion, UnitesOverlappingAndTouchingSpans) {
  const TwoListCase cases[] = {
      {"both empty", {}, {}, {}, {}},
      {"single event", {evs(5, 3, kA, 1)}, {}, {span_s(5, 3)}, {1}},
      {"touching spans unite", {evs(0, 10, kA, 1)}, {evs(10, 10, kB, 2)}, {span_s(0, 20)}, {1}},
      {"a one-ns gap keeps them apart", {evs(0, 10, kA, 1)}, {ev(10 * kSec + 1, kSec, kB, 2)},
       {span_s(0, 10), {10 * kSec + 1, kSec}}, {1, 2}},
      {"nested: the outer span, with its id", {evs(2, 3, kA, 1)}, {evs(0, 10, kB, 2)}, {span_s(0, 10)}, {2}},
      {"equal timestamps: the first list's id", {evs(0, 3, kA, 1)}, {evs(0, 10, kB, 2)}, {span_s(0, 10)}, {1}},
      {"unsorted input", {evs(50, 5, kA, 1), evs(0, 5, kA, 2)}, {evs(3, 5, kB, 3)}, {span_s(0, 8), span_s(50, 5)},
       {2, 1}},
  };
  for (const TwoListCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = c.a;
    auto out = period_union(c.a, c.b);
    EXPECT_EQ(spans(out), c.expected);
    EXPECT_EQ(ids(out), c.expected_ids);
    for (const auto& e : out) EXPECT_TRUE(models::json_equal(e.data, Json::object()));
    // The inputs stay with the caller, untouched.
    ASSERT_EQ(c.a.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(c.a[i].eq(a[i]));
  }
}

TEST(FilterPeriodIntersect, CutsEventsToPeriods) {
  struct Case {
    const char* name;
    std::vector<models::Event> events, periods;
    std::vector<Span> expected;
  };
  const Case cases[] = {
      {"no periods", {evs(0, 10, kA, 1)}, {}, {}},
      {"no events", {}, {evs(0, 10)}, {}},
      {"two periods inside one event", {evs(0, 100, kA, 1)}, {evs(10, 10), evs(50, 10)},
       {span_s(10, 10), span_s(50, 10)}},
      {"event ends where the period begins", {evs(0, 10, kA, 1)}, {evs(10, 10)}, {}},
      {"period ends where the event begins", {evs(10, 10, kA, 1)}, {evs(0, 10)}, {}},
      {"zero-length period inside an event", {evs(0, 10, kA, 1)}, {evs(5, 0)}, {span_s(5, 0)}},
      {"zero-length event inside a period", {evs(5, 0, kA, 1)}, {evs(0, 10)}, {span_s(5, 0)}},
      {"partial overlaps on both sides", {evs(0, 10, kA, 1), evs(20, 10, kA, 1)}, {evs(5, 20)},
       {span_s(5, 5), span_s(20, 5)}},
      {"the sweep never moves back", {evs(0, 100, kA, 1), evs(10, 10, kA, 1)}, {evs(5, 10), evs(50, 10)},
       {span_s(5, 10), span_s(50, 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = filter_period_intersect(c.events, c.periods);
    EXPECT_EQ(spans(out), c.expected);
    for (const auto& e : out) {
      EXPECT_EQ(e.id, 1);
      EXPECT_TRUE(models::json_equal(e.data, kA));
    }
  }
}

TEST(UnionNoOverlap, FirstListWins) {
  const std::nullopt_t none = std::nullopt;
  const TwoListCase cases[] = {
      {"B around A is split in three", {evs(10, 10, kA, 1)}, {evs(0, 30, kB, 2)},
       {span_s(0, 10), span_s(10, 10), span_s(20, 10)}, {none, 1, none}},
      {"B inside A is dropped", {evs(0, 30, kA, 1)}, {evs(10, 5, kB, 2)}, {span_s(0, 30)}, {1}},
      {"touching events stay as they are", {evs(10, 10, kA, 1)}, {evs(0, 10, kB, 2), evs(20, 5, kB, 3)},
       {span_s(0, 10), span_s(10, 10), span_s(20, 5)}, {2, 1, 3}},
      {"B reaching out of A keeps its tail", {evs(0, 10, kA, 1)}, {evs(5, 10, kB, 2)}, {span_s(0, 10), span_s(10, 5)},
       {1, none}},
      {"overlaps within the first list stay", {evs(0, 10, kA, 1), evs(5, 10, kA, 2)}, {}, {span_s(0, 10), span_s(5, 10)},
       {1, 2}},
      {"interleaved in time order", {evs(0, 5, kA, 1), evs(100, 5, kA, 2)}, {evs(10, 5, kB, 3), evs(20, 5, kB, 4)},
       {span_s(0, 5), span_s(10, 5), span_s(20, 5), span_s(100, 5)}, {1, 3, 4, 2}},
      // Zero-length events.
      {"zero-length A splits B", {evs(10, 0, kA, 1)}, {evs(0, 30, kB, 2)},
       {span_s(0, 10), span_s(10, 0), span_s(10, 20)}, {none, 1, none}},
      {"zero-length B at A's start is dropped", {evs(10, 10, kA, 1)}, {evs(10, 0, kB, 2)}, {span_s(10, 10)}, {1}},
      {"zero-length B at A's end stays", {evs(10, 10, kA, 1)}, {evs(20, 0, kB, 2)}, {span_s(10, 10), span_s(20, 0)},
       {1, 2}},
      {"zero-length B before A within a split B stays",
       {evs(10, 10, kA, 1)},
       {evs(0, 30, kB, 2), evs(5, 0, kB, 3), evs(15, 0, kB, 4), evs(25, 0, kB, 5)},
       {span_s(0, 10), span_s(5, 0), span_s(10, 10), span_s(20, 10), span_s(25, 0)},
       {none, 3, 1, none, 5}},
  };
  for (const TwoListCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = union_no_overlap(c.a, c.b);
    EXPECT_EQ(spans(out), c.expected);
    EXPECT_EQ(ids(out), c.expected_ids);
  }
}

TEST(UnionNoOverlap, PiecesKeepTheirEventsData) {
  auto out = union_no_overlap({evs(10, 10, kA, 1)}, {evs(0, 30, kB, 2)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(models::json_equal(out[0].data, kB));
  EXPECT_TRUE(models::json_equal(out[1].data, kA));
  EXPECT_TRUE(models::json_equal(out[2].data, kB));
}

}  // namespace
}  // namespace hl::transform
