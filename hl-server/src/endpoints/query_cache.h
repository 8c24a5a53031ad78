// QueryCache: the query endpoint's results per query text and period, in memory, with the
// invalidation log that keeps a result computed across a write from being stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <deque>
#include <vector>

#include "hl/models/duration.h"
#include "hl/models/event.h"
#include "hl/models/timeinterval.h"

namespace hl::server::endpoints {

using models::TimeInterval;

struct QueryCacheKey {
  TimeInterval period;
  std::array<uint8_t, 32> digest{};  // SHA-256 of the query text

  friend bool operator==(const QueryCacheKey&, const QueryCacheKey&) = default;
};

struct QueryCacheKeyHash {
  size_t operator()(const QueryCacheKey& key) const;
};

// SHA-256 over the text's bytes, beside the period.
QueryCacheKey query_cache_key(std::string_view query_text, const TimeInterval& period);

// The span from an event's start to its end. An end that cannot be computed reaches to the
// farthest instant on that side, so an invalidation over it errs on the side of dropping.
TimeInterval event_span(const models::Event& event);

using SharedText = std::shared_ptr<const std::string>;

class QueryCache {
 public:
  struct Limits {
    models::Duration min_age = models::Duration::from_secs(600);
    size_t max_entries = 10000;
    uint64_t max_bytes = 134217728;
    size_t max_history = 10000;
  };
  // Counted per entry on top of its text.
  static constexpr uint64_t kEntryOverhead = 56;

  QueryCache() : QueryCache(Limits{}) {}
  explicit QueryCache(Limits limits) : limits_(limits) {}
  QueryCache(const QueryCache&) = delete;
  QueryCache& operator=(const QueryCache&) = delete;

  // How long ago a period must have ended before the query endpoint looks it up.
  models::Duration min_age() const { return limits_.min_age; }
  // The number of invalidations so far; read before a run whose result may be stored.
  uint64_t generation() const;

  SharedText get(const QueryCacheKey& key);
  // Stores a result whose run began at `start_generation`, unless an invalidation since
  // then may have touched its period. True when stored.
  bool insert(const QueryCacheKey& key, const TimeInterval& period, SharedText result, uint64_t start_generation);
  // Drops every result whose period overlaps one of the ranges (closed intervals: touching
  // counts). An empty list changes nothing.
  void invalidate(std::vector<TimeInterval> ranges);
  void invalidate_all();

  // Sorted by start then end, touching and overlapping ranges merged; more than `limit`
  // merged ranges collapse into one from the first start to the latest end.
  static std::vector<TimeInterval> normalize_ranges(std::vector<TimeInterval> ranges, size_t limit);

  // For tests and diagnostics.
  size_t size() const;
  uint64_t total_bytes() const;
  // The ranges of the newest invalidation record, if any.
  std::optional<std::vector<TimeInterval>> last_invalidation() const;

 private:
  struct Entry {
    TimeInterval period;
    SharedText result;
    uint64_t size = 0;
    uint64_t last_access = 0;
    std::list<QueryCacheKey>::iterator lru;                            // place in lru_
    std::multimap<models::DateTime, const QueryCacheKey*>::iterator by_end;  // place in by_end_
  };
  struct Invalidation {
    uint64_t generation = 0;
    std::vector<TimeInterval> ranges;
  };
  using Map = std::unordered_map<QueryCacheKey, Entry, QueryCacheKeyHash>;

  // REQUIRES: mu_ held.
  void erase(Map::iterator it);
  void drop_overlapping(const std::vector<TimeInterval>& ranges);

  const Limits limits_;
  mutable std::mutex mu_;
  Map entries_;
  // Least recently used first; its order is the order of last_access.
  std::list<QueryCacheKey> lru_;
  // Entries by the end of their period, so that an invalidation visits only the entries
  // that end at or after its range's start.
  std::multimap<models::DateTime, const QueryCacheKey*> by_end_;
  uint64_t total_bytes_ = 0;
  uint64_t generation_ = 0;
  uint64_t tick_ = 0;
  std::deque<Invalidation> history_;
};

}  // namespace hl::server::endpoints
