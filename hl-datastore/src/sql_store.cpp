// SqlStore: the SQL of buckets, events and key-value rows, and the bucket cache beside it.
#include "sql_store.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "hl/models/debug_text.h"
#include "hl/models/floor_div.h"
#include "hl/models/log.h"
#include "hl/transform/heartbeat.h"
#include "range.h"

namespace hl::datastore {

namespace {

// Runs the SQL for buckets, events and key-value rows on the connection it is given, beside a
// bucket cache that supplies row ids and the time span of each bucket. Range reads go through
// plan_range_read, which picks an index and scan limits, and then through a function that runs the
// plan. Heartbeats are merged into the last event of a bucket, and a deferred merge stays in
// memory until flush_merge writes it, so merges must be flushed before the commit. Writes stand
// between before_write and after_write, which keep the span bounds behind the scan limits valid.
constexpr std::string_view kLog = "hl_datastore::datastore";

DatastoreError internal(std::string_view what, const sqlite::Error& e) {
  return DatastoreError::internal(fmt::format("{}: {}", what, e.text()));
}

DatastoreError internal_debug(std::string_view what, const sqlite::Error& e) {
  return DatastoreError::internal(fmt::format("{}: {}", what, e.debug_string()));
}

// "2301-05-06 07:08:09.500 UTC"
std::string display_datetime(DateTime t) {
  std::string s = models::format_datetime(t);
  if (auto pos = s.find('T'); pos != std::string::npos) s[pos] = ' ';
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s + " UTC";
}

// The duration as whole milliseconds (truncated toward zero) divided by 1000.
double duration_display_secs(models::Duration d) {
  // Seconds times 10^9 can exceed 64 bits, hence the wide type. 1.2345678 s is 1,234,567,800 ns,
  // then 1234 ms, and is shown as 1.234.
  __int128 ns = static_cast<__int128>(d.secs()) * 1'000'000'000 + d.subsec_nanos();
  __int128 ms = ns / 1'000'000;
  return static_cast<double>(ms) / 1000.0;
}

std::string json_text(const Json& j) { return models::to_json_text(j); }

// Valid JSON of another kind, such as [1] or 3, is refused too, so what this returns is an object.
hl::Result<Json, std::string> parse_object(std::string_view text) {
  auto j = models::parse_json(text);
  if (!j) return hl::err(j.error().text());
  if (!j->is_object()) return hl::err(std::string("invalid type: not a JSON object"));
  return std::move(*j);
}

int64_t unix_now_secs() { return DateTime::now().unix_secs(); }

// An overflow gives the minimum, which is right only for b >= 0. The span bounds passed here keep
// to that.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_sub_overflow(a, b, &r) ? std::numeric_limits<int64_t>::min() : r;
}

// The counterpart for the upper limit: an overflow gives the maximum, so b must again not be
// negative.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

// The terms that scan_limits adds to a range read, bound as ?5 and ?6.
constexpr std::string_view kScanLimitTerms = " AND starttime >= ?5 AND endtime <= ?6";

struct PlannedRange {
  int64_t start;
  int64_t end;
};

// Steps shared by the range read and the count: nullopt when no row can match.
std::optional<PlannedRange> plan_range(std::optional<DateTime> start, std::optional<DateTime> end,
                                       std::string_view reversed_warning) {
  if (range_outside_storable_span(start, end)) return std::nullopt;
  PlannedRange r{range_start_nanos(start), range_end_nanos(end)};
  // A range with start == end is valid and matches the events that touch that instant. A reversed
  // one is logged and answered as empty, not as an error.
  if (r.start > r.end) {
    log::warn(kLog, "{}", reversed_warning);
    return std::nullopt;
  }
  return r;
}

}  // namespace

hl::Result<models::EventData, std::string> parse_data(std::string_view text) {
  return parse_object(text).map([](Json j) { return models::EventData(std::move(j)); });
}

// Returns the parsed data of a text and reuses an earlier parse where it can. Without a shared
// table each text has one slot, chosen by its hash, and two texts that meet in a slot push each
// other out: this costs a new parse but gives no wrong data, since the full text is compared.
hl::Result<models::EventData, std::string> DataInterner::get(std::string_view text) {
  if (shared_) return shared_->get(text);
  if (slots_.empty()) slots_.resize(kSlots);
  Slot& slot = slots_[std::hash<std::string_view>{}(text) % kSlots];
  // An unused slot holds an empty text, so without the flag an empty input would match it and get
  // data that was never parsed.
  if (slot.used && slot.text == text) return slot.data;
  // Parsed before the slot is touched, so a text that fails leaves the earlier entry usable.
  auto parsed = parse_data(text);
  if (!parsed) return hl::err(std::move(parsed.error()));
  slot.text.assign(text);
  slot.data = std::move(*parsed);
  slot.used = true;
  return slot.data;
}

// ---- conversions ----

DsResult<EventRange> event_to_range(const Event& event) {
  auto start = event.timestamp.unix_nanos();
  auto dur = event.duration.total_nanos();
  int64_t end = 0;
  // Start and duration can each fit 64 bits while their sum does not: 9.2e18 ns plus 1e17 ns
  // passes the limit of about 9.22e18. The two null checks must come first, as the addition
  // dereferences both values.
  if (!start || !dur || __builtin_add_overflow(*start, *dur, &end)) {
    return hl::err(DatastoreError::invalid_event(
        fmt::format("Event at {} with duration {}s is outside the supported time range (1677-2262)",
                    display_datetime(event.timestamp), models::display_f64(duration_display_secs(event.duration)))));
  }
  return EventRange{*start, end};
}

// An event without an id passes, as SQLite gives it one; a given id must lie in 0 to
// kMaxGivenEventId, both included. The events table is AUTOINCREMENT, so a given id also moves the
// point from which new ids are counted, and once the largest 64-bit id has been used SQLite
// refuses further inserts.
DsResult<void> check_given_id(const Event& event) {
  if (!event.id || (*event.id >= 0 && *event.id <= kMaxGivenEventId)) return {};
  return hl::err(DatastoreError::invalid_event(
      fmt::format("Event id {} is outside the ids the datastore keeps (0 to {})", *event.id, kMaxGivenEventId)));
}

