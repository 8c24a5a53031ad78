// SqlStore: what the datastore keeps beside its SQLite connection (the bucket cache, the
// schema version, first_init) and the storage operations on buckets, events and settings.
//
// Every operation runs on the thread that owns the connection, inside the transaction that
// the caller holds open; none begins or commits a transaction. The cache is changed only
// after the SQL that it mirrors has succeeded.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hl/datastore/datastore.h"
#include "hl/datastore/error.h"
#include "hl/datastore/sqlite.h"
#include "hl/models/bucket.h"
#include "hl/models/datetime.h"
#include "hl/models/event.h"
#include "hl/models/result.h"

namespace hl::datastore {

using models::Bucket;
using models::DateTime;
using models::Event;
using models::Json;

template <class T>
using DsResult = hl::Result<T, DatastoreError>;

// Bucket id -> cached Bucket: bid set, created set, events empty, metadata start/end the
// earliest start and latest end of the bucket's events (empty while it has none).
using BucketCache = std::map<std::string, Bucket, std::less<>>;

// Hashes bucket ids of any string type alike, so that lookups need no std::string.
struct BucketIdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// Bucket id -> the event the last heartbeat of that bucket produced, as stored. An empty
// entry means "read the newest event from the database".
using LastHeartbeatCache = std::unordered_map<std::string, std::optional<Event>, BucketIdHash, std::equal_to<>>;

// A short summary of table `buckets`: number of rows, highest row id, names in row-id order
// joined by "\n".
struct BucketSignature {
  int64_t count = 0;
  int64_t max_id = 0;
  std::string names;
  friend bool operator==(const BucketSignature&, const BucketSignature&) = default;
};

DsResult<BucketSignature> query_bucket_signature(sqlite::Connection& conn);

enum class EventReadMode {
  Clipped = 0,    // cut to the query range; unreadable rows skipped with a warning
  Unclipped = 1,  // as stored; unreadable rows skipped with a warning
  Strict = 2,     // as stored; an unreadable row is CorruptEvent, a failed step InternalError
};

enum class RangeReadKind { Events, Count };

// The rows of a plan from SqlStore::plan_range_read, on `conn` (the store's connection or one
// whose snapshot holds the rows the store saw when it planned). A step that fails after the
// first row ends a Clipped or Unclipped read with the rows so far and a warning, and sets
// `*stopped_early` when given. Rows of the same data text share one object: from `shared` when
// given, else from a table of the read's own.
DsResult<std::vector<Event>> read_planned_events(sqlite::Connection& conn, const RangeReadPlan& plan,
                                                 std::string_view bucket_id, std::optional<uint64_t> limit,
                                                 EventReadMode mode, bool* stopped_early = nullptr,
                                                 DataTable* shared = nullptr);
DsResult<int64_t> count_planned_events(sqlite::Connection& conn, const RangeReadPlan& plan);

// An event in stored form: nanoseconds since the Unix epoch, end = start + duration.
struct EventRange {
  int64_t starttime = 0;
  int64_t endtime = 0;
};

// InvalidEvent "Event at {} with duration {}s is outside the supported time range (1677-2262)"
// when the start, the duration or the end does not fit signed 64-bit nanoseconds.
DsResult<EventRange> event_to_range(const Event& event);
// The largest event id a client may give: the largest integer that every JSON reader keeps
// exact. Above it a given id would move the row id sequence towards its end, after which no
// event could be stored any more.
inline constexpr int64_t kMaxGivenEventId = (int64_t{1} << 53) - 1;
// InvalidEvent when the event carries an id below 0 or above kMaxGivenEventId.
DsResult<void> check_given_id(const Event& event);
// Gives the events whose ids lie above kMaxGivenEventId (given by a client before such ids
// were refused) new ids below it and sets the row id sequence back to the largest id, so that
// new events can be stored again. Runs in its own transaction; the count of events moved.
DsResult<uint64_t> repair_event_id_sequence(sqlite::Connection& conn);
// Floor division, so the nanoseconds are always 0..999'999'999.
DateTime nanos_to_datetime(int64_t nanos);
// end - start as a Duration, exact for any two stored times (negative when end < start).
models::Duration span_between(int64_t start, int64_t end);
// The data object stored as `text` (a JSON object); the error text says why it is none.
hl::Result<models::EventData, std::string> parse_data(std::string_view text);
// The data objects of a read's rows by their text: rows whose data text repeats (the same
// window, app or status again) share one object instead of each parsing its own. With
// `shared`, they all come from that table. Without, from a fixed table of slots, each keeping
// the last text that hashed to it, so that its memory stays bounded on reads where nothing
// repeats. For one read on one thread.
class DataInterner {
 public:
  explicit DataInterner(DataTable* shared = nullptr) : shared_(shared) {}
  hl::Result<models::EventData, std::string> get(std::string_view text);

