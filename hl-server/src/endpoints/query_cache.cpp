// The query result cache: entries with least-recently-used eviction, range invalidation and
// the invalidation history that insert() consults.
#include "endpoints/query_cache.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace hl::server::endpoints {
namespace {

using models::DateTime;

// Closed intervals miss each other only when one ends before the other starts, so a period ending
// at 10:00 overlaps a write that starts at 10:00. Both insert() and drop_overlapping() decide with
// this test, so stored and still running results are judged alike.
bool overlaps(const TimeInterval& a, const TimeInterval& b) { return a.start <= b.end && b.start <= a.end; }

}  // namespace

size_t QueryCacheKeyHash::operator()(const QueryCacheKey& key) const {
  uint64_t h;
  std::memcpy(&h, key.digest.data(), sizeof h);  // already uniformly spread
  // Folds the period's four numbers into the digest's first eight bytes one after another, so one
  // query text over many periods spreads over the table. Equality still compares the whole key, so
  // a collision costs only time.
  auto mix = [&](uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(static_cast<uint64_t>(key.period.start.unix_secs()));
  mix(key.period.start.subsec_nanos());
  mix(static_cast<uint64_t>(key.period.end.unix_secs()));
  mix(key.period.end.subsec_nanos());
  return static_cast<size_t>(h);
}

QueryCacheKey query_cache_key(std::string_view text, const TimeInterval& period) {
  QueryCacheKey key{period, {}};
  ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.digest.data());
  return key;
}

TimeInterval event_span(const models::Event& event) {
  if (auto end = event.calculate_endtime()) return {event.timestamp, *end};
  return {event.timestamp, event.duration.is_negative() ? DateTime::min_value() : DateTime::max_value()};
}

uint64_t QueryCache::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

SharedText QueryCache::get(const QueryCacheKey& key) {
  std::lock_guard lk(mu_);
  ++tick_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  it->second.last_access = tick_;
  // Moves the node to the most recently used end without reallocating it, so the iterator kept in
  // the entry stays valid.
  lru_.splice(lru_.end(), lru_, it->second.lru);
  return it->second.result;
}

// Takes the entry out of the map, both side indexes and the byte count. The map node goes last:
// the other erasures read their iterators from it, and by_end_ points at its key.
void QueryCache::erase(Map::iterator it) {
  total_bytes_ -= it->second.size;
  lru_.erase(it->second.lru);
  by_end_.erase(it->second.by_end);
  entries_.erase(it);
}

bool QueryCache::insert(const QueryCacheKey& key, const TimeInterval& period, SharedText result,
                        uint64_t start_generation) {
  if (!result) return false;
  // Clamps instead of wrapping, so an enormous text cannot pass the limit below as a small one. A
  // 1000-byte result counts as 1056.
  uint64_t size = result->size() > std::numeric_limits<uint64_t>::max() - kEntryOverhead
                      ? std::numeric_limits<uint64_t>::max()
                      : result->size() + kEntryOverhead;
  if (size > limits_.max_bytes) return false;

  std::lock_guard lk(mu_);
  if (generation_ != start_generation) {
    // Invalidations happened during the run: store only when the history still holds all of
    // them and none touched this period.
    if (history_.empty() || history_.front().generation > start_generation + 1) return false;
    // Walks from the newest record back to those the run had already seen. With a start at 5 and a
    // current generation of 8, records 8, 7 and 6 are checked, and the test above has made sure
    // that 6 is still held.
    for (auto rec = history_.rbegin(); rec != history_.rend() && rec->generation > start_generation; ++rec)
      for (const auto& r : rec->ranges)
        if (overlaps(r, period)) return false;
  }

  ++tick_;
  // An older result under the same key is removed first, so that its bytes and index places are
  // not counted twice.
  if (auto old = entries_.find(key); old != entries_.end()) erase(old);
  auto [it, _] = entries_.try_emplace(key);
  Entry& e = it->second;
  e.period = period;
  e.result = std::move(result);
  e.size = size;
  e.last_access = tick_;
  e.lru = lru_.insert(lru_.end(), key);
  // The pointer to the key stays good when the map rehashes, because unordered_map never moves its
  // nodes.
  e.by_end = by_end_.emplace(period.end, &it->first);
  total_bytes_ += size;

  // The new entry sits at the far end of lru_, so older ones are evicted before it.
  while (!entries_.empty() && (entries_.size() > limits_.max_entries || total_bytes_ > limits_.max_bytes))
    erase(entries_.find(lru_.front()));
  return true;
}

void QueryCache::drop_overlapping(const std::vector<TimeInterval>& ranges) {
  for (const auto& r : ranges) {
    // Entries that end before the range starts cannot overlap it.
    for (auto it = by_end_.lower_bound(r.start); it != by_end_.end();) {
      // Taken before the erase, which removes the current node from by_end_.
      auto next = std::next(it);
      auto entry = entries_.find(*it->second);
      if (overlaps(entry->second.period, r)) erase(entry);
      it = next;
    }
  }
}

void QueryCache::invalidate(std::vector<TimeInterval> ranges) {
  auto merged = normalize_ranges(std::move(ranges), 64);
  if (merged.empty()) return;
  std::lock_guard lk(mu_);
  // The generation, the dropping and the history record change under one lock, so insert() sees an
  // invalidation either entirely or not at all.
  ++generation_;
  // Makes room for the record pushed below. insert() then refuses runs that began before the
  // discarded generation, since it can no longer check them.
  if (history_.size() >= limits_.max_history && !history_.empty()) history_.pop_front();
  drop_overlapping(merged);
  history_.push_back({generation_, std::move(merged)});
}

void QueryCache::invalidate_all() {
  // Recording the whole time span also keeps runs still in progress from storing their results
  // afterwards.
  invalidate({TimeInterval{DateTime::min_value(), DateTime::max_value()}});
  std::lock_guard lk(mu_);
  entries_.clear();
  lru_.clear();
  by_end_.clear();
  total_bytes_ = 0;
}

std::vector<TimeInterval> QueryCache::normalize_ranges(std::vector<TimeInterval> ranges, size_t limit) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<TimeInterval> merged;
  for (const auto& r : ranges) {
    // Sorting by start means that only the last merged range can meet the next one: 1-3, 2-5 and
    // 7-8 become 1-5 and 7-8.
    if (!merged.empty() && r.start <= merged.back().end)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  if (merged.size() > limit) {
    DateTime latest = merged.front().end;
    for (const auto& m : merged) latest = std::max(latest, m.end);
    return {TimeInterval{merged.front().start, latest}};
  }
  return merged;
}

size_t QueryCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

uint64_t QueryCache::total_bytes() const {
  std::lock_guard lk(mu_);
  return total_bytes_;
}

std::optional<std::vector<TimeInterval>> QueryCache::last_invalidation() const {
  std::lock_guard lk(mu_);
  if (history_.empty()) return std::nullopt;
  return history_.back().ranges;
}

}  // namespace hl::server::endpoints