// Moves events with ids above kMaxGivenEventId down to free ids and lowers the id sequence to
// match. Returns the number of rows moved, which is 0 both when nothing had to be done and when
// only the sequence was too high.
DsResult<uint64_t> repair_event_id_sequence(sqlite::Connection& conn) {
  auto fail = [](std::string_view what, const sqlite::Error& e) {
    return hl::err(DatastoreError::internal(fmt::format("Failed to repair the event id sequence ({}): {}", what,
                                                        e.text())));
  };
  {
    // sqlite_sequence holds the highest id an AUTOINCREMENT table has used. If it is within the
    // limit, the function returns without taking a write lock. The enclosing block ends this
    // statement before the transaction begins.
    auto seq = conn.prepare("SELECT 1 FROM sqlite_sequence WHERE name = 'events' AND seq > ?1");
    if (!seq) return fail("read", seq.error());
    if (auto r = seq->bind_all(kMaxGivenEventId); !r) return fail("read", r.error());
    auto row = seq->step();
    if (!row) return fail("read", row.error());
    if (!*row) return uint64_t{0};
  }

  // IMMEDIATE takes the write lock now, so no other connection can add rows between reading the
  // high ids and moving them. No transaction may be open on conn yet.
  if (auto r = conn.execute_batch("BEGIN IMMEDIATE"); !r) return fail("begin", r.error());
  auto body = [&]() -> hl::Result<uint64_t, sqlite::Error> {
    auto high = conn.prepare("SELECT id FROM events WHERE id > ?1 ORDER BY id");
    if (!high) return hl::err(std::move(high.error()));
    if (auto r = high->bind_all(kMaxGivenEventId); !r) return hl::err(std::move(r.error()));
    // The ids are collected before the first update, because changing ids while stepping through
    // them would alter the scan itself.
    std::vector<int64_t> ids;
    for (;;) {
      auto more = high->step();
      if (!more) return hl::err(std::move(more.error()));
      if (!*more) break;
      ids.push_back(high->column_int64(0));
    }
    // Each row goes to one above the highest id within the limit, and the next row counts from
    // there. With ids up to 7 in place, two high rows become 8 and 9, in their old order because
    // the list is ascending.
    auto move = conn.prepare(
        "UPDATE events SET id = (SELECT coalesce(max(id), 0) + 1 FROM events WHERE id <= ?2) WHERE id = ?1");
    if (!move) return hl::err(std::move(move.error()));
    for (int64_t id : ids)
      if (auto r = move->bind_all(id, kMaxGivenEventId).and_then([&] { return move->run(); }); !r)
        return hl::err(std::move(r.error()));
    // SQLite counts on from the stored sequence even when the rows are gone, so without this the
    // next event would again get an id above the limit.
    if (auto r = conn.execute_batch(
            "UPDATE sqlite_sequence SET seq = (SELECT coalesce(max(id), 0) FROM events) WHERE name = 'events'");
        !r)
      return hl::err(std::move(r.error()));
    if (auto r = conn.execute_batch("COMMIT"); !r) return hl::err(std::move(r.error()));
    return static_cast<uint64_t>(ids.size());
  };
  auto moved = body();
  if (!moved) {
    // Some errors make SQLite roll back by itself, and a ROLLBACK without a transaction is an
    // error, so the state is asked first.
    if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
    return fail("write", moved.error());
  }
  return *moved;
}

DateTime nanos_to_datetime(int64_t nanos) { return DateTime::from_unix_nanos(nanos); }

