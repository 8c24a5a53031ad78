// Import of the older server's database ("peewee-sqlite.v2.db": tables bucketmodel and
// eventmodel) into the datastore, once, when the worker opens its database.
#include "legacy_import.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cctype>
#include <random>
#include <unordered_set>
#include <utility>

#include "hl/datastore/copy_span.h"
#include "hl/datastore/error.h"
#include "hl/datastore/schema.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/platform/known_folders.h"
#include "recovery.h"

namespace hl::datastore {
namespace {

// Copies buckets and events from the older server's SQLite file into the datastore through
// SqlStore. legacy_import_on_open decides whether to run, logs failures and hands back an error
// without detail; legacy_import does the work on a private copy of the file. It reads the bucket
// rows first, then takes each bucket's events and either creates the bucket or merges into the one
// already there. A malformed row ends the import, while an event whose duration, JSON or time
// range cannot be used is skipped with a warning. Writes made before a failure stay in the
// caller's transaction until the caller rolls it back.
constexpr std::string_view kDatastoreTarget = "hl_datastore::datastore";
constexpr std::string_view kImportTarget = "hl_datastore::legacy_import::import";

using Kind = LegacyImportError::Kind;

// The bare unexpected converts to a Result of any value type with this error, so readers with
// different results can share it.
hl::unexpected<LegacyImportError> fail(Kind kind, std::string text) {
  return hl::unexpected<LegacyImportError>(LegacyImportError{kind, std::move(text)});
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The reading error of a column, in the debug form of the SQL layer's errors.
std::string column_error(const sqlite::Statement& st, int col, std::string_view name) {
  // Call this while the statement still stands on the offending row, because the storage class is
  // read here. A NULL in column 1 gives InvalidColumnType(1, "id", Null).
  std::string quoted;
  append_debug_quoted(quoted, name);
  return fmt::format("InvalidColumnType({}, {}, {})", col, quoted, storage_class_name(st.column_type(col)));
}

// Digits at s[pos, pos+n) as a number; nullopt when they are not all digits.
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  // Running past the end counts as "not digits", so callers may probe fixed offsets in a string of
  // any length.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "2017-06-01 12:00:00[.fraction][offset]" or with "T"; offsets +02, +0200, +02:00 (or
// minus); no offset is UTC.
std::optional<models::DateTime> parse_legacy_created(std::string_view s) {
  // Each field has a fixed position. The seconds at 17 and 18 parse only when the string has at
  // least 19 characters, and the || chain tests that before it indexes s[4] to s[16].
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // 19 is the length of "2017-06-01 12:00:00"; what follows is optional.
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos, scale = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the ninth are consumed but dropped, so a longer fraction is cut to
      // nanoseconds and nanos cannot overflow.
      if (scale < 9) {
        nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    // A dot without digits after it is refused.
    if (pos == start) return std::nullopt;
    // Pads the fraction to nine places: ".25" leaves 25 with scale 2, and seven more factors of
    // ten make 250000000.
    for (; scale < 9; ++scale) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size()) {
    if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
    int sign = s[pos] == '-' ? -1 : 1;
    auto oh = digits(s, pos + 1, 2);
    if (!oh) return std::nullopt;
    size_t rest = pos + 3;
    int om = 0;
    // Minutes may be absent, but once something follows the hours it must be exactly two digits,
    // with or without a colon, that end the string. "-05:30" gives -(5 * 60 + 30) = -330.
    if (rest < s.size()) {
      if (s[rest] == ':') ++rest;
      auto m = digits(s, rest, 2);
      if (!m || rest + 2 != s.size()) return std::nullopt;
      om = *m;
    }
    offset_minutes = sign * (*oh * 60 + om);
  }
  // Second 60 passes for leap seconds; the sum below carries it into the next minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  int64_t yy = *y - (*mo <= 2 ? 1 : 0);
  // Years are counted from March so that the leap day comes last, and the 399 makes the division
  // round down for negative years. For 2017-06-01, era is 5, yoe 17, doy 92 and doe 6301, so days
  // is 730485 + 6301 - 719468 = 17318.
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 becomes 10:00.
  int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se - offset_minutes * 60;
  return models::DateTime::from_parts(secs, nanos);
}

// Keeps the old row's key beside the bucket, because eventmodel.bucket_id refers to that key and
// not to the bucket's textual id.
struct LegacyBucket {
  std::optional<int64_t> key;
  models::Bucket bucket;
};

// Reads the whole table into memory. One unreadable row fails the call, so the caller never works
// from a partial list.
hl::Result<std::vector<LegacyBucket>, LegacyImportError> get_legacy_buckets(sqlite::Connection& legacy) {
  auto st = legacy.prepare("SELECT key, id, type, client, hostname, created FROM bucketmodel");
  if (!st) return fail(Kind::SQLPrepareError, st.error().text());
  std::vector<LegacyBucket> buckets;
  while (true) {
    auto more = st->step();
    if (!more)
      return fail(Kind::SQLMapError,
                  fmt::format("Failed to query get_legacy_buckets SQL statement: {}", more.error().debug_string()));
    if (!*more) break;
    LegacyBucket b;
    // A NULL key is accepted and leaves the optional empty; a key of another non-integer type is
    // an error.
    if (!st->column_is_null(0)) {
      b.key = st->column_int64_strict(0);
      if (!b.key) return fail(Kind::SQLMapError, column_error(*st, 0, "key"));
    }
    // Targets and kNames are both indexed by col - 1, so their order must follow columns 1 to 4 of
    // the SELECT.
    std::string* texts[] = {&b.bucket.id, &b.bucket.type, &b.bucket.client, &b.bucket.hostname};
    static constexpr std::string_view kNames[] = {"id", "type", "client", "hostname"};
    for (int col = 1; col <= 4; ++col) {
      auto text = st->column_text_strict(col);
      if (!text) return fail(Kind::SQLMapError, column_error(*st, col, kNames[col - 1]));
      *texts[col - 1] = std::string(*text);
    }
    // A NULL creation time leaves the bucket's field at its default, while text that does not
    // parse stops the import.
    if (!st->column_is_null(5)) {
      auto text = st->column_text_strict(5);
      if (!text) return fail(Kind::SQLMapError, column_error(*st, 5, "created"));
      auto created = parse_legacy_created(*text);
      if (!created)
        return fail(Kind::SQLMapError,
                    fmt::format("FromSqlConversionFailure(5, Text, \"unreadable date-time {}\")", *text));
      b.bucket.created = *created;
    }
    buckets.push_back(std::move(b));
  }
  return buckets;
}

// Returns one old bucket's events, newest first. Wrong column types and unreadable timestamps fail
// the call; the other defects cost only the event concerned.
hl::Result<std::vector<models::Event>, LegacyImportError> get_legacy_events(sqlite::Connection& legacy,
                                                                            int64_t key) {
  auto st = legacy.prepare("SELECT timestamp, duration, datastr FROM eventmodel WHERE bucket_id = ?1 ORDER BY timestamp DESC");
  if (!st) return fail(Kind::SQLPrepareError, st.error().text());
  if (auto r = st->bind(1, key); !r)
    return fail(Kind::SQLMapError,
                fmt::format("Failed to query get_legacy_events SQL statement: {}", r.error().debug_string()));
  std::vector<models::Event> events;
  // Counts only events that event_to_range refuses. Those dropped for their duration or JSON get
  // their own warnings and are not in the final total.
  size_t unstorable = 0;
  while (true) {
    auto more = st->step();
    if (!more)
      return fail(Kind::SQLMapError,
                  fmt::format("Failed to query get_legacy_events SQL statement: {}", more.error().debug_string()));
    if (!*more) break;
    auto timestamp_text = st->column_text_strict(0);
    auto data_text = st->column_text_strict(2);
    // SQLite may hand back a whole number of seconds as INTEGER, so both numeric classes are
    // accepted.
    int duration_type = st->column_type(1);
    if (!timestamp_text || !data_text || (duration_type != SQLITE_FLOAT && duration_type != SQLITE_INTEGER)) {
      // Picks the first bad column in the order timestamp, datastr, duration. The number is also
      // the SELECT position and the index into kNames.
      int col = !timestamp_text ? 0 : !data_text ? 2 : 1;
      static constexpr std::string_view kNames[] = {"timestamp", "duration", "datastr"};
      return fail(Kind::SQLMapError,
                  fmt::format("Corrupt event in bucket {}: {}", key, column_error(*st, col, kNames[col])));
    }
    // Works on a copy in which "2017-06-01 12:00:00+00:00" becomes "2017-06-01T12:00:00+00:00",
    // the form given to the strict parser.
    std::string timestamp(*timestamp_text);
    for (char& c : timestamp)
      if (c == ' ') c = 'T';
    auto when = models::parse_datetime_strict(timestamp);
    if (!when) {
      std::string reason;
      append_debug_quoted(reason, when.error());
      return fail(Kind::SQLMapError, fmt::format("Timestamp string {}: ParseError({})", timestamp, reason));
    }
    // sqlite3_column_double also converts an INTEGER value, so both accepted storage classes go
    // through this one call.
    double seconds = sqlite3_column_double(st->raw(), 1);
    auto duration = models::Duration::from_secs_f64(seconds);
    if (!duration) {
      log::warn(kImportTarget, "Skipping event with invalid duration {} in bucket {}", seconds, key);
      continue;
    }
    auto data = models::parse_json(*data_text);
    if (!data || !data->is_object()) {
      // Two cases end here: text that is not JSON, which has a parser error to report, and valid
      // JSON such as a list, which has none and gets a fixed message.
      std::string why = data ? std::string("invalid type: not a map, expected a map") : data.error().text();
      log::warn(kImportTarget, "Unable to parse JSON data in event from bucket {}\n{}\n{}", key, why, *data_text);
      continue;
    }
    models::Event e;
    e.timestamp = *when;
    e.duration = *duration;
    e.data = std::move(*data);
    // One event the datastore cannot hold would refuse the whole list, and with it the
    // import at every start.
    if (auto r = event_to_range(e); !r) {
      log::warn(kImportTarget, "Skipping event that cannot be stored in bucket {}: {}", key, r.error().text());
      ++unstorable;
      continue;
    }
    events.push_back(std::move(e));
  }
  if (unstorable > 0)
    log::warn(kImportTarget, "Skipped {} event(s) of bucket {} outside the supported time range", unstorable, key);
  return events;
}

// Stores only the events that the existing bucket does not hold yet (same timestamp,
// duration and data), reading the existing events of their time span alone.
hl::Result<void, LegacyImportError> merge_into_existing(SqlStore& store, sqlite::Connection& conn,
                                                        const std::string& bucket_id,
                                                        std::vector<models::Event> events) {
  // Taken before the loop moves events out, because the skipped count in the log is derived from
  // it.
  size_t total = events.size();
  size_t kept_count = 0;
  if (!events.empty()) {
    // The query is limited to the time span of the incoming events. It asks for unclipped events
    // because a timestamp or duration cut to the range would no longer match its dedup key.
    const CopySpan span = copy_span(events);
    auto existing = store.get_events(conn, bucket_id, span.fetch_from(span.first), span.last, std::nullopt,
                                     EventReadMode::Unclipped);
    if (!existing)
      return fail(Kind::SQLMapError, fmt::format("Failed to fetch existing events for dedup in '{}': {}", bucket_id,
                                                 existing.error().debug_string()));
    // Holds keys of stored events only and is not extended in the loop below, so two equal legacy
    // events are both kept when the bucket has neither.
    std::unordered_set<EventDedupKey, EventDedupKeyHash> present;
    for (const models::Event& e : *existing)
      if (auto key = event_dedup_key(e)) present.insert(std::move(*key));
    std::vector<models::Event> kept;
    for (models::Event& e : events) {
      auto key = event_dedup_key(e);
      // An event for which no key can be made cannot be compared, so it is kept.
      if (key && present.contains(*key)) continue;
      kept.push_back(std::move(e));
    }
    // Has to be read before kept is moved into the insert. With 10 events of which 7 are present,
    // the log reports 3 merged and 7 skipped.
    kept_count = kept.size();
    if (!kept.empty()) {
      if (auto r = store.insert_events(conn, bucket_id, std::move(kept)); !r)
        return fail(Kind::Import, fmt::format("Failed to merge legacy events into bucket '{}': {}", bucket_id,
                                              r.error().debug_string()));
    }
  }
  log::info(kImportTarget, "Bucket '{}' already existed; merged {} new event(s), skipped {} already-present event(s)",
            bucket_id, kept_count, total - kept_count);
  return {};
}

// A copy of the older database with its "-wal" and "-journal" in a folder of its own that only
// this user can enter, removed with the object. Opening the copy lets SQLite replay a
// write-ahead log or roll back a hot journal there, leaving the originals as they were.
class PrivateCopy {
 public:
  // dir_ is set as soon as the folder exists, so any later early return removes the folder and its
  // contents through the destructor.
  static hl::Result<PrivateCopy, std::string> make(const std::filesystem::path& original) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return hl::err(fmt::format("no temporary folder: {}", models::os_error_text(ec)));
    std::random_device random;
    PrivateCopy copy;
    // A failed creation, whether from a name already taken or another error, leads to a new random
    // name, up to 16 times.
    for (int attempt = 0; attempt < 16 && copy.dir_.empty(); ++attempt) {
      fs::path dir = base / fmt::format("hl-legacy-import-{:08x}{:08x}", random(), random());
      // create_directory returns false for a folder that already exists, so one made by somebody
      // else is never adopted and later deleted.
      if (fs::create_directory(dir, ec)) copy.dir_ = dir;
    }
    if (copy.dir_.empty()) return hl::err(fmt::format("could not make a private folder in {}", base.string()));
    // Done before the first copy, so no database file sits in the folder under its initial
    // permissions.
    fs::permissions(copy.dir_, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return hl::err(fmt::format("could not make {} private: {}", copy.dir_.string(), models::os_error_text(ec)));
    // The file name is kept because SQLite finds the "-wal" and "-journal" files by adding those
    // suffixes to the database's own name.
    copy.db_ = copy.dir_ / original.filename();
    for (std::string_view suffix : {"", "-wal", "-journal"}) {
      fs::path from = original, to = copy.db_;
      // += appends without a separator, giving "peewee-sqlite.v2.db-wal"; the / operator would add
      // a folder level.
      from += suffix;
      to += suffix;
      // The side files exist only in some states of the database, so a missing one is passed over.
      // The database itself must copy.
      if (!suffix.empty() && !fs::is_regular_file(fs::status(from, ec))) continue;
      if (!fs::copy_file(from, to, ec))
        return hl::err(fmt::format("could not copy {}: {}", from.string(), models::os_error_text(ec)));
    }
    return copy;
  }

  PrivateCopy() = default;
  // exchange leaves the source's dir_ empty, which a plain move does not promise. Without it the
  // moved-from object could delete the folder still in use.
  PrivateCopy(PrivateCopy&& o) noexcept : dir_(std::exchange(o.dir_, {})), db_(std::move(o.db_)) {}
  PrivateCopy& operator=(PrivateCopy&&) = delete;
  ~PrivateCopy() {
    // With the error_code overload a failed removal is ignored, not thrown out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& db() const { return db_; }

 private:
  // An empty dir_ means that the object owns no folder and has nothing to remove.
  std::filesystem::path dir_, db_;
};

}  // namespace

std::string LegacyImportError::debug_string() const {
  std::string_view name = kind == Kind::SQLPrepareError ? "SQLPrepareError"
                          : kind == Kind::SQLMapError   ? "SQLMapError"
                                                        : "Import";
  std::string out(name);
  out += '(';
  append_debug_quoted(out, text);
  out += ')';
  return out;
}

std::optional<std::filesystem::path> legacy_db_path() {
  auto local = platform::known_folders()->local_app_data();
  if (!local) return std::nullopt;
  return *local / models::kProductFolder / models::kProductFolder / "hl-server" / "peewee-sqlite.v2.db";
}

hl::Result<bool, LegacyImportError> legacy_import(SqlStore& store, sqlite::Connection& conn,
                                                  const std::optional<std::filesystem::path>& path_option) {
  // A given path wins; the default location is looked up only when there is none.
  std::optional<std::filesystem::path> path = path_option ? path_option : legacy_db_path();
  if (!path) return fail(Kind::Import, "Unable to read user data dir");
  log::info(kImportTarget, "Looking for a legacy database to import at {}", path->string());
  std::error_code ec;
  auto status = std::filesystem::status(*path, ec);
  // A path whose status cannot be read is treated like a missing file: the result is false, not an
  // error.
  if (ec || !std::filesystem::exists(status)) {
    log::info(kImportTarget, "No legacy database found at {}, skipping import", path->string());
    return false;
  }
  log::info(kImportTarget, "Found legacy database at {}, importing", path->string());
  auto unable_to_open = [&](std::string_view why) {
    return fail(Kind::Import, fmt::format("Unable to open legacy db file at {}: {}", path->string(), why));
  };
  // The older server may still run, or may have stopped with rows in its write-ahead log or a
  // hot journal: read a private copy, never the file itself.
  auto copy = PrivateCopy::make(*path);
  if (!copy) return unable_to_open(copy.error());
  // Opened for writing because SQLite must be able to replay the log or journal into the copy. The
  // connection is declared after copy and so is destroyed first, before the folder is removed.
  auto legacy = sqlite::Connection::open(copy->db().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!legacy) return unable_to_open(legacy.error().text());
  if (auto r = legacy->set_busy_timeout(5000); !r) return unable_to_open(r.error().text());

  // All bucket rows are read before the first write, so a bad bucket row stops the import with the
  // store untouched.
  auto buckets = get_legacy_buckets(*legacy);
  if (!buckets) return hl::unexpected(std::move(buckets.error()));
  log::info(kImportTarget, "Legacy database has {} bucket(s) to import", buckets->size());

  for (LegacyBucket& legacy_bucket : *buckets) {
    std::vector<models::Event> events;
    // A row without a key (impossible in the older format) selects no events.
    if (legacy_bucket.key) {
      auto read = get_legacy_events(*legacy, *legacy_bucket.key);
      if (!read) return hl::unexpected(std::move(read.error()));
      events = std::move(*read);
    }
    // The id is needed for the insert, the merge and the messages after the bucket itself has been
    // moved away.
    std::string id = legacy_bucket.bucket.id;
    // Creation is simply tried, and BucketAlreadyExists selects the merge. A repeated import
    // therefore adds only events that are not stored yet.
    auto created = store.create_bucket(conn, std::move(legacy_bucket.bucket));
    if (created) {
      // The size must be read here, since the next statement moves events.
      log::info(kImportTarget, "Imported legacy bucket '{}' ({} events)", id, events.size());
      if (auto r = store.insert_events(conn, id, std::move(events)); !r)
        return fail(Kind::Import,
                    fmt::format("Failed to insert events to bucket '{}': {}", id, r.error().debug_string()));
    } else if (created.error().kind() == DatastoreError::Kind::BucketAlreadyExists) {
      if (auto r = merge_into_existing(store, conn, id, std::move(events)); !r) return hl::unexpected(std::move(r.error()));
    } else {
      return fail(Kind::Import, fmt::format("Failed to create bucket '{}': {}", id, created.error().debug_string()));
    }
  }
  return true;
}

hl::Result<void, LegacyImportFailed> legacy_import_on_open(SqlStore& store, sqlite::Connection& conn,
                                                           const std::optional<std::filesystem::path>& path,
                                                           bool force) {
  // Without force, only a database created in this run gets the import, so later starts do not
  // repeat it.
  if (!force && !store.first_init()) {
    log::info(kDatastoreTarget,
              "Datastore was already initialized, skipping legacy import (use `hl-server --import-legacy` to run it "
              "explicitly)");
    return {};
  }
  auto imported = legacy_import(store, conn, path);
  if (!imported) {
    log::error(kDatastoreTarget, "Failed to import legacy database: {}", imported.error().debug_string());
    // The reason is only in the log; the caller learns no more than that the import failed.
    return hl::unexpected(LegacyImportFailed{});
  }
  // No older database was found, so nothing was written and the bucket cache needs no reload.
  if (!*imported) return {};
  log::info(kDatastoreTarget, "Successfully imported legacy database");
  if (auto r = store.get_stored_buckets(conn); !r) {
    // The worker rolls the import back, so the cache and the tables stay in step.
    log::warn(kDatastoreTarget, "Failed to reload buckets after the legacy import: {}", r.error().debug_string());
    return hl::unexpected(LegacyImportFailed{});
  }
  return {};
}

}  // namespace hl::datastore