 private:
  DataTable* shared_;
  static constexpr size_t kSlots = 1024;
  struct Slot {
    std::string text;
    models::EventData data;
    bool used = false;
  };
  std::vector<Slot> slots_;
};

// An events row read as (id, starttime, endtime, data), clipped to [lo, hi] when a range is
// given, its data from `interner` when one is given. The error text is the reason the row
// cannot be read.
hl::Result<Event, std::string> row_to_event(const sqlite::Statement& row,
                                            std::optional<std::pair<int64_t, int64_t>> clip,
                                            DataInterner* interner = nullptr);

// The text of the buckets.created column: "%F %T%.f%:z" (2024-03-01 08:30:00.250+00:00).
std::string format_created(DateTime t);
// Reads that form, also with "T" between date and time and with other offsets.
hl::Result<DateTime, std::string> parse_created(std::string_view text);

class SqlStore {
 public:
  SqlStore(int32_t version, bool first_init) : version_(version), first_init_(first_init) {}

  int32_t version() const { return version_; }
  // True when this open created the tables (the migration started below version 1).
  bool first_init() const { return first_init_; }
  const BucketCache& buckets() const { return buckets_; }
  const BucketSignature& signature() const { return signature_; }

  // Reloads the whole bucket cache and the signature from the database.
  DsResult<void> get_stored_buckets(sqlite::Connection& conn);

  // A copy of the cached bucket, or NoSuchBucket.
  DsResult<Bucket> get_bucket(std::string_view bucket_id) const;
  // The cached bucket without a copy; null when absent. Valid until the cache changes.
  const Bucket* find_bucket(std::string_view bucket_id) const;

  DsResult<void> create_bucket(sqlite::Connection& conn, Bucket bucket);
  DsResult<void> delete_bucket(sqlite::Connection& conn, std::string_view bucket_id);
  // The events with `id` set to their row ids. An event whose id belongs to another bucket's
  // row is stored under a new id in this bucket; the other row is left alone.
  DsResult<std::vector<Event>> insert_events(sqlite::Connection& conn, std::string_view bucket_id,
                                             std::vector<Event> events);
  DsResult<void> replace_last_event(sqlite::Connection& conn, std::string_view bucket_id, int64_t event_id,
                                    const Event& event);
  // The bucket's row id, the range and the index of a range read, with the limits that close
  // its scan when the span bounds allow; NoSuchBucket when the bucket is not cached.
  DsResult<RangeReadPlan> plan_range_read(sqlite::Connection& conn, std::string_view bucket_id,
                                          std::optional<DateTime> start, std::optional<DateTime> end, bool limited,
                                          RangeReadKind kind);
  DsResult<std::vector<Event>> get_events(sqlite::Connection& conn, std::string_view bucket_id,
                                          std::optional<DateTime> start, std::optional<DateTime> end,
                                          std::optional<uint64_t> limit, EventReadMode mode);
  DsResult<int64_t> get_event_count(sqlite::Connection& conn, std::string_view bucket_id,
                                    std::optional<DateTime> start, std::optional<DateTime> end);
  DsResult<Event> get_event(sqlite::Connection& conn, std::string_view bucket_id, int64_t event_id);
  DsResult<void> delete_events_by_id(sqlite::Connection& conn, std::string_view bucket_id,
                                     const std::vector<int64_t>& event_ids);
  // Merges the heartbeat into the bucket's last event (from `last_heartbeat`, else read from
  // the database) or stores it as a new event; keeps `last_heartbeat` in step.
  //
  // With `defer`, a merge into a row that an earlier merge of the same transaction has
  // written leaves its UPDATE waiting (a stream of heartbeats then costs one UPDATE per row
  // and transaction instead of one each); the bucket's bounds change at once. The caller
  // runs flush_merges before anything else reads or writes events and before committing.
  // The first merge into a row in a transaction is always written at once, so that a row
  // that vanished since the last commit is still reported to that heartbeat.
  DsResult<Event> heartbeat(sqlite::Connection& conn, std::string_view bucket_id, Event heartbeat,
                            LastHeartbeatCache& last_heartbeat, double pulsetime, bool defer = false);
  // Runs the waiting UPDATEs of deferred merges. A failure is logged and drops that bucket's
  // `last_heartbeat` entry: its heartbeats were answered already.
  void flush_merges(sqlite::Connection& conn, LastHeartbeatCache& last_heartbeat);
  // Drops the waiting merges without writing them, for a transaction that was lost.
  void discard_merges() { pending_merges_.clear(); }
  // Whether the UPDATE of a deferred merge failed since the last call.
  bool take_merge_failure() { return std::exchange(merge_failed_, false); }