models::Duration span_between(int64_t start, int64_t end) {
  // The difference of two i64 fits in 65 bits; its seconds fit an i64.
  __int128 diff = static_cast<__int128>(end) - start;
  // Floor division keeps the remainder non-negative for an end before the start: -1,500,000,000 ns
  // becomes -2 s and 500,000,000 ns.
  const auto [secs, rem] = models::floor_divide<__int128>(diff, 1'000'000'000);
  return models::Duration::from_parts(static_cast<int64_t>(secs), static_cast<int32_t>(rem));
}

// Expects the columns id, starttime, endtime, data in this order. Errors come back as plain text,
// so that each caller can decide whether a bad row fails the read or is skipped.
hl::Result<Event, std::string> row_to_event(const sqlite::Statement& row,
                                            std::optional<std::pair<int64_t, int64_t>> clip, DataInterner* interner) {
  auto id = row.column_int64_strict(0);
  auto start = row.column_int64_strict(1);
  auto end = row.column_int64_strict(2);
  auto data = row.column_text_strict(3);
  if (!id || !start || !end) return hl::err(std::string("Invalid column type: expected an integer"));
  if (!data) return hl::err(std::string("Invalid column type: data is not text"));
  int64_t s = *start, e = *end;
  // Cuts the event to the range asked for: 10..50 clipped to 20..30 starts at 20 and lasts 10. The
  // stored row is not changed.
  if (clip) {
    s = std::max(s, clip->first);
    e = std::min(e, clip->second);
  }
  auto parsed = interner ? interner->get(*data) : parse_data(*data);
  if (!parsed) return hl::err("Conversion error in data column: " + parsed.error());
  return Event{*id, nanos_to_datetime(s), span_between(s, e), std::move(*parsed)};
}

// The form kept in buckets.created: "2024-01-02T03:04:05Z" is written as "2024-01-02
// 03:04:05+00:00". parse_created puts the 'T' back before it parses.
std::string format_created(DateTime t) {
  std::string s = models::format_datetime(t);
  if (auto pos = s.find('T'); pos != std::string::npos) s[pos] = ' ';
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s + "+00:00";
}

hl::Result<DateTime, std::string> parse_created(std::string_view text) {
  std::string s(text);
  // The date part is "YYYY-MM-DD" (or a signed longer year); the first blank after it
  // separates the time.
  if (auto pos = s.find(' '); pos != std::string::npos && pos >= 10) s[pos] = 'T';
  return models::parse_datetime_relaxed(s);
}

// ---- bucket signature ----

DsResult<BucketSignature> query_bucket_signature(sqlite::Connection& conn) {
  auto fail = [](const sqlite::Error& e) {
    return hl::err(DatastoreError::internal(fmt::format("Failed to read bucket signature: {}", e.text())));
  };
  // The inner ORDER BY is there to join the names in row id order. Count and highest id alone
  // would miss a renamed bucket, so the names are part of the signature. On an empty table max and
  // group_concat are NULL, which coalesce turns into 0 and an empty text.
  auto st = conn.prepare_cached(
      "SELECT count(*), coalesce(max(id), 0), coalesce(group_concat(name, char(10)), '') "
      "FROM (SELECT id, name FROM buckets ORDER BY id)");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(sqlite::Error{SQLITE_ERROR, SQLITE_ERROR, "no row"});
  BucketSignature sig;
  sig.count = st->column_int64(0);
  sig.max_id = st->column_int64(1);
  sig.names = std::string(st->column_text(2));
  return sig;
}

// ---- buckets ----

DsResult<void> SqlStore::get_stored_buckets(sqlite::Connection& conn) {
  // Read before the buckets: if another connection commits between the two queries, the kept
  // signature is the older one and still differs from the file's.
  auto sig = query_bucket_signature(conn);
  if (!sig) return hl::err(std::move(sig.error()));
  // The outer join keeps buckets without events. Their min and max are NULL, so the metadata start
  // and end stay unset.
  auto st = conn.prepare_cached(
      "SELECT buckets.id, buckets.name, buckets.type, buckets.client, buckets.hostname, buckets.created, "
      "min(events.starttime), max(events.endtime), buckets.data "
      "FROM buckets LEFT OUTER JOIN events ON buckets.id = events.bucketrow GROUP BY buckets.id");
  if (!st) return hl::err(internal("Failed to prepare get_stored_buckets SQL statement", st.error()));
  auto corrupt = [](std::string_view why) {
    return hl::err(
        DatastoreError::internal(fmt::format("Failed to parse bucket from SQLite, database is corrupt! {}", why)));
  };
  // Filled aside and moved into place at the end, so an error at any row leaves the previous cache
  // as it was.
  BucketCache fresh;
  bool first = true;
  for (;;) {
    auto row = st->step();
    if (!row) {
      // A failure before any row is reported as a failed query, one after a row as a corrupt
      // database.
      if (first) return hl::err(internal_debug("Failed to query get_stored_buckets SQL statement", row.error()));
      return corrupt(row.error().debug_string());
    }
    first = false;
    if (!*row) break;
    Bucket b;
    auto bid = st->column_int64_strict(0);
    auto name = st->column_text_strict(1);
    auto type = st->column_text_strict(2);
    auto client = st->column_text_strict(3);
    auto hostname = st->column_text_strict(4);
    auto created = st->column_text_strict(5);
    auto data = st->column_text_strict(8);
    if (!bid || !name || !type || !client || !hostname || !created || !data)
      return corrupt("InvalidColumnType: a bucket column holds NULL or a value of another kind");
    b.bid = *bid;
    b.id = std::string(*name);
    b.type = std::string(*type);
    b.client = std::string(*client);
    b.hostname = std::string(*hostname);
    auto when = parse_created(*created);
    if (!when) return corrupt(fmt::format("Invalid created date-time {:?}: {}", std::string(*created), when.error()));
    b.created = *when;
    if (!st->column_is_null(6)) b.metadata.start = nanos_to_datetime(st->column_int64(6));
    if (!st->column_is_null(7)) b.metadata.end = nanos_to_datetime(st->column_int64(7));
    auto parsed = parse_object(*data);
    if (!parsed) return corrupt(fmt::format("Failed to parse data to JSON: {}", parsed.error()));
    b.data = std::move(*parsed);
    std::string key = b.id;
    fresh.emplace(std::move(key), std::move(b));
  }
  buckets_ = std::move(fresh);
  signature_ = std::move(*sig);
  // Bounds are kept by bucket row id and belong to the old state of the file, so they are learned
  // again.
  span_bounds_.clear();
  return {};
}

// The pointer leads into the cache: it must not be used after the bucket is deleted or the cache
// is loaded again.
const Bucket* SqlStore::find_bucket(std::string_view bucket_id) const {
  auto it = buckets_.find(bucket_id);
  return it == buckets_.end() ? nullptr : &it->second;
}

DsResult<Bucket> SqlStore::get_bucket(std::string_view bucket_id) const {
  if (const Bucket* b = find_bucket(bucket_id)) return *b;
  return hl::err(DatastoreError::no_such_bucket(std::string(bucket_id)));
}

// Stores the bucket row, then the cache entry, then the events that came with the bucket. It opens
// no transaction, so if the events fail, undoing the bucket row is left to the caller's
// transaction.
DsResult<void> SqlStore::create_bucket(sqlite::Connection& conn, Bucket bucket) {
  if (!bucket.created) bucket.created = DateTime::now();
  std::optional<std::vector<Event>> events = std::move(bucket.events);
  // Moving from an optional leaves it engaged, so it is reset; the cached bucket is not to carry a
  // list of events.
  bucket.events.reset();
  if (events) {
    // Times are checked before the bucket row is written, so an event outside the storable range
    // does not leave an empty bucket behind.
    for (const Event& e : *events) {
      if (auto r = event_to_range(e); !r) return hl::err(std::move(r.error()));
    }
  }
  auto st = conn.prepare_cached(
      "INSERT INTO buckets (name, type, client, hostname, created, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return hl::err(internal("Failed to prepare create_bucket SQL statement", st.error()));
  std::string created = format_created(*bucket.created);
  std::string data = json_text(bucket.data);
  auto r = st->bind_all(bucket.id, bucket.type, bucket.client, bucket.hostname, created, data);
  before_write(conn);
  if (r) r = st->run();
  if (!r) {
    // Only the name's uniqueness says that the bucket exists; NOT NULL, CHECK or a trigger
    // refusing the row is another failure.
    int why = r.error().extended_code;
    if (why == SQLITE_CONSTRAINT_UNIQUE || why == SQLITE_CONSTRAINT_PRIMARYKEY)
      return hl::err(DatastoreError::bucket_already_exists(bucket.id));
    return hl::err(internal("Failed to execute create_bucket SQL statement", r.error()));
  }
  after_write(conn);
  log::info(kLog, "Created bucket {}", bucket.id);
  // Has to be read before insert_events adds rows, as each insert on the connection changes this
  // value.
  bucket.bid = conn.last_insert_rowid();
  // A new row id has no events yet (unless a file holds rows of a bucket that never was):
  // one index seek makes its span bound known, so that its first range reads need no scan.
  if (span_bounds_enabled_ && version_ >= 6 && sync_span_bounds(conn)) {
    if (auto bound = read_span_bound(conn, *bucket.bid)) span_bounds_[*bucket.bid] = *bound;
  }
  std::string id = bucket.id;
  // insert_events looks the bucket up in the cache to get its row id, so the entry must exist
  // before the call below.
  buckets_.insert_or_assign(id, std::move(bucket));
  if (events && !events->empty()) {
    auto stored = insert_events(conn, id, std::move(*events));
    if (!stored) return hl::err(std::move(stored.error()));
  }
  return {};
}

// Removes the events and then the bucket. No transaction is opened here, so the two deletes stand
// or fall together only inside the caller's.
DsResult<void> SqlStore::delete_bucket(sqlite::Connection& conn, std::string_view bucket_id) {
  const Bucket* b = find_bucket(bucket_id);
  if (!b) return hl::err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  // Copied out because b points into the cache entry that is erased at the end.
  int64_t bid = b->bid.value_or(0);
  before_write(conn);
  // Events go first: their bucketrow references buckets(id), and with foreign keys enforced SQLite
  // refuses to delete a bucket that still has events.
  for (std::string_view sql : {"DELETE FROM events WHERE bucketrow = ?1", "DELETE FROM buckets WHERE id = ?1"}) {
    auto st = conn.prepare(sql);
    if (!st) return hl::err(DatastoreError::internal(st.error().text()));
    if (auto r = st->bind_all(bid).and_then([&] { return st->run(); }); !r)
      return hl::err(DatastoreError::internal(r.error().text()));
  }
  after_write(conn);
  span_bounds_.erase(bid);
  if (auto it = buckets_.find(bucket_id); it != buckets_.end()) buckets_.erase(it);
  return {};
}

// Only widens: 100..200 with a new event at 150..250 becomes 100..250. After a delete the span may
// shrink, which is the work of refresh_bucket_bounds.
void SqlStore::update_bucket_metadata(std::string_view bucket_id, EventRange range) {
  auto it = buckets_.find(bucket_id);
  if (it == buckets_.end()) return;
  models::BucketMetadata& m = it->second.metadata;
  DateTime start = nanos_to_datetime(range.starttime);
  DateTime end = nanos_to_datetime(range.endtime);
  if (!m.start || *m.start > start) m.start = start;
  if (!m.end || *m.end < end) m.end = end;
}

// ---- events ----

DsResult<std::vector<Event>> SqlStore::insert_events(sqlite::Connection& conn, std::string_view bucket_id,
                                                     std::vector<Event> events) {
  // The lookup supplies the row id that the events are stored under, so a bucket missing from the
  // cache is refused even if the file has it.
  const Bucket* b = find_bucket(bucket_id);
  if (!b) return hl::err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  int64_t bid = b->bid.value_or(0);
  // All ids and times are checked before the first insert, so one invalid event keeps the whole
  // batch out. A failure of SQLite itself can still come midway, with the earlier rows already in
  // the open transaction.
  std::vector<EventRange> ranges;
  ranges.reserve(events.size());
  for (const Event& e : events) {
    if (auto r = check_given_id(e); !r) return hl::err(std::move(r.error()));
    auto r = event_to_range(e);
    if (!r) return hl::err(std::move(r.error()));
    ranges.push_back(*r);
  }
  // An id that names a row of another bucket is not taken over: the event gets a new row id
  // here instead, and the other bucket's row stays as it is.
  auto st = conn.prepare_cached(
      "INSERT OR REPLACE INTO events(bucketrow, id, starttime, endtime, data) "
      "VALUES (?1, CASE WHEN EXISTS (SELECT 1 FROM events WHERE id = ?2 AND bucketrow <> ?1) "
      "THEN NULL ELSE ?2 END, ?3, ?4, ?5)");
  if (!st) return hl::err(internal("Failed to prepare insert_events SQL statement", st.error()));
  std::string data;
  before_write(conn);
  for (size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    // One buffer serves the whole batch and keeps its capacity from row to row.
    data.clear();
    models::append_json_text(data, e.data);
    if (auto r = st->bind_all(bid, e.id, ranges[i].starttime, ranges[i].endtime, data).and_then([&] {
          return st->run();
        });
        !r) {
      return hl::err(DatastoreError::internal(
          fmt::format("Failed to insert event: {}, {}", models::clipped_text(e.debug_string(), models::kQuotedInputLimit),
                      r.error().text())));
    }
    // A replaced row may have been the longest of the bucket. The bound then stays larger than
    // needed, which costs some scanned rows but loses no event.
    widen_span_bound(bid, ranges[i]);
    update_bucket_metadata(bucket_id, ranges[i]);
    // The id may be the given one, a new one for an event without an id, or a new one because
    // another bucket held it. The returned events thus name their real rows, which a later replay
    // or heartbeat merge relies on.
    e.id = conn.last_insert_rowid();
  }
  after_write(conn);
  return events;
}

// event_id alone names the row; an id inside `event` is not looked at. Nothing here checks that
// the row is the bucket's last one.
DsResult<void> SqlStore::replace_last_event(sqlite::Connection& conn, std::string_view bucket_id, int64_t event_id,
                                            const Event& event) {
  if (!find_bucket(bucket_id)) return hl::err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  auto range = event_to_range(event);
  if (!range) return hl::err(std::move(range.error()));
  return update_row(conn, bucket_id, event_id, *range, json_text(event.data));
}

// Rewrites times and data of one row. Both replace_last_event and flush_merge end here, so the
// bound and metadata follow either kind of merge.
DsResult<void> SqlStore::update_row(sqlite::Connection& conn, std::string_view bucket_id, int64_t event_id,
                                    EventRange range, std::string_view data) {
  const Bucket* b = find_bucket(bucket_id);
  if (!b) return hl::err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  int64_t bid = b->bid.value_or(0);
  auto st = conn.prepare_cached(
      "UPDATE events SET starttime = ?2, endtime = ?3, data = ?4 WHERE bucketrow = ?1 AND id = ?5");
  if (!st) return hl::err(internal("Failed to prepare replace_last_event SQL statement", st.error()));
  auto r = st->bind_all(bid, range.starttime, range.endtime, data, event_id);
  before_write(conn);
  if (r) r = st->run();
  if (!r) return hl::err(internal("Failed to execute replace_last_event SQL statement", r.error()));
  // An UPDATE that matches nothing still succeeds in SQLite, so the row count is what shows a
  // missing event, or an id that belongs to another bucket.
  if (conn.changes() == 0) {
    return hl::err(DatastoreError::internal(
        fmt::format("replace_last_event matched 0 rows for event_id {} - cache/DB inconsistency", event_id)));
  }
  widen_span_bound(bid, range);
  after_write(conn);
  update_bucket_metadata(bucket_id, range);
  return {};
}

// Turns a bucket and a time range into what the two read functions need: row id, clamped range,
// index to use and optional scan limits. An impossible range gives a plan marked empty, which is
// then answered without SQL.
DsResult<RangeReadPlan> SqlStore::plan_range_read(sqlite::Connection& conn, std::string_view bucket_id,
                                                  std::optional<DateTime> start, std::optional<DateTime> end,
                                                  bool limited, RangeReadKind kind) {
  const Bucket* b = find_bucket(bucket_id);
  if (!b) return hl::err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  RangeReadPlan plan;
  plan.bid = b->bid.value_or(0);
  auto range = plan_range(start, end,
                          kind == RangeReadKind::Events ? "Starttime in event query was lower than endtime!"
                                                        : "Endtime in event count query was lower than starttime!");
  if (!range) {
    plan.empty = true;
    return plan;
  }
  plan.start = range->start;
  plan.end = range->end;
  plan.table = event_table_expression(version_, *b, range->start, range->end, limited);
  if (plan.table == kEndtimeIndexTable) {
    // The endtime index gives its rows in another order than the read's, and SQLite sorts
    // them in a temporary b-tree, which costs about as much again as the read. Once the
    // bucket's longest event closes the starttime index's scan at start - M, that index
    // serves the range in the read's own order at no more than twice the rows.
    if (auto scan = scan_limits(conn, *b, range->start, range->end, false, limited)) {
      // Compares the stretch of time each index would walk. In a bucket of 0..1000 with a bound of
      // 100, the range 800..900 walks 700..900 by start and 800..1000 by end: 200 against 200, so
      // the starttime index is taken. The dereferences hold because scan_limits gives a value only
      // after finding both times storable, and the wide type holds differences beyond 64 bits.
      const __int128 by_start = static_cast<__int128>(range->end) - std::max(scan->lo, *b->metadata.start->unix_nanos());
      const __int128 by_end = static_cast<__int128>(std::min(scan->hi, *b->metadata.end->unix_nanos())) - range->start;
      if (by_start <= 2 * by_end) {
        plan.table = kStarttimeIndexTable;
        plan.scan = std::pair{scan->lo, scan->hi};
        return plan;
      }
    }
  }
  // Also reached when the endtime index stays the choice. The flag then makes scan_limits count
  // the waste above the range instead of below it.
  if (auto scan = scan_limits(conn, *b, range->start, range->end, plan.table == kEndtimeIndexTable, limited))
    plan.scan = std::pair{scan->lo, scan->hi};
  return plan;
}

// The limit only tells the planner that the read may stop early; the reading function applies it.
DsResult<std::vector<Event>> SqlStore::get_events(sqlite::Connection& conn, std::string_view bucket_id,
                                                  std::optional<DateTime> start, std::optional<DateTime> end,
                                                  std::optional<uint64_t> limit, EventReadMode mode) {
  auto plan = plan_range_read(conn, bucket_id, start, end, limit.has_value(), RangeReadKind::Events);
  if (!plan) return hl::err(std::move(plan.error()));
  return read_planned_events(conn, *plan, bucket_id, limit, mode);
}

DsResult<int64_t> SqlStore::get_event_count(sqlite::Connection& conn, std::string_view bucket_id,
                                            std::optional<DateTime> start, std::optional<DateTime> end) {
  auto plan = plan_range_read(conn, bucket_id, start, end, false, RangeReadKind::Count);
  if (!plan) return hl::err(std::move(plan.error()));
  return count_planned_events(conn, *plan);
}

// Needs a plan and a connection but no bucket cache, so a plan can be run apart from the store
// that made it. Strict fails on a bad row, the other modes log it and go on; stopped_early is set
// only when stepping fails after at least one row.
DsResult<std::vector<Event>> read_planned_events(sqlite::Connection& conn, const RangeReadPlan& plan,
                                                 std::string_view bucket_id, std::optional<uint64_t> limit,
                                                 EventReadMode mode, bool* stopped_early, DataTable* shared) {
  if (plan.empty) return std::vector<Event>{};
  // SQLite takes a negative LIMIT as no limit. A limit beyond the signed range is clamped, since a
  // plain cast could turn it negative and so into "all rows".
  int64_t bound_limit = -1;
  if (limit)
    bound_limit = *limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                      ? std::numeric_limits<int64_t>::max()
                      : static_cast<int64_t>(*limit);
  // Both ends are inclusive: an event of 10..20 matches the range 20..30. The id closes the order,
  // so that events with equal times come back in the same order on every read.
  std::string sql = fmt::format(
      "SELECT id, starttime, endtime, data FROM {} "
      "WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3{} "
      "ORDER BY starttime DESC, endtime ASC, id ASC LIMIT ?4",
      plan.table, plan.scan ? kScanLimitTerms : std::string_view());
  auto st = conn.prepare_cached(sql);
  if (!st) return hl::err(internal("Failed to prepare get_events SQL statement", st.error()));
  auto bound = st->bind_all(plan.bid, plan.start, plan.end, bound_limit);
  // ?5 and ?6 are in the statement only when the plan has limits, so they are bound under the same
  // condition.
  if (bound && plan.scan) bound = st->bind_from(5, plan.scan->first, plan.scan->second);
  if (!bound) return hl::err(internal("Failed to map get_events SQL statement", bound.error()));
  std::optional<std::pair<int64_t, int64_t>> clip;
  if (mode == EventReadMode::Clipped) clip = std::pair{plan.start, plan.end};
  std::vector<Event> out;
  // Without a table shared with other reads, the read has its own: the slots alone miss most
  // rows of a bucket whose windows change at every row (a few thousand of them, taken in turn),
  // and each miss made another object of the same data.
  std::optional<DataTable> own;
  // `own` is declared ahead of the interner that uses it and so outlives it.
  if (!shared) shared = &own.emplace();
  DataInterner interner(shared);
  bool first = true;
  for (;;) {
    auto row = st->step();
    // Without a row the read fails in every mode. After that, Strict still fails, while the others
    // return what they have: the newest events, since the order is by start time descending.
    if (!row) {
      if (first) return hl::err(internal("Failed to map get_events SQL statement", row.error()));
      std::string msg = fmt::format("Failed to read events in bucket {}: {}", bucket_id, row.error().text());
      if (mode == EventReadMode::Strict) return hl::err(DatastoreError::internal(msg));
      log::warn(kLog, "{}", msg);
      if (stopped_early) *stopped_early = true;
      return out;
    }
    first = false;
    if (!*row) break;
    auto ev = row_to_event(*st, clip, &interner);
    // Only this row is left out and stopped_early stays untouched, so a caller learns of the gap
    // from the log alone.
    if (!ev) {
      std::string msg = fmt::format("Corrupt event in bucket {}: {}", bucket_id, ev.error());
      if (mode == EventReadMode::Strict) return hl::err(DatastoreError::corrupt_event(msg));
      log::warn(kLog, "{}", msg);
      continue;
    }
    out.push_back(std::move(*ev));
  }
  return out;
}

// Counts in SQL without parsing any data, so a row that get_events would skip as corrupt is
// counted here.
DsResult<int64_t> count_planned_events(sqlite::Connection& conn, const RangeReadPlan& plan) {
  if (plan.empty) return int64_t{0};
  std::string sql = fmt::format("SELECT count(*) FROM {} WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3{}",
                                plan.table, plan.scan ? kScanLimitTerms : std::string_view());
  auto st = conn.prepare_cached(sql);
  if (!st) return hl::err(internal("Failed to prepare get_event_count SQL statement", st.error()));
  auto bound = st->bind_all(plan.bid, plan.start, plan.end);
  // The numbers are those of the event read, where ?4 is the limit; this statement has no ?4, and
  // the limits still begin at 5.
  if (bound && plan.scan) bound = st->bind_from(5, plan.scan->first, plan.scan->second);
  if (!bound) return hl::err(internal("Failed to query get_event_count SQL statement", bound.error()));
  auto row = st->step();
  if (!row) return hl::err(internal("Failed to query get_event_count SQL statement", row.error()));
  if (!*row) return int64_t{0};
  return st->column_int64(0);
}

// Returns the event with its stored times, unclipped. The bucket is part of the condition, so an
// id from another bucket is reported as no such event.
DsResult<Event> SqlStore::get_event(sqlite::Connection& conn, std::string_view bucket_id, int64_t event_id) {
  const Bucket* b = find_bucket(bucket_id);
  if (!b) return hl::err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  auto st = conn.prepare_cached(
      "SELECT id, starttime, endtime, data FROM events WHERE bucketrow = ?1 AND id = ?2 LIMIT 1");
  if (!st) return hl::err(internal("Failed to prepare get_event SQL statement", st.error()));
  if (auto r = st->bind_all(b->bid.value_or(0), event_id); !r)
    return hl::err(internal("Failed to map get_event SQL statement", r.error()));
  auto row = st->step();
  if (!row) return hl::err(internal("Failed to map get_event SQL statement", row.error()));
  if (!*row) return hl::err(DatastoreError::no_such_event(std::string(bucket_id), event_id));
  auto ev = row_to_event(*st, std::nullopt);
  if (!ev) return hl::err(DatastoreError::internal(fmt::format("Failed to map get_event SQL statement: {}", ev.error())));
  return std::move(*ev);
}

// Ids without a row in this bucket are passed over without an error, which lets the same delete be
// run again on replay.
DsResult<void> SqlStore::delete_events_by_id(sqlite::Connection& conn, std::string_view bucket_id,
                                             const std::vector<int64_t>& event_ids) {
  const Bucket* b = find_bucket(bucket_id);
  if (!b) return hl::err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  auto st = conn.prepare_cached("DELETE FROM events WHERE bucketrow = ?1 AND id = ?2");
  if (!st) return hl::err(internal("Failed to prepare delete_events_by_id SQL statement", st.error()));
  before_write(conn);
  for (int64_t id : event_ids) {
    if (auto r = st->bind_all(b->bid.value_or(0), id).and_then([&] { return st->run(); }); !r) {
      return hl::err(DatastoreError::internal(fmt::format("Failed to delete event with id {} in bucket {}: {}", id,
                                                          bucket_id, r.error().debug_string())));
    }
  }
  after_write(conn);  // fewer rows: the span bound still holds
  // The deleted rows may have held the first start or last end. With 10..20 and 30..40, deleting
  // the second brings the end from 40 back to 20, which the widening update cannot do.
  return refresh_bucket_bounds(conn, *b);
}

DsResult<void> SqlStore::refresh_bucket_bounds(sqlite::Connection& conn, const Bucket& bucket) {
  auto st = conn.prepare_cached("SELECT min(starttime), max(endtime) FROM events WHERE bucketrow = ?1");
  if (!st) return hl::err(internal("Failed to prepare refresh_bucket_bounds SQL statement", st.error()));
  if (auto r = st->bind_all(bucket.bid.value_or(0)); !r)
    return hl::err(internal_debug("Failed to query refresh_bucket_bounds SQL statement", r.error()));
  auto row = st->step();
  if (!row) return hl::err(internal_debug("Failed to query refresh_bucket_bounds SQL statement", row.error()));
  // `bucket` may be the very cache entry replaced below, so the new state is built on a copy. A
  // failed query has returned by now, with the old metadata still in place.
  Bucket copy = bucket;
  copy.metadata = {};
  // An aggregate without GROUP BY gives one row even for a bucket without events; both columns are
  // NULL then and the metadata stays empty.
  if (*row) {
    if (!st->column_is_null(0)) copy.metadata.start = nanos_to_datetime(st->column_int64(0));
    if (!st->column_is_null(1)) copy.metadata.end = nanos_to_datetime(st->column_int64(1));
  }
  std::string id = copy.id;
  buckets_.insert_or_assign(std::move(id), std::move(copy));
  return {};
}

// Extends the bucket's last event when the heartbeat can be merged into it and otherwise stores a
// new event; either way the event as it now stands is returned with its id. With `defer`, repeated
// merges into one row are held in pending_merges_, so until a flush the table still shows the
// older end time.
DsResult<Event> SqlStore::heartbeat(sqlite::Connection& conn, std::string_view bucket_id, Event heartbeat,
                                    LastHeartbeatCache& last_heartbeat, double pulsetime, bool defer) {
  // These checks come before the cache or a pending merge is touched, so a refused heartbeat
  // changes nothing.
  if (!find_bucket(bucket_id)) return hl::err(DatastoreError::no_such_bucket(std::string(bucket_id)));
  if (auto r = event_to_range(heartbeat); !r) return hl::err(std::move(r.error()));
  if (auto r = check_given_id(heartbeat); !r) return hl::err(std::move(r.error()));
  auto entry_it = last_heartbeat.find(bucket_id);
  if (entry_it == last_heartbeat.end()) entry_it = last_heartbeat.try_emplace(std::string(bucket_id)).first;
  std::optional<Event>& entry = entry_it->second;

  if (!entry) {
    // With the read's order by start time descending, a limit of 1 gives the event with the latest
    // start.
    auto newest = get_events(conn, bucket_id, std::nullopt, std::nullopt, 1, EventReadMode::Clipped);
    if (!newest) return hl::err(std::move(newest.error()));
    // In an empty bucket there is nothing to merge with. The cache entry stays unset, and the next
    // heartbeat reads this event back from the table.
    if (newest->empty()) {
      auto stored = insert_events(conn, bucket_id, {std::move(heartbeat)});
      if (!stored) return hl::err(std::move(stored.error()));
      return std::move(stored->front());
    }
    entry = std::move(newest->front());
  }
  const Event& last = *entry;

  if (auto merged = transform::heartbeat(last, heartbeat, pulsetime)) {
    log::debug(kLog, "Merged heartbeat successfully");
    if (!last.id) {
      entry.reset();
      return hl::err(DatastoreError::internal("last_event has no ID"));
    }
    int64_t last_id = *last.id;
    auto pending = pending_merges_.find(bucket_id);
    // Holds only if the pending merge is for the same row; one for another row has to be written,
    // not overwritten.
    if (defer && pending != pending_merges_.end() && pending->second.row_id == last_id) {
      // The row was written by a merge earlier in this transaction: the UPDATE can wait.
      auto range = event_to_range(*merged);
      if (!range) return hl::err(std::move(range.error()));
      pending->second.range = *range;
      // Bound and metadata follow the merge at once, though the row is written later, so that they
      // already cover the range when the flush stores it.
      if (const Bucket* b = find_bucket(bucket_id)) widen_span_bound(b->bid.value_or(0), *range);
      update_bucket_metadata(bucket_id, *range);
    } else {
      // Reached with defer off or with a merge pending for another row. Left in place, the old
      // entry would be flushed later and could put its earlier times over the newer ones written
      // below.
      if (pending != pending_merges_.end()) {
        if (auto r = flush_merge(conn, pending, last_heartbeat); !r) return hl::err(std::move(r.error()));
      }
      if (auto r = replace_last_event(conn, bucket_id, last_id, *merged); !r) {
        // The row's state is in doubt after a failed write, so the next heartbeat reads the last
        // event from the table again.
        entry.reset();
        return hl::err(std::move(r.error()));
      }
      if (defer) {
        // The first merge is written at once and leaves an entry without a range. With three
        // merges into row 7, the first runs an UPDATE, the second and third only replace the
        // range, and the flush runs one more UPDATE with the last range.
        pending_merges_.insert_or_assign(std::string(bucket_id),
                                         PendingMerge{last_id, std::nullopt, json_text(merged->data)});
      }
    }
    merged->id = last_id;
    // The merged event carries the cached event's data, so only its times change there.
    entry->timestamp = merged->timestamp;
    entry->duration = merged->duration;
    return std::move(*merged);
  }
  log::debug(kLog, "Failed to merge heartbeat");
  // The old event is finished, so its held-back times are written before the new event is
  // inserted. If that fails, the heartbeat is not stored.
  if (auto pending = pending_merges_.find(bucket_id); pending != pending_merges_.end()) {
    if (auto r = flush_merge(conn, pending, last_heartbeat); !r) return hl::err(std::move(r.error()));
  }
  auto stored = insert_events(conn, bucket_id, {std::move(heartbeat)});
  if (!stored) {
    entry.reset();
    return hl::err(std::move(stored.error()));
  }
  // Cached with the id given by the insert, as the next merge needs it to find the row.
  entry = stored->front();
  return std::move(stored->front());
}

// Writes one held-back merge and removes it from the map. The iterator is invalid afterwards,
// whether the write succeeds or not.
DsResult<void> SqlStore::flush_merge(sqlite::Connection& conn, PendingMergeMap::iterator it,
                                     LastHeartbeatCache& last_heartbeat) {
  PendingMerge merge = std::move(it->second);
  std::string bucket_id = it->first;
  // Erased before the write, so a merge that fails is not tried again and the loop in flush_merges
  // comes to an end.
  pending_merges_.erase(it);
  // No range means that no merge followed the first UPDATE, so the row is already up to date.
  if (!merge.range) return {};
  auto r = update_row(conn, bucket_id, merge.row_id, *merge.range, merge.data);
  if (!r) {
    // The merges were answered as stored; the row keeps the times of its last write.
    log::error(kLog, "Failed to store merged heartbeats of bucket {}: {}", bucket_id, r.error().debug_string());
    merge_failed_ = true;
    if (auto e = last_heartbeat.find(bucket_id); e != last_heartbeat.end()) e->second.reset();
  }
  return r;
}

void SqlStore::flush_merges(sqlite::Connection& conn, LastHeartbeatCache& last_heartbeat) {
  while (!pending_merges_.empty()) (void)flush_merge(conn, pending_merges_.begin(), last_heartbeat);
}

// ---- span bounds ----

void SqlStore::before_write(sqlite::Connection& conn) {
  // The counter covers the rows changed through this connection since it was opened. If
  // after_write saw 40 and it is now 43, three changes came from elsewhere, with spans unknown
  // here, so the bounds are dropped. A write that failed before reaching after_write has the same
  // effect.
  if (sqlite3_total_changes64(conn.raw()) != changes_seen_) span_bounds_.clear();
}

// Belongs after the last statement of a write; otherwise the next check would take the store's own
// rows for foreign ones.
void SqlStore::after_write(sqlite::Connection& conn) { changes_seen_ = sqlite3_total_changes64(conn.raw()); }

// Keeps a known bound at least as long as each event written. An unknown bound stays unknown, as
// one event says nothing about the others, and an unbounded one stays unbounded.
void SqlStore::widen_span_bound(int64_t bid, EventRange range) {
  auto it = span_bounds_.find(bid);
  if (it == span_bounds_.end() || it->second == kUnboundedSpan) return;
  int64_t span = 0;
  // A span that does not fit 64 bits, or equals the marker value, cannot serve as a bound.
  if (__builtin_sub_overflow(range.endtime, range.starttime, &span) || span == kUnboundedSpan) {
    it->second = kUnboundedSpan;
  } else if (span > it->second) {
    it->second = span;
  }
}

bool SqlStore::sync_span_bounds(sqlite::Connection& conn) {
  if (sqlite3_total_changes64(conn.raw()) != changes_seen_) {
    span_bounds_.clear();
    changes_seen_ = sqlite3_total_changes64(conn.raw());
  }
  auto st = conn.prepare_cached("PRAGMA data_version");
  if (!st) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  if (int64_t v = st->column_int64(0); v != data_version_seen_) {
    span_bounds_.clear();
    data_version_seen_ = v;
  }
  return true;
}

// Reads the longest span of a bucket from its indexes. nullopt means that the query failed,
// kUnboundedSpan that no finite bound holds; otherwise the result is at least as long as each
// event of the bucket.
std::optional<int64_t> SqlStore::read_span_bound(sqlite::Connection& conn, int64_t bid) {
  // An end time of another kind (text, blob, or a float beyond the integers) compares above
  // every integer, so it meets every range after its start: such a bucket goes unbounded. A
  // start time of another kind never meets a range and needs no check.
  auto other = conn.prepare_cached(fmt::format("SELECT 1 FROM {} WHERE bucketrow = ?1 AND endtime > ?2 LIMIT 1",
                                               kEndtimeIndexTable));
  if (!other || !other->bind_all(bid, std::numeric_limits<int64_t>::max())) return std::nullopt;
  auto found = other->step();
  if (!found) return std::nullopt;
  if (*found) return kUnboundedSpan;
  // The largest span, from the index alone.
  auto st = conn.prepare_cached(
      fmt::format("SELECT max(endtime - starttime) FROM {} WHERE bucketrow = ?1", kStarttimeIndexTable));
  if (!st || !st->bind_all(bid)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  if (st->column_is_null(0)) return int64_t{0};  // no rows
  // A difference that overflows becomes a float; so does one with a float time, whose
  // rounding the slack covers when another row holds the largest span.
  if (st->column_type(0) != SQLITE_INTEGER) return kUnboundedSpan;
  constexpr int64_t kFloatSlack = 1024;
  // Events that end before they start give a negative span and count as 0, so the limits do not
  // move inward. A longest span of 5000 gives a bound of 6024. Doubles just below 2^63 lie 1024
  // apart, which is the scale of rounding the slack has to cover.
  return saturating_add(std::max<int64_t>(0, st->column_int64(0)), kFloatSlack);
}

// Gives the times between which the index scan can stay, or nullopt to read without limits. The
// limits remove no matching event, so nullopt costs time but does not change a result. With a
// bound of 100, the range 800..900 gives 700..1000.
std::optional<SqlStore::ScanLimits> SqlStore::scan_limits(sqlite::Connection& conn, const Bucket& bucket,
                                                          int64_t start, int64_t end, bool endtime_index,
                                                          bool limited) {
  // A range read scans its index from one range end to the bucket's far end (down to the
  // bucket's first start on the starttime index, up to its last end on the endtime index), as
  // SQLite cannot tell where overlapping events stop. With every event of the bucket at most M
  // long, an event that overlaps [start, end] starts at or after start - M and ends at or
  // before end + M, which closes the scan at both ends.
  if (!span_bounds_enabled_ || version_ < 6 || !bucket.bid) return std::nullopt;
  if (!bucket.metadata.start || !bucket.metadata.end) return std::nullopt;
  auto first = bucket.metadata.start->unix_nanos();
  auto last = bucket.metadata.end->unix_nanos();
  // An empty or reversed span is left out here, which also keeps the division below away from
  // zero.
  if (!first || !last || *last <= *first) return std::nullopt;
  // The share of the bucket's span that the read would step through for nothing.
  __int128 skipped = endtime_index ? static_cast<__int128>(*last) - end : static_cast<__int128>(start) - *first;
  // The range reaches the end towards which the index is walked, so there is nothing to save.
  if (skipped <= 0) return std::nullopt;
  // In a bucket of 0..1000, a read from 800 on the starttime index walks 0..800 for nothing: a
  // share of 0.8.
  const double share =
      std::min(1.0, static_cast<double>(skipped) / static_cast<double>(static_cast<__int128>(*last) - *first));

  // Has to come before the lookup, because it may empty the map.
  if (!sync_span_bounds(conn)) return std::nullopt;
  const int64_t bid = *bucket.bid;
  auto it = span_bounds_.find(bid);
  if (it == span_bounds_.end()) {
    // Reading the bound costs a pass over the bucket's index, somewhat more than stepping
    // through it in a read; it is read once the reads without it have stepped through about
    // as much, so that a bucket read rarely never pays more than twice what it did.
    // A read with a limit usually stops long before the far end, so it does not count.
    constexpr double kReadBoundAfter = 1.5;
    if (limited) return std::nullopt;
    double& wasted = skipped_shares_[bid];
    // With a share of 0.8 per read, the first brings the sum to 0.8 and runs without limits; the
    // second brings it to 1.6, and the bound is read.
    wasted += share;
    if (wasted < kReadBoundAfter) return std::nullopt;
    // Set back before the query, so that after a failure, or once the bound has been dropped, the
    // waste has to build up again before the next pass.
    wasted = 0;
    auto bound = read_span_bound(conn, bid);
    if (!bound) return std::nullopt;
    it = span_bounds_.emplace(bid, *bound).first;
  }
  if (it->second == kUnboundedSpan) return std::nullopt;
  // Near the ends of the 64-bit range the limits stop at the extreme value; wrapped around, they
  // would shut out matching events.
  return ScanLimits{saturating_sub(start, it->second), saturating_add(end, it->second)};
}

// ---- key-value ----

DsResult<std::string> SqlStore::get_value(sqlite::Connection& conn, std::string_view key) {
  // Column 1 is the value, by the column order of the key_value table, so that order is part of
  // what this query relies on.
  auto st = conn.prepare_cached("SELECT * FROM key_value WHERE KEY = ?1");
  if (!st) return hl::err(internal("Failed to prepare get_value SQL statement", st.error()));
  auto failed = [&] {
    return hl::err(DatastoreError::internal(fmt::format("Get value query failed for key {}", key)));
  };
  if (!st->bind(1, key)) return failed();
  auto row = st->step();
  if (!row) return failed();
  // A missing key has its own error, so callers can tell it from a failed query. A key whose value
  // is NULL falls under the failures below.
  if (!*row) return hl::err(DatastoreError::no_such_key(std::string(key)));
  auto value = st->column_text_strict(1);
  if (!value) return failed();
  return std::string(*value);
}

// Returns the keys that match a LIKE pattern, where % and _ are wildcards, but only those under
// "settings.".
DsResult<std::map<std::string, std::string>> SqlStore::get_key_values(sqlite::Connection& conn,
                                                                       std::string_view pattern) {
  auto st = conn.prepare_cached("SELECT key, value FROM key_value WHERE key LIKE ?");
  if (!st) return hl::err(internal("Failed to prepare get_value SQL statement", st.error()));
  auto failed = [] { return hl::err(DatastoreError::internal("Failed to get settings")); };
  if (!st->bind(1, pattern)) return failed();
  std::map<std::string, std::string> out;
  bool first = true;
  for (;;) {
    auto row = st->step();
    if (!row) {
      // A failure on the first step is an error, so an empty map means that no row qualified.
      if (first) return failed();
      break;  // a failure midway keeps what was read
    }
    first = false;
    if (!*row) break;
    // Rows that hold no text (only a file written by other means can) are left out.
    auto k = st->column_text_strict(0);
    auto v = st->column_text_strict(1);
    if (!k || !v) continue;
    // LIKE ignores the case of ASCII letters and the pattern is the caller's: "%" matches every
    // key, and "settings.%" also matches "SETTINGS.x". This exact test drops the others.
    if (!k->starts_with("settings.")) continue;
    out.emplace(std::string(*k), std::string(*v));
  }
  return out;
}

// key is the primary key, so a second write of the same key replaces the row, last_modified
// included.
DsResult<void> SqlStore::insert_value(sqlite::Connection& conn, std::string_view key, std::string_view value) {
  auto st = conn.prepare_cached("INSERT OR REPLACE INTO key_value(key, value, last_modified) VALUES (?1, ?2, ?3)");
  if (!st) return hl::err(internal("Failed to prepare insert_value SQL statement", st.error()));
  auto r = st->bind_all(key, value, unix_now_secs());
  before_write(conn);
  // Runs only if binding succeeded, so both kinds of failure leave through the one error below.
  if (r) r = st->run();
  if (!r) {
    return hl::err(
        DatastoreError::internal(fmt::format("Failed to insert key-value pair: {}: {}", key, r.error().text())));
  }
  after_write(conn);
  return {};
}

// Deleting a key that does not exist succeeds, unlike reading one. RedoLog::apply can therefore
// repeat a delete whose key is already gone.
DsResult<void> SqlStore::delete_value(sqlite::Connection& conn, std::string_view key) {
  auto st = conn.prepare_cached("DELETE FROM key_value WHERE key = ?1");
  if (!st) return hl::err(internal("Error deleting value from database", st.error()));
  auto r = st->bind_all(key);
  before_write(conn);
  if (r) r = st->run();
  if (!r) return hl::err(internal("Error deleting value from database", r.error()));
  after_write(conn);
  return {};
}

}  // namespace hl::datastore
