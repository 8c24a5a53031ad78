// Duplicate removal in synced buckets. Pages are read newest first and cut so that the
// events of one start time always share a page; keys are only compared within a page.
#include "hl/sync/dedupe.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/sync/accessmethod.h"
#include "hl/sync/sync.h"

namespace hl::sync {
namespace {

// Finds events in a synced bucket that share start time, duration and data, and deletes all but
// the one with the lowest id. The entry function picks the buckets, then walks each one back in
// time page by page, collecting the ids to delete while it only reads. Deletion starts once the
// whole bucket has been read, and is left out in a dry run. The counts are written after the last
// bucket, so an error part way returns without them.
constexpr std::string_view kTarget = "hl_sync::dedupe";
// One more than the 5000 events an ordinary page is meant to hold; the extra event shows whether
// the run of equal start times goes on past the cut.
constexpr uint64_t kFirstLimit = 5001;

using Key = std::tuple<int64_t, int64_t, std::string>;

Key duplicate_key(const Event& e) {
  std::string data;
  try {
    data = models::to_json_text(e.data);
  } catch (...) {
    data.clear();
  }
  return {e.timestamp.unix_nanos().value_or(0), e.duration.total_nanos().value_or(0), std::move(data)};
}

struct BucketResult {
  std::string id;
  uint64_t examined = 0;
  uint64_t duplicates = 0;
};

// Sorting by id decides which twin survives: if ids 9, 3 and 7 have one key, 3 is kept while 7 and
// 9 are reported. Events without an id cannot be deleted by id, so they count as examined but are
// not compared. Both output arguments are added to, not reset, so they build up over the pages of
// a bucket.
void process_page(std::vector<Event>& page, uint64_t& examined, std::vector<int64_t>& duplicates) {
  examined += page.size();
  std::vector<const Event*> with_id;
  for (const Event& e : page)
    if (e.id) with_id.push_back(&e);
  std::sort(with_id.begin(), with_id.end(), [](const Event* a, const Event* b) { return *a->id < *b->id; });
  std::set<Key> seen;
  for (const Event* e : with_id)
    if (!seen.insert(duplicate_key(*e)).second) duplicates.push_back(*e->id);
}

}  // namespace

hl::Result<void, std::string> dedupe_synced_buckets(const client::blocking::HlClient& client,
                                                    const std::optional<std::vector<std::string>>& buckets,
                                                    bool dry_run, std::ostream& out) {
  auto listed = client.get_buckets();
  if (!listed) return hl::err(listed.error().text());
  std::vector<std::string> ids;
  for (const auto& [id, b] : *listed)
    if (is_synced_bucket(id)) ids.push_back(id);
  if (buckets) {
    std::erase_if(ids, [&](const std::string& id) { return std::find(buckets->begin(), buckets->end(), id) == buckets->end(); });
    for (const auto& want : *buckets) {
      if (!listed->count(want))
        log::warn(kTarget, "--bucket {}: no such bucket, skipping", want);
      else if (!is_synced_bucket(want))
        log::warn(kTarget, "--bucket {}: not a -synced-from- bucket, skipping (dedupe only touches synced buckets)", want);
    }
  }
  std::sort(ids.begin(), ids.end());
  if (ids.empty()) {
    log::info(kTarget, "No -synced-from- buckets found, nothing to dedupe");
    return {};
  }
  // This stands after the empty check, so a run with nothing to dedupe succeeds even without a
  // bucket list.
  if (!buckets && !dry_run)
    return hl::err(std::string(
        "Refusing to delete from every -synced-from- bucket without --bucket: run with --dry-run first, review the "
        "per-bucket counts, then re-run with --bucket <id1,id2,...> naming the buckets you confirmed."));

  // Reads go through the access method, which gives events as stored: a copy cut at the
  // page's end bound could look like the twin of another event.
  ServerAccess server(client);
  std::vector<BucketResult> results;
  for (const std::string& id : ids) {
    BucketResult res{id, 0, 0};
    std::vector<int64_t> duplicates;
    std::optional<DateTime> end;
    for (;;) {
      uint64_t limit = kFirstLimit;
      std::optional<DateTime> anchor;
      std::vector<Event> page;
      bool last = false;
      for (;;) {
        auto got = server.get_events(id, std::nullopt, end, limit);
        if (!got) return hl::err(got.error());
        page = std::move(*got);
        // Fewer events than asked for means that the bucket has nothing older, so the page is used
        // whole, without a cut.
        if (page.size() < limit) {
          last = true;
          break;
        }
        // Set once per page, so a larger second read still cuts at the same start time.
        if (!anchor) anchor = page[kFirstLimit - 2].timestamp;  // the 5000th
        // The oldest event read is no older than the anchor, so more events of that start time may
        // follow. The read is repeated with 10002 events, then 20004, until an older event turns
        // up or the bucket ends.
        if (page.back().timestamp >= *anchor) {
          if (limit > UINT64_MAX / 2) return hl::err(std::string("Run of events too long to read"));
          limit *= 2;
          continue;
        }
        break;
      }
      if (last) {
        process_page(page, res.examined, duplicates);
        break;
      }
      // Older events are dropped here and read again by the next page, whose end lies one
      // nanosecond before the anchor.
      std::erase_if(page, [&](const Event& e) { return e.timestamp < *anchor; });
      process_page(page, res.examined, duplicates);
      auto next = anchor->checked_sub(models::Duration::from_nanos(1));
      if (!next) break;
      end = *next;
    }
    if (!duplicates.empty() && !dry_run) {
      log::info(kTarget, "Deleting from {}: {} duplicate(s)...", id, duplicates.size());
      size_t done = 0;
      for (int64_t event_id : duplicates) {
        auto r = client.delete_event(id, event_id);
        // A 404 means the event is already gone, which is the wanted state, so it counts as
        // deleted. Other errors end the run, and deletions made so far stay.
        if (!r && !(r.error().kind == client::ClientError::Kind::Status && r.error().status == 404))
          return hl::err(r.error().text());
        if (++done % 10000 == 0) log::info(kTarget, "  {}/{} deleted", done, duplicates.size());
      }
    }
    res.duplicates = duplicates.size();
    results.push_back(std::move(res));
  }

  uint64_t total = 0;
  for (const auto& r : results) {
    total += r.duplicates;
    if (r.duplicates > 0)
      out << fmt::format("{}: {} event(s), {} duplicate(s){}\n", r.id, r.examined, r.duplicates,
                         dry_run ? " [dry-run, not deleted]" : "");
  }
  if (total == 0)
    out << fmt::format("No duplicates found in {} bucket(s)\n", results.size());
  else if (!dry_run)
    out << fmt::format("Total: {} duplicate(s) deleted across {} bucket(s)\n", total, results.size());
  else
    out << fmt::format(
        "Total: {} duplicate(s) found across {} bucket(s) [dry-run, nothing deleted \u2014 re-run without --dry-run to "
        "delete]\n",
        total, results.size());
  out.flush();
  if (!out) return hl::err(std::string("failed to write the result to standard output"));
  return {};
}

}  // namespace hl::sync