  // Key-value rows (table key_value).
  DsResult<std::string> get_value(sqlite::Connection& conn, std::string_view key);
  // Only keys beginning with exactly "settings." are returned.
  DsResult<std::map<std::string, std::string>> get_key_values(sqlite::Connection& conn, std::string_view pattern);
  DsResult<void> insert_value(sqlite::Connection& conn, std::string_view key, std::string_view value);
  DsResult<void> delete_value(sqlite::Connection& conn, std::string_view key);

  // For the maintenance requests, which change the cache themselves.
  BucketCache& mutable_buckets() { return buckets_; }

  // Range reads may use the span bounds below (on by default). A connection that only reads
  // a file that another process writes turns them off: they would be read again after each of
  // that writer's commits.
  void set_span_bounds_enabled(bool enabled) { span_bounds_enabled_ = enabled; }
  // Drops the span bounds; they are read again when a range read needs them.
  void forget_span_bounds() { span_bounds_.clear(); }

 private:
  static constexpr int64_t kUnboundedSpan = std::numeric_limits<int64_t>::max();

  struct ScanLimits {
    int64_t lo;  // no overlapping event starts before this
    int64_t hi;  // no overlapping event ends after this
  };

  // A row that merges of the open transaction extend; `range` is set while its UPDATE waits.
  struct PendingMerge {
    int64_t row_id = 0;
    std::optional<EventRange> range;
    std::string data;  // the row's data text, which merges do not change
  };
  using PendingMergeMap = std::map<std::string, PendingMerge, std::less<>>;

  // Runs the UPDATE of one entry and removes it (see flush_merges).
  DsResult<void> flush_merge(sqlite::Connection& conn, PendingMergeMap::iterator it,
                             LastHeartbeatCache& last_heartbeat);
  // The UPDATE of replace_last_event with the row's times and data text.
  DsResult<void> update_row(sqlite::Connection& conn, std::string_view bucket_id, int64_t event_id, EventRange range,
                            std::string_view data);
  // Widens the cached bounds of `bucket_id` to cover `range`.
  void update_bucket_metadata(std::string_view bucket_id, EventRange range);
  DsResult<void> refresh_bucket_bounds(sqlite::Connection& conn, const Bucket& bucket);

  // The extra limits that close a range read's index scan at its far end, or nullopt when the
  // read goes without them (see span_bounds_).
  std::optional<ScanLimits> scan_limits(sqlite::Connection& conn, const Bucket& bucket, int64_t start, int64_t end,
                                       bool endtime_index, bool limited);
  // Drops the span bounds when rows changed since they were taken other than by this store's
  // own writes. False when that cannot be told (the bounds must not be used then).
  bool sync_span_bounds(sqlite::Connection& conn);
  // Reads the span bound of the bucket with row id `bid`; nullopt when the read fails.
  std::optional<int64_t> read_span_bound(sqlite::Connection& conn, int64_t bid);
  // Raises the known span bound of `bid` to cover `range`.
  void widen_span_bound(int64_t bid, EventRange range);
  // Around every write this store makes: before, rows changed on this connection by anyone
  // else drop the span bounds; after, the change count is taken as the store's own.
  void before_write(sqlite::Connection& conn);
  void after_write(sqlite::Connection& conn);

  BucketSignature signature_;
  BucketCache buckets_;
  int32_t version_;
  bool first_init_;

  // Bucket row id -> an upper bound of endtime - starttime over the bucket's rows, never below
  // 0; kUnboundedSpan when some row's end time is no integer of the 64-bit range or the
  // largest span is no integer. A bucket without an entry has not been read (see
  // scan_limits for when it is). Only at schema version 6 and above. The bounds hold
  // for the rows as this store last saw them: they only grow with this store's writes, and
  // they are dropped when the connection's change count moves under another writer's
  // statement or another connection commits (PRAGMA data_version).
  std::unordered_map<int64_t, int64_t> span_bounds_;
  // Bucket row id -> shares of the bucket that range reads without a bound stepped through
  // outside their range since its bound was last read (see scan_limits).
  std::unordered_map<int64_t, double> skipped_shares_;
  PendingMergeMap pending_merges_;
  bool merge_failed_ = false;
  int64_t changes_seen_ = -1;
  int64_t data_version_seen_ = -1;
  bool span_bounds_enabled_ = true;
};

// Reads user_version, infers the version of an unmarked file, runs the migration steps when
// `migrate` is set (else checks that the version is 4 to 6) and loads the bucket cache.
// A fatal failure (a failed step or version write) comes back as InternalError whose text is
// the message followed by the SQLite error; Uninitialized and OldDbVersion as themselves.
DsResult<SqlStore> migrate_schema(sqlite::Connection& conn, bool migrate);

}  // namespace hl::datastore
