// The transfer of one source's buckets into one destination, and the two checks at the
// seam between what the destination holds and what arrives.
//
// A bucket's new events are found newest first and written oldest first: the walk first
// notes where each page begins (one page in memory, plus the bounds), then reads the pages
// again by those bounds from the oldest on. The destination's newest event therefore only
// ever advances over a range that is written whole, and a pass that stops half-way leaves
// a destination from which the next pass resumes without a gap.
#include <cstdio>
#include <map>

#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/sync/sync.h"

namespace hl::sync {
namespace {

constexpr std::string_view kTarget = "hl_sync::sync";
constexpr int64_t kWindowSecs = 604800;  // 7 days
// An event that ends later than this after the present is taken for a clock far off.
constexpr int64_t kFutureMarginSecs = 86400;
// Destination events that start before a source event and are looked at for one covering it.
constexpr int kCoverCandidates = 64;

// One page of the walk: the request [resume, end] with `limit`, of which the events that
// start after `floor` belong to this page (the run at `floor` starts the next one).
struct PageBound {
  std::optional<DateTime> end;
  uint64_t limit = 0;
  DateTime floor;
};

int64_t nanos_or_zero(std::optional<int64_t> v) { return v ? *v : 0; }

BoundaryKey boundary_key(const Event& e) {
  auto end = e.calculate_endtime();
  std::string data;
  try {
    data = models::to_json_text(e.data);
  } catch (...) {
    data.clear();
  }
  return {end ? nanos_or_zero(end->unix_nanos()) : 0, std::move(data)};
}

// A transfer step that failed, and the counts the seam checks changed.
struct BucketState {
  const AccessMethod& source;
  const AccessMethod& dest;
  const TransferLimits& limits;
  std::string source_id;
  std::string dest_id;
  std::optional<DateTime> resume;
  uint64_t sent = 0;
  bool wrote_first = false;
  // Set for a pull from the beginning: the rows of the peer's bucket, which every read must account for.
  std::optional<int64_t> expected_rows;
  BoundaryKeys keys;
  // The destination holds events beyond the present, which the walk reads again: every page,
  // not only the oldest, is checked against the keys.
  bool keys_on_every_page = false;
};

hl::Result<void, std::string> insert_chunks(BucketState& st, std::vector<Event>& events, size_t from) {
  for (size_t i = from; i < events.size(); i += st.limits.chunk_size) {
    size_t n = std::min<size_t>(st.limits.chunk_size, events.size() - i);
    st.sent += n;
    std::printf("(%llu/\u2026)\r", static_cast<unsigned long long>(st.sent));
    std::fflush(stdout);
    std::vector<Event> chunk(std::make_move_iterator(events.begin() + i),
                             std::make_move_iterator(events.begin() + i + n));
    if (auto r = st.dest.insert_events(st.dest_id, std::move(chunk)); !r) return r;
  }
  return {};
}

// Writes one page, oldest first. The very first event of the bucket's transfer is the
// neighbour of the destination's newest event: it goes through the heartbeat so that an
// event that grew at the source is merged there instead of stored twice.
hl::Result<void, std::string> write_page(BucketState& st, std::vector<Event>& events) {
  for (Event& e : events) e.id.reset();
  if (st.keys_on_every_page && !st.keys.empty()) {
    uint64_t dropped = skip_boundary_duplicates(st.keys, events);
    if (dropped > 0) log::info(kTarget, "  - Skipped {} boundary duplicate(s)", dropped);
  }
  size_t from = 0;
  if (!st.wrote_first && !events.empty()) {
    st.wrote_first = true;
    st.sent += 1;
    if (auto r = st.dest.heartbeat(st.dest_id, events.front(), 0.0); !r) return r;
    from = 1;
  }
  return insert_chunks(st, events, from);
}

// One request of the walk: events that start at or before `end` (none: any) and end at or
// after the resume point, newest first. Once the walk has stepped back past the resume
// point, what is left are the few events that reach over it: they are read whole over the
// instant itself (a range may not end before it starts).
hl::Result<std::pair<std::vector<Event>, bool>, std::string> read_page(const BucketState& st,
                                                                       std::optional<DateTime> end, uint64_t limit) {
  if (st.resume && end && *end < *st.resume) {
    auto over = st.source.get_events(st.source_id, st.resume, st.resume, std::nullopt);
    if (!over) return hl::err(over.error());
    std::erase_if(*over, [&](const Event& e) { return e.timestamp > *end; });
    return std::pair{std::move(*over), false};
  }
  auto page = st.source.get_events(st.source_id, st.resume, end, limit);
  if (!page) return hl::err(page.error());
  bool full = page->size() >= limit;
  return std::pair{std::move(*page), full};
}

// Grows a limit by doubling; nullopt past the 64-bit range.
std::optional<uint64_t> doubled(uint64_t v) {
  if (v > UINT64_MAX / 2) return std::nullopt;
  return v * 2;
}

hl::Result<void, std::string> page_through(BucketState& st) {
  // Find the page bounds, newest first. A full page whose events all start at one time is
  // asked for again with a larger limit, so that a run of equal start times always moves
  // as one; memory then grows to the longest such run.
  std::vector<PageBound> bounds;
  std::vector<Event> last;
  int64_t seen = 0;
  std::optional<DateTime> cursor;
  uint64_t limit = st.limits.page_size;
  for (;;) {
    auto read = read_page(st, cursor, limit);
    if (!read) return hl::err(read.error());
    auto& [events, full] = *read;
    if (!full) {
      seen += int64_t(events.size());
      last = std::move(events);
      break;
    }
    auto* page = &events;
    DateTime oldest = page->back().timestamp;
    if (page->front().timestamp == oldest) {
      auto more = doubled(limit);
      if (!more) return hl::err(fmt::format("Run of events at {} is too long to read", models::format_datetime(oldest)));
      limit = *more;
      continue;
    }
    seen += int64_t(std::count_if(page->begin(), page->end(), [&](const Event& e) { return e.timestamp > oldest; }));
    bounds.push_back(PageBound{cursor, limit, oldest});
    cursor = oldest;
    limit = st.limits.page_size;
  }

  // A peer's database reads rows it cannot turn into events as absent; a copy without them
  // would look complete. Nothing has been written yet.
  if (st.expected_rows && seen < *st.expected_rows)
    return hl::err(fmt::format("Source bucket '{}' has {} events of which only {} could be read; refusing a partial "
                               "copy",
                               st.source_id, *st.expected_rows, seen));

  // The oldest page is in memory already: the seam checks apply to it.
  std::reverse(last.begin(), last.end());
  if (!st.keys.empty() && !st.keys_on_every_page) {
    uint64_t dropped = skip_boundary_duplicates(st.keys, last);
    if (dropped > 0) log::info(kTarget, "  - Skipped {} boundary duplicate(s)", dropped);
  }
  if (auto r = write_page(st, last); !r) return r;
  last = {};

  for (size_t k = bounds.size(); k-- > 0;) {
    const PageBound& b = bounds[k];
    uint64_t lim = b.limit;
    std::vector<Event> page;
    for (;;) {
      auto got = read_page(st, b.end, lim);
      if (!got) return hl::err(got.error());
      page = std::move(got->first);
      // Events added to the range since the bounds were found push its oldest ones out.
      if (got->second && page.back().timestamp > b.floor) {
        auto more = doubled(lim);
        if (!more) return hl::err(std::string("Page of events is too long to read"));
        lim = *more;
        continue;
      }
      break;
    }
    while (!page.empty() && page.back().timestamp <= b.floor) page.pop_back();
    std::reverse(page.begin(), page.end());
    if (auto r = write_page(st, page); !r) return r;
  }
  return {};
}

// The resume point from the destination's newest event, or none when it holds nothing before
// the horizon. An event beyond the horizon (a device whose clock was far ahead) would hold the
// resume point there for good: the walk resumes after the newest event before the horizon, and
// the far events, which it reads again, are dropped as duplicates.
hl::Result<std::optional<DateTime>, std::string> resume_point(BucketState& st, const std::vector<Event>& newest) {
  if (newest.empty()) return std::optional<DateTime>{};
  auto end = newest.front().calculate_endtime();
  if (!end)
    return hl::err(fmt::format("Newest event of bucket '{}' at {} has an end time outside the date range",
                               st.dest_id, models::format_datetime(newest.front().timestamp)));
  auto horizon = DateTime::now().checked_add(models::Duration::from_secs(kFutureMarginSecs));
  if (!horizon || *end <= *horizon) return std::optional<DateTime>{*end};

  st.keys_on_every_page = true;
  log::warn(kTarget,
            "  ! Bucket '{}' holds an event at {} that lies beyond the present; resuming after its newest event before "
            "{} instead",
            st.dest_id, models::format_datetime(newest.front().timestamp), models::format_datetime(*horizon));
  auto before = st.dest.get_events(st.dest_id, std::nullopt, *horizon, 1);
  if (!before) return hl::err(before.error());
  if (before->empty()) return std::optional<DateTime>{};
  const Event& e = before->front();
  auto e_end = e.calculate_endtime();
  // An event that starts before the horizon and ends beyond it resumes at its start.
  if (!e_end || *e_end > *horizon) return std::optional<DateTime>{e.timestamp};
  return std::optional<DateTime>{*e_end};
}

// Whether `e` lies inside one of `covering` (sorted by start) with equal data.
bool covered(const Event& e, const std::vector<Event>& covering) {
  auto e_end = e.calculate_endtime();
  if (!e_end) return false;
  auto it = std::upper_bound(covering.begin(), covering.end(), e.timestamp,
                             [](DateTime t, const Event& c) { return t < c.timestamp; });
  for (int looked = 0; it != covering.begin() && looked < kCoverCandidates; ++looked) {
    --it;
    auto c_end = it->calculate_endtime();
    if (c_end && *c_end >= *e_end && models::json_equal(it->data, e.data)) return true;
  }
  return false;
}

// Whether the source holds events before the resume point that no destination event covers.
// A count alone overstates it: the seam heartbeat joins a source event to the destination's
// newest when the two are adjacent with equal data, so one destination event then stands
// for two of the source's. The walk goes back from the resume point page by page and stops
// as soon as the counts of what is older agree.
hl::Result<bool, std::string> lacks_history(const BucketState& st) {
  std::optional<DateTime> cursor = st.resume;
  for (;;) {
    auto src_left = st.source.get_event_count(st.source_id, std::nullopt, cursor);
    if (!src_left) return hl::err(src_left.error());
    auto dst_left = st.dest.get_event_count(st.dest_id, std::nullopt, cursor);
    if (!dst_left) return hl::err(dst_left.error());
    if (*src_left <= *dst_left) return false;
    auto page = st.source.get_events(st.source_id, std::nullopt, cursor, st.limits.page_size);
    if (!page) return hl::err(page.error());
    if (page->empty()) return false;
    DateTime oldest = page->back().timestamp;
    DateTime newest_end = oldest;
    for (const Event& e : *page)
      if (auto end = e.calculate_endtime(); end && *end > newest_end) newest_end = *end;
    auto dst = st.dest.get_events(st.dest_id, oldest, newest_end, std::nullopt);
    if (!dst) return hl::err(dst.error());
    std::stable_sort(dst->begin(), dst->end(), [](const Event& a, const Event& b) { return a.timestamp < b.timestamp; });
    for (const Event& e : *page)
      if (!covered(e, *dst)) return true;
    if (page->size() < st.limits.page_size) return false;
    auto next = oldest.checked_sub(models::Duration::from_nanos(1));
    if (!next) return false;
    cursor = *next;
  }
}

hl::Result<BucketReport, std::string> transfer_bucket(BucketState& st, const PassOptions& options, bool& resolved,
                                                      const Bucket& source_bucket, bool push) {
  auto dest_bucket = resolve_destination(source_bucket, st.dest, push);
  if (!dest_bucket) return hl::err(dest_bucket.error());
  resolved = true;
  st.dest_id = dest_bucket->id;

  auto initial = st.dest.get_event_count(st.dest_id, std::nullopt, std::nullopt);
  if (!initial) return hl::err(initial.error());
  log::info(kTarget, " \u27f3  Syncing bucket '{}'", st.dest_id);

  auto newest = st.dest.get_events(st.dest_id, std::nullopt, std::nullopt, 1);
  if (!newest) return hl::err(newest.error());
  bool from_dest = false, from_beginning = false;
  auto resume = resume_point(st, *newest);
  if (!resume) return hl::err(resume.error());
  if (*resume) {
    st.resume = **resume;
    from_dest = true;
    log::info(kTarget, "   + Resuming at {}", models::format_datetime(*st.resume));
  } else if (st.keys_on_every_page) {
    // Only events beyond the present: everything is read again and they are dropped as duplicates.
    log::info(kTarget, "   + Starting from beginning");
    from_beginning = true;
  } else if (options.start_date) {
    st.resume = *options.start_date;
    log::info(kTarget, "   + Resuming at {}", models::format_datetime(*st.resume));
  } else {
    log::info(kTarget, "   + Starting from beginning");
    from_beginning = true;
  }

  int64_t rec_inserted = 0, rec_deleted = 0;
  if (st.resume)
    if (auto r = reconcile_boundary(st.source, st.dest, st.source_id, st.dest_id, *st.resume, rec_inserted,
                                    rec_deleted);
        !r)
      return hl::err(r.error());
  if (st.keys_on_every_page) {
    auto keys = load_boundary_keys(st.dest, st.dest_id, st.limits.boundary_sample, st.resume);
    if (!keys) return hl::err(keys.error());
    st.keys = std::move(*keys);
  } else if (from_dest) {
    // Only destination events that end at or after the resume point can match an event of
    // the oldest page (every event the walk reads ends there or later).
    auto keys = load_boundary_keys(st.dest, st.dest_id, st.limits.boundary_sample, st.resume);
    if (!keys) return hl::err(keys.error());
    st.keys = std::move(*keys);
  }

  if (from_beginning && !push) {
    auto rows = st.source.get_event_count(st.source_id, std::nullopt, std::nullopt);
    if (!rows) return hl::err(rows.error());
    st.expected_rows = *rows;
  }
  if (auto r = page_through(st); !r) return hl::err(r.error());

  auto final_count = st.dest.get_event_count(st.dest_id, std::nullopt, std::nullopt);
  if (!final_count) return hl::err(final_count.error());
  int64_t events_new = *final_count - *initial;
  // The reconciliation may delete more than it inserts (a twin the source holds once);
  // only a count below what it left means that events vanished.
  if (*final_count < *initial + rec_inserted - rec_deleted)
    return hl::err(fmt::format("Event count of bucket '{}' shrank during sync ({} -> {})", st.dest_id, *initial,
                               *final_count));
  if (events_new == 0) {
    log::info(kTarget, "  \u2713 Already up to date!");
    if (!from_beginning) {
      auto src_count = st.source.get_event_count(st.source_id, std::nullopt, std::nullopt);
      if (!src_count) return hl::err(src_count.error());
      auto missing = *src_count > *final_count ? lacks_history(st) : hl::Result<bool, std::string>(false);
      if (!missing) return hl::err(missing.error());
      if (*missing)
        log::warn(kTarget,
                  "  ! Source bucket '{}' has {} events but destination '{}' has {} after a resume-from-newest pull. "
                  "Older history in the source was not imported. Delete the destination bucket and re-pull to "
                  "recover.",
                  st.source_id, *src_count, st.dest_id, *final_count);
    }
  } else {
    log::info(kTarget, "  = Synced {} new events", events_new);
  }
  return BucketReport{st.dest_id, events_new, st.resume};
}

}  // namespace

hl::Result<std::vector<Bucket>, std::string> exclude_synced_buckets(const BucketMap& buckets,
                                                                    const std::optional<std::vector<std::string>>& filter,
                                                                    const std::optional<std::string>& device_id) {
  bool all = !filter || filter->empty() || std::find(filter->begin(), filter->end(), "*") != filter->end();
  std::vector<Bucket> out;
  for (const auto& [id, b] : buckets) {
    if (is_synced_bucket(id)) {
      log::debug(kTarget, " - Skipping already-synced bucket '{}'", id);
      continue;
    }
    if (!all && std::find(filter->begin(), filter->end(), id) == filter->end()) continue;
    Bucket copy = b;
    if (copy.hostname == "unknown") {
      if (!device_id)
        return hl::err(fmt::format("Bucket '{}' has an unknown hostname/device ID and there is no source device ID to "
                                   "substitute; refusing to sync it without provenance",
                                   id));
      log::warn(kTarget, " ! Bucket hostname/device ID was invalid, setting to device ID/hostname");
      copy.hostname = *device_id;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

hl::Result<std::vector<BucketReport>, std::string> sync_datastores(const AccessMethod& source,
                                                                   const AccessMethod& dest, bool push,
                                                                   const std::optional<std::string>& device_id,
                                                                   const PassOptions& options,
                                                                   const TransferLimits& limits) {
  log::info(kTarget, "Syncing {} to {}", source.describe(), dest.describe());
  auto listed = source.get_buckets();
  if (!listed) return hl::err(fmt::format("Failed to list buckets in {}: {}", source.describe(), listed.error()));
  auto chosen = exclude_synced_buckets(*listed, options.buckets, device_id);
  if (!chosen) return hl::err(chosen.error());
  if (options.buckets)
    for (const auto& want : *options.buckets) {
      if (want == "*") continue;
      bool found = std::any_of(chosen->begin(), chosen->end(), [&](const Bucket& b) { return b.id == want; });
      if (!found) log::error(kTarget, " ! Bucket \"{}\" not found in source datastore", want);
    }
  // Oldest last event first; buckets without metadata (every bucket the server lists) keep
  // the listing's order, which is by id.
  std::stable_sort(chosen->begin(), chosen->end(), [](const Bucket& a, const Bucket& b) {
    if (!a.metadata.end || !b.metadata.end) return !a.metadata.end && b.metadata.end;
    return *a.metadata.end < *b.metadata.end;
  });

  std::vector<BucketReport> reports;
  size_t attempted = 0, succeeded = 0;
  std::optional<std::string> last_error;
  for (const Bucket& b : *chosen) {
    ++attempted;
    BucketState st{source, dest, limits, b.id, {}, std::nullopt, 0, false, std::nullopt, {}};
    bool resolved = false;
    auto r = transfer_bucket(st, options, resolved, b, push);
    if (r) {
      reports.push_back(std::move(*r));
      ++succeeded;
      continue;
    }
    if (!resolved)
      log::warn(kTarget, " ! Skipping bucket '{}': {}", b.id, r.error());
    else
      log::warn(kTarget,
                " ! Skipping sync for bucket '{}': {}. Destination may already contain a partial write; next pass "
                "resumes from dest newest",
                b.id, r.error());
    last_error = r.error();
  }
  if (attempted > 0 && succeeded == 0)
    return hl::err(fmt::format("all {} buckets failed; last error: {}", attempted, last_error.value_or("unknown")));
  return reports;
}

hl::Result<void, std::string> reconcile_boundary(const AccessMethod& source, const AccessMethod& dest,
                                                 const std::string& source_id, const std::string& dest_id,
                                                 DateTime resume, int64_t& inserted, int64_t& deleted) {
  // Event times are nanosecond counts: a window start outside them cannot be asked for.
  auto window_start = resume.checked_sub(models::Duration::from_secs(kWindowSecs));
  if (!window_start || !window_start->unix_nanos())
    return hl::err(fmt::format("Resume point {} minus 7 days is outside the date range",
                               models::format_datetime(resume)));
  // A source row that cannot be read would look like an event the source no longer holds,
  // and its copy here would be deleted: the rows are counted first (a row added meanwhile
  // only raises what is read) and a window with fewer events than rows is refused.
  auto rows = source.get_event_count(source_id, window_start, resume);
  if (!rows) return hl::err(rows.error());
  auto src = source.get_events(source_id, window_start, resume, std::nullopt);
  if (!src) return hl::err(src.error());
  if (int64_t(src->size()) < *rows)
    return hl::err(fmt::format("Source bucket '{}' has {} events between {} and {} of which only {} could be read; "
                               "not reconciling against a partial copy",
                               source_id, *rows, models::format_datetime(*window_start),
                               models::format_datetime(resume), src->size()));
  auto dst = dest.get_events(dest_id, window_start, resume, std::nullopt);
  if (!dst) return hl::err(dst.error());

  using Key = std::pair<DateTime, int64_t>;
  auto group = [&](std::vector<Event>& events) {
    std::map<Key, std::vector<Event>> out;
    for (Event& e : events)
      if (e.timestamp >= *window_start && e.timestamp < resume)
        out[{e.timestamp, nanos_or_zero(e.duration.total_nanos())}].push_back(std::move(e));
    return out;
  };
  auto src_groups = group(*src);
  auto dst_groups = group(*dst);

  for (auto& [key, sources] : src_groups) {
    auto it = dst_groups.find(key);
    if (it == dst_groups.end()) continue;
    std::vector<Event> dests = std::move(it->second);
    dst_groups.erase(it);
    std::vector<Event> to_insert;
    for (Event& s : sources) {
      auto match = std::find_if(dests.begin(), dests.end(),
                                [&](const Event& d) { return models::json_equal(d.data, s.data); });
      if (match != dests.end())
        dests.erase(match);
      else
        to_insert.push_back(std::move(s));
    }
    if (to_insert.empty() && dests.empty()) continue;
    if (!to_insert.empty()) {
      for (Event& e : to_insert) e.id.reset();
      int64_t n = int64_t(to_insert.size());
      if (auto r = dest.insert_events(dest_id, std::move(to_insert)); !r) return r;
      inserted += n;
    }
    std::vector<int64_t> ids;
    for (const Event& d : dests)
      if (d.id) ids.push_back(*d.id);
    if (!ids.empty()) {
      int64_t n = int64_t(ids.size());
      if (auto r = dest.delete_event(dest_id, std::move(ids)); !r) return r;
      deleted += n;
    }
    log::info(kTarget, "   ~ Reconciled edited event at {}", models::format_datetime(key.first));
  }
  return {};
}

hl::Result<BoundaryKeys, std::string> load_boundary_keys(const AccessMethod& dest, const std::string& dest_id,
                                                         uint64_t sample, std::optional<DateTime> since) {
  auto events = dest.get_events(dest_id, since, std::nullopt, sample);
  if (!events) return hl::err(fmt::format("Failed to fetch destination boundary events for dedup: {}", events.error()));
  BoundaryKeys keys;
  for (const Event& e : *events) ++keys[boundary_key(e)];
  return keys;
}

uint64_t skip_boundary_duplicates(BoundaryKeys& keys, std::vector<Event>& events) {
  uint64_t dropped = 0;
  std::vector<Event> kept;
  kept.reserve(events.size());
  for (Event& e : events) {
    auto it = keys.find(boundary_key(e));
    if (it != keys.end() && it->second > 0) {
      --it->second;
      ++dropped;
      continue;
    }
    kept.push_back(std::move(e));
  }
  events = std::move(kept);
  return dropped;
}

}  // namespace hl::sync
