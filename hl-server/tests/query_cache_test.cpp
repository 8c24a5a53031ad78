// QueryCache on its own: storing under generations, invalidation ranges, eviction.
#include <gtest/gtest.h>

#include "endpoints/query_cache.h"
#include "rest_fixture.h"

namespace hl::server::endpoints {
namespace {

using hl::server::testing::at;

TimeInterval span(std::string_view start, std::string_view end) { return {at(start), at(end)}; }
SharedText text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

const TimeInterval kDay = span("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z");

TEST(QueryCache, StoresUnlessAnInvalidationDuringTheRunMayTouchThePeriod) {
  QueryCache cache;
  // The key is built from the program text and the period, so equal inputs give equal keys and a
  // changed program gives another one.
  auto key = query_cache_key("RETURN = 1;", kDay);
  EXPECT_EQ(key, query_cache_key("RETURN = 1;", kDay));
  EXPECT_NE(key, query_cache_key("RETURN = 2;", kDay));

  // Touching the period's start counts as overlap.
  uint64_t g = cache.generation();
  // The range ends at midnight, exactly where kDay begins. Because g was taken before this call,
  // insert has to compare the range with kDay, and the shared instant is enough to refuse the
  // result.
  cache.invalidate({span("2023-12-31T00:00:00Z", "2024-01-01T00:00:00Z")});
  EXPECT_FALSE(cache.insert(key, kDay, text("1.0"), g));
  // Only disjoint invalidations since the run began: stored.
  g = cache.generation();
  cache.invalidate({span("2024-01-03T00:00:00Z", "2024-01-04T00:00:00Z")});
  cache.invalidate({span("2023-01-01T00:00:00Z", "2023-01-02T00:00:00Z")});
  EXPECT_TRUE(cache.insert(key, kDay, text("1.0"), g));
  EXPECT_EQ(*cache.get(key), "1.0");

  // Stored twice: the second result, counted once.
  EXPECT_TRUE(cache.insert(key, kDay, text("22.0"), cache.generation()));
  EXPECT_EQ(*cache.get(key), "22.0");
  // The total is the 4 bytes of "22.0" plus one fixed overhead. The 3 bytes of the replaced "1.0"
  // were given back, and the key's length is not added on its own.
  EXPECT_EQ(cache.total_bytes(), 4 + QueryCache::kEntryOverhead);

  // An empty list is no invalidation.
  g = cache.generation();
  cache.invalidate({});
  // An unchanged generation means that runs already under way can still store, and the entry
  // already held stays.
  EXPECT_EQ(cache.generation(), g);
  EXPECT_EQ(cache.size(), 1u);

  cache.invalidate_all();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0u);
  // The cache is empty, but g is older than invalidate_all, which counts as touching every period.
  // A run that began before it may have read old data and is refused.
  EXPECT_FALSE(cache.insert(key, kDay, text("1.0"), g));
}

TEST(QueryCache, RunsOlderThanTheHistoryCannotStore) {
  QueryCache cache(QueryCache::Limits{.max_history = 3});
  auto key = query_cache_key("q", kDay);
  const auto far = span("2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z");
  uint64_t g = cache.generation();
  // Three invalidations fit the history of 3, so insert can still check each one against kDay and
  // find them all in 2030.
  for (int i = 0; i < 3; ++i) cache.invalidate({far});
  EXPECT_TRUE(cache.insert(key, kDay, text("x"), g));
  // Seven invalidations now lie after g and at most three are remembered. The forgotten ones can
  // no longer be compared with kDay, so the result is refused although none of them touched it.
  for (int i = 0; i < 4; ++i) cache.invalidate({far});
  EXPECT_FALSE(cache.insert(key, kDay, text("x"), g));
}

TEST(QueryCache, RangesAreMergedAndManyCollapseIntoOne) {
  // Given in reverse order and touching at 11:00, the two ranges must come back sorted and joined,
  // from 10:00 to 12:00.
  auto merged = QueryCache::normalize_ranges({span("2024-01-01T11:00:00Z", "2024-01-01T12:00:00Z"),
                                              span("2024-01-01T10:00:00Z", "2024-01-01T11:00:00Z")},
                                             64);
  EXPECT_EQ(merged, (std::vector<TimeInterval>{span("2024-01-01T10:00:00Z", "2024-01-01T12:00:00Z")}));

  QueryCache cache;
  const auto between = span("2024-01-01T00:30:00Z", "2024-01-01T00:40:00Z");  // between two given ranges
  const auto outside = span("2024-01-05T00:00:00Z", "2024-01-05T01:00:00Z");
  cache.insert(query_cache_key("q", between), between, text("a"), cache.generation());
  cache.insert(query_cache_key("q", outside), outside, text("b"), cache.generation());
  std::vector<TimeInterval> ranges;
  // The 65 ranges last one minute each and start an hour apart. The last one starts 64 hours after
  // the first, so they run from 2024-01-01T00:00 to 2024-01-03T16:01.
  for (int i = 0; i < 65; ++i) {
    auto start = at("2024-01-01T00:00:00Z").checked_add(models::Duration::from_secs(3600 * i)).value();
    ranges.push_back({start, *start.checked_add(models::Duration::from_secs(60))});
  }
  cache.invalidate(ranges);
  EXPECT_EQ(*cache.last_invalidation(),
            (std::vector<TimeInterval>{{ranges.front().start, ranges.back().end}}));
  // No given range touches 00:30 to 00:40, yet the entry goes, since the one collapsed range
  // covers the gaps too. Dropping too much costs only a new computation, while dropping too little
  // would leave a stale answer.
  EXPECT_FALSE(cache.get(query_cache_key("q", between)));
  EXPECT_TRUE(cache.get(query_cache_key("q", outside)));
}

TEST(QueryCache, EvictsTheLeastRecentlyUsedAndRefusesOversizedResults) {
  QueryCache cache(QueryCache::Limits{.max_entries = 2, .max_bytes = 1000});
  auto day = [](int d) {
    auto s = at("2024-01-01T00:00:00Z").checked_add(models::Duration::from_secs(86400 * d)).value();
    return TimeInterval{s, *s.checked_add(models::Duration::from_secs(86400))};
  };
  auto k = [&](int d) { return query_cache_key("q", day(d)); };
  // Generation 0 is accepted because this cache has had no invalidation.
  cache.insert(k(1), day(1), text("1"), 0);
  cache.insert(k(2), day(2), text("2"), 0);
  EXPECT_TRUE(cache.get(k(1)));  // renews 1
  // The limit is two entries, so storing 3 pushes out 2. Without the lookup just before, 1 would
  // be the oldest and would go instead.
  cache.insert(k(3), day(3), text("3"), 0);
  EXPECT_TRUE(cache.get(k(1)));
  EXPECT_FALSE(cache.get(k(2)));
  EXPECT_TRUE(cache.get(k(3)));

  // Text and overhead together come to 1001 bytes, one over max_bytes, so insert returns false.
  // One byte less makes exactly 1000, which is still allowed.
  EXPECT_FALSE(cache.insert(k(4), day(4), text(std::string(1000 - QueryCache::kEntryOverhead + 1, 'x')), 0));
  EXPECT_TRUE(cache.insert(k(4), day(4), text(std::string(1000 - QueryCache::kEntryOverhead, 'x')), 0));
  EXPECT_EQ(cache.size(), 1u);  // the largest allowed entry leaves room for nothing else
  EXPECT_EQ(cache.total_bytes(), 1000u);
}

}  // namespace
}  // namespace hl::server::endpoints
