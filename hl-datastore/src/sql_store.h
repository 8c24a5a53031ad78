// SqlStore: what the datastore keeps beside its SQLite connection (the bucket cache, the
// schema version, first_init) and the storage operations on buckets, events and settings.
//
// Every operation runs on the thread that owns the connection, inside the transaction that
// the caller holds open; none begins or commits a transaction. The cache is changed only
// after the SQL that it mirrors has succeeded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Bucket id -> the event the last heartbeat of that bucket produced, as stored. An empty
// entry means "read the newest event from the database".
using LastHeartbeatCache = std::unordered_map<std::string, std::optional<Event>>;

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

// An event in stored form: nanoseconds since the Unix epoch, end = start + duration.
struct EventRange {
  int64_t starttime = 0;
  int64_t endtime = 0;
};

// InvalidEvent "Event at {} with duration {}s is outside the supported time range (1677-2262)"
// when the start, the duration or the end does not fit signed 64-bit nanoseconds.
DsResult<EventRange> event_to_range(const Event& event);
// Floor division, so the nanoseconds are always 0..999'999'999.
DateTime nanos_to_datetime(int64_t nanos);
// end - start as a Duration, exact for any two stored times (negative when end < start).
models::Duration span_between(int64_t start, int64_t end);
// An events row read as (id, starttime, endtime, data), clipped to [lo, hi] when a range is
// given. The error text is the reason the row cannot be read.
hl::Result<Event, std::string> row_to_event(const sqlite::Statement& row,
                                            std::optional<std::pair<int64_t, int64_t>> clip);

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
  DsResult<Event> heartbeat(sqlite::Connection& conn, std::string_view bucket_id, Event heartbeat,
                            LastHeartbeatCache& last_heartbeat, double pulsetime);

  // Key-value rows (table key_value).
  DsResult<std::string> get_value(sqlite::Connection& conn, std::string_view key);
  // Only keys beginning with exactly "settings." are returned.
  DsResult<std::map<std::string, std::string>> get_key_values(sqlite::Connection& conn, std::string_view pattern);
  DsResult<void> insert_value(sqlite::Connection& conn, std::string_view key, std::string_view value);
  DsResult<void> delete_value(sqlite::Connection& conn, std::string_view key);

  // For the maintenance requests, which change the cache themselves.
  BucketCache& mutable_buckets() { return buckets_; }

 private:
  // Widens the cached bounds of `bucket_id` to cover `range`.
  void update_bucket_metadata(std::string_view bucket_id, EventRange range);
  DsResult<void> refresh_bucket_bounds(sqlite::Connection& conn, const Bucket& bucket);

  BucketSignature signature_;
  BucketCache buckets_;
  int32_t version_;
  bool first_init_;
};

// Reads user_version, infers the version of an unmarked file, runs the migration steps when
// `migrate` is set (else checks that the version is 4 to 6) and loads the bucket cache.
// A fatal failure (a failed step or version write) comes back as InternalError whose text is
// the message followed by the SQLite error; Uninitialized and OldDbVersion as themselves.
DsResult<SqlStore> migrate_schema(sqlite::Connection& conn, bool migrate);

}  // namespace hl::datastore
