// The two AccessMethod implementations.
#include "hl/sync/accessmethod.h"

#include <unordered_map>
#include <utility>

#include "hl/models/log.h"

namespace hl::sync {
namespace {

constexpr std::string_view kTarget = "hl_sync::accessmethod";

// Turns a failed DatastoreError result into its debug text and passes a success through. The void
// case needs its own branch because such a result holds no value to move out.
template <class T>
hl::Result<T, std::string> text_error(hl::Result<T, DatastoreError> r) {
  if (!r) return hl::err(r.error().debug_string());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// The widening span starts at about a minute (a few events of a watcher's bucket) and grows
// fourfold; after that many steps (beyond a century) the bound is dropped altogether.
constexpr int64_t kFirstWidening = 64;  // seconds
// Rounds count from 0, so the spans are 64 s, 256 s, 1024 s and so on. Round 20 asks with no outer
// bound, and the loop in `get_events` ends there at the latest.
constexpr int kMaxWidenings = 20;

}  // namespace

// ---- Over the server ----

std::string ServerAccess::describe() const { return client_.debug_string(); }

hl::Result<BucketMap, std::string> ServerAccess::get_buckets() const {
  auto r = client_.get_buckets();
  if (!r) return hl::err(r.error().text());
  return std::move(*r);
}

// Only a status of 404 becomes NoSuchBucket. Every other failure, such as a different status,
// becomes an internal error, so a caller that creates missing buckets does not take a failed
// request for a missing one. Each failure is logged at warn, the 404 included.
hl::Result<Bucket, DatastoreError> ServerAccess::get_bucket(const std::string& bucket_id) const {
  auto r = client_.get_bucket(bucket_id);
  if (r) return std::move(*r);
  log::warn(kTarget, "{}", r.error().debug_string());
  if (r.error().kind == client::ClientError::Kind::Status && r.error().status == 404)
    return hl::err(DatastoreError::no_such_bucket(bucket_id));
  return hl::err(
      DatastoreError::internal(fmt::format("Unexpected error fetching bucket {}: {}", bucket_id, r.error().text())));
}

hl::Result<void, DatastoreError> ServerAccess::create_bucket(const Bucket& bucket) const {
  auto r = client_.create_bucket(bucket);
  if (!r) return hl::err(DatastoreError::internal(r.error().text()));
  return {};
}

// Works in three steps: read the page, find the true edges of events that touch a bound, then
// write these edges back into the page. The first read alone decides which events are returned and
// `limit` applies only there; the later reads correct edges and add no events. If one of them
// fails, the whole call fails rather than return cut events.
hl::Result<std::vector<Event>, std::string> ServerAccess::get_events(const std::string& bucket_id,
                                                                     std::optional<DateTime> start,
                                                                     std::optional<DateTime> end,
                                                                     std::optional<uint64_t> limit) const {
  auto page = client_.get_events(bucket_id, start, end, limit);
  if (!page) return hl::err(page.error().text());
  std::vector<Event> events = std::move(*page);

  // The server answers an event that begins before `start` with its start moved to `start`,
  // and one that ends after `end` with its end moved to `end`. Every event that shows such a
  // bound is read again over a span reaching further out, until its copy there shows an
  // edge strictly inside the span: that edge is the stored one.
  std::unordered_map<int64_t, DateTime> true_start, true_end;
  // Ids whose edge may have been cut. An event stored with exactly that edge lands here too, which
  // costs a further read but yields the same value. One event can be in both lists.
  std::vector<int64_t> at_start, at_end;
  for (const Event& e : events) {
    // Without an id the event cannot be found again in a wider read, so it stays as first
    // received.
    if (!e.id) continue;
    if (start && e.timestamp == *start) at_start.push_back(*e.id);
    auto ends = e.calculate_endtime();
    if (end && ends && *ends == *end) at_end.push_back(*e.id);
  }

  // Finds the stored start (`lower`) or end of the pending ids. The matching bound must be set,
  // which holds because an id is only listed after a comparison with that bound. Each round asks
  // just for the span from the bound outwards: an event crossing the bound overlaps it, and only
  // its outer edge is used.
  auto widen = [&](std::vector<int64_t>& pending, bool lower) -> hl::Result<void, std::string> {
    int64_t step = kFirstWidening;
    for (int round = 0; !pending.empty(); ++round, step *= 4) {
      std::optional<DateTime> lo, hi;
      bool open = round >= kMaxWidenings;
      if (lower) {
        hi = start;
        if (!open) lo = start->checked_sub(models::Duration::from_secs(step));
      } else {
        lo = end;
        if (!open) hi = end->checked_add(models::Duration::from_secs(step));
      }
      // A bound beyond the nanosecond range the server keeps times in is no bound at all.
      if (lo && !lo->unix_nanos()) lo.reset();
      if (hi && !hi->unix_nanos()) hi.reset();
      // Computed after the resets above, so it also covers a bound that overflowed. In an open
      // round nothing limits the outer edge, so no id is kept for another round and the loop ends.
      open = open || (lower ? !lo : !hi);
      // Asked without a limit: results come newest start first, so a limit could leave out just
      // the long events that began far back.
      auto wide = client_.get_events(bucket_id, lo, hi, std::nullopt);
      if (!wide) return hl::err(wide.error().text());
      // Points into `wide`, so it is valid for this round only.
      std::unordered_map<int64_t, const Event*> by_id;
      for (const Event& w : *wide)
        if (w.id) by_id.emplace(*w.id, &w);
      std::vector<int64_t> still;
      for (int64_t id : pending) {
        auto it = by_id.find(id);
        if (it == by_id.end()) continue;  // gone meanwhile: the first copy stands
        const Event& w = *it->second;
        if (lower) {
          // The comparison is strict because an edge equal to the bound may itself be a cut. With
          // `start` 12:00:00 and a stored start of 11:57:00, round 0 reaches 11:58:56 and shows
          // that very time, so the id stays pending; round 1 reaches 11:55:44 and shows 11:57:00,
          // which is recorded. `open` is tested first since `lo` is then empty.
          if (open || w.timestamp > *lo)
            true_start[id] = w.timestamp;
          else
            still.push_back(id);
        } else {
          // If no end time can be computed, the id is dropped and the end from the first read
          // stands.
          auto e = w.calculate_endtime();
          if (e && (open || *e < *hi))
            true_end[id] = *e;
          else if (e)
            still.push_back(id);
        }
      }
      pending = std::move(still);
    }
    return {};
  };
  if (!at_start.empty())
    if (auto r = widen(at_start, true); !r) return hl::err(r.error());
  if (!at_end.empty())
    if (auto r = widen(at_end, false); !r) return hl::err(r.error());
  if (true_start.empty() && true_end.empty()) return events;

  for (Event& e : events) {
    if (!e.id) continue;
    auto s = true_start.find(*e.id);
    auto f = true_end.find(*e.id);
    if (s == true_start.end() && f == true_end.end()) continue;
    // Taken before the start changes, since the end follows from start and duration. For a range
    // of 12:00 to 13:00 and an event stored as 11:57 to 13:02, the page holds 12:00 with 60
    // minutes; both edges are replaced, giving 11:57 with 65 minutes.
    auto old_end = e.calculate_endtime();
    if (!old_end) continue;
    DateTime new_start = s != true_start.end() ? s->second : e.timestamp;
    DateTime new_end = f != true_end.end() ? f->second : *old_end;
    e.timestamp = new_start;
    e.duration = new_end.since(new_start);
  }
  return events;
}

hl::Result<void, std::string> ServerAccess::insert_events(const std::string& bucket_id,
                                                          std::vector<Event> events) const {
  auto r = client_.insert_events(bucket_id, std::move(events));
  if (!r) return hl::err(r.error().text());
  return {};
}

hl::Result<int64_t, std::string> ServerAccess::get_event_count(const std::string& bucket_id,
                                                               std::optional<DateTime> start,
                                                               std::optional<DateTime> end) const {
  auto r = client_.get_event_count(bucket_id, start, end);
  if (!r) return hl::err(r.error().text());
  return *r;
}

hl::Result<void, std::string> ServerAccess::heartbeat(const std::string& bucket_id, Event event,
                                                      double pulsetime) const {
  auto r = client_.heartbeat(bucket_id, event, pulsetime);
  if (!r) return hl::err(r.error().debug_string());
  return {};
}

hl::Result<void, std::string> ServerAccess::delete_event(const std::string& bucket_id,
                                                         std::vector<int64_t> ids) const {
  // One request per id, stopping at the first real failure. Ids before it stay deleted, and the
  // same list can be passed again because ids already gone count as success.
  for (int64_t id : ids) {
    auto r = client_.delete_event(bucket_id, id);
    // The server answers 200 for an id it does not hold; older servers answer 404. Both mean gone.
    if (!r && !(r.error().kind == client::ClientError::Kind::Status && r.error().status == 404))
      return hl::err(r.error().text());
  }
  return {};
}

// ---- Over a database file ----

hl::Result<BucketMap, std::string> DatastoreAccess::get_buckets() const { return text_error(ds_.get_buckets()); }

hl::Result<Bucket, DatastoreError> DatastoreAccess::get_bucket(const std::string& bucket_id) const {
  // The error is handed on unchanged, so NoSuchBucket keeps its meaning for the caller.
  return ds_.get_bucket(bucket_id);
}

hl::Result<void, DatastoreError> DatastoreAccess::create_bucket(const Bucket& bucket) const {
  if (auto r = ds_.create_bucket(bucket); !r) return r;
  // Success is reported only once the commit has succeeded; a failed commit is returned as the
  // error of the call.
  return ds_.force_commit();
}

hl::Result<std::vector<Event>, std::string> DatastoreAccess::get_events(const std::string& bucket_id,
                                                                        std::optional<DateTime> start,
                                                                        std::optional<DateTime> end,
                                                                        std::optional<uint64_t> limit) const {
  // There is no second read here as there is over the server: the events are passed on just as the
  // datastore returns them.
  return text_error(ds_.get_events_for_import(bucket_id, start, end, limit));
}

hl::Result<void, std::string> DatastoreAccess::insert_events(const std::string& bucket_id,
                                                             std::vector<Event> events) const {
  if (auto r = ds_.insert_events(bucket_id, events); !r) return hl::err(r.error().debug_string());
  return text_error(ds_.force_commit());
}

hl::Result<int64_t, std::string> DatastoreAccess::get_event_count(const std::string& bucket_id,
                                                                  std::optional<DateTime> start,
                                                                  std::optional<DateTime> end) const {
  return text_error(ds_.get_event_count(bucket_id, start, end));
}

hl::Result<void, std::string> DatastoreAccess::heartbeat(const std::string& bucket_id, Event event,
                                                         double pulsetime) const {
  if (auto r = ds_.heartbeat(bucket_id, std::move(event), pulsetime); !r) return hl::err(r.error().debug_string());
  return text_error(ds_.force_commit());
}

hl::Result<void, std::string> DatastoreAccess::delete_event(const std::string& bucket_id,
                                                            std::vector<int64_t> ids) const {
  // The whole list goes to the datastore in one call, followed by a single commit.
  if (auto r = ds_.delete_events_by_id(bucket_id, std::move(ids)); !r) return hl::err(r.error().debug_string());
  return text_error(ds_.force_commit());
}

}  // namespace hl::sync
