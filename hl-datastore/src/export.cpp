// The export writers: a BucketsExport JSON document streamed from SQLite one event at a time,
// and one bucket's events as a CSV table with one column per data key.
//
// Both run on the worker thread inside its open transaction and hold one event in memory at a
// time. A row that is not a valid event is skipped with a warning and counted; a failure to
// read or write after the export started is returned, never hidden, so the worker does not
// hand back a truncated file as an export.
#include "export.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <set>

#include "hl/models/json.h"
#include "hl/models/log.h"
#include "range.h"

namespace hl::datastore {
namespace {

using models::Json;

constexpr std::string_view kTarget = "hl_datastore::export";

// Each line break is followed by 13 spaces.
constexpr std::string_view kEventsSql =
    "SELECT id, starttime, endtime, data\n"
    "             FROM {}\n"
    "             WHERE bucketrow = ?1 AND endtime >= ?2 AND starttime <= ?3\n"
    "             ORDER BY starttime DESC, endtime ASC, id ASC";

constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

void log_skipped(uint64_t skipped) {
  if (skipped > 0) log::warn(kTarget, "Export skipped {} corrupt event(s)", skipped);
}

// --- JSON -----------------------------------------------------------------------------

// The errors of these steps are the texts that follow "Failed to write export: ".
using Step = hl::Result<void, std::string>;

Step write_bucket_events(sqlite::Connection& conn, int32_t schema_version, const Bucket& bucket, ByteWriter& out,
                         uint64_t& skipped) {
  std::string_view table = schema_version >= 5 ? kStarttimeIndexTable : std::string_view("events");
  auto st = conn.prepare_cached(fmt::format(kEventsSql, table));
  if (!st) return hl::err(st.error().text());
  if (auto r = st->bind(1, bucket.bid.value_or(0)); !r) return hl::err(r.error().text());
  if (auto r = st->bind(2, kMinNanos); !r) return hl::err(r.error().text());
  if (auto r = st->bind(3, kMaxNanos); !r) return hl::err(r.error().text());
  if (auto r = out.write("["); !r) return r;
  std::string piece;
  bool first = true;
  while (true) {
    auto more = st->step();
    if (!more) return hl::err(more.error().text());
    if (!*more) break;
    auto event = row_to_event(*st, std::pair{kMinNanos, kMaxNanos});
    if (!event) {
      log::warn(kTarget, "Corrupt event in bucket {}: {}", bucket.id, event.error());
      ++skipped;
      continue;
    }
    piece.clear();
    if (!first) piece += ',';
    first = false;
    event->append_json(piece);
    if (auto r = out.write(piece); !r) return r;
  }
  return out.write("]");
}

Step write_bucket_with_events(sqlite::Connection& conn, int32_t schema_version, const Bucket& bucket,
                              ByteWriter& out, uint64_t& skipped) {
  // The bucket's own members in byte order of name (the JSON object keeps that order), with
  // its "events" left out: the streamed array comes last in its place.
  Json value = bucket.to_json();
  value.erase("events");
  std::string head = models::to_json_text(value);
  head.back() = ',';  // the closing brace
  head += "\"events\":";
  if (auto r = out.write(head); !r) return r;
  if (auto r = write_bucket_events(conn, schema_version, bucket, out, skipped); !r) return r;
  return out.write("}");
}

Step write_bucket_map(sqlite::Connection& conn, int32_t schema_version, const BucketCache& buckets,
                      const std::optional<std::string>& bucket_id, ByteWriter& out, uint64_t& skipped) {
  if (auto r = out.write("{"); !r) return r;
  bool first = true;
  std::string key;
  for (const auto& [id, bucket] : buckets) {
    if (bucket_id && id != *bucket_id) continue;
    key.clear();
    if (!first) key += ',';
    first = false;
    models::append_json_string(key, id);
    key += ':';
    if (auto r = out.write(key); !r) return r;
    if (auto r = write_bucket_with_events(conn, schema_version, bucket, out, skipped); !r) return r;
  }
  return out.write("}");
}

// --- CSV ------------------------------------------------------------------------------

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t j = 1; j < len; ++j) {
      auto cc = static_cast<unsigned char>(s[i + j]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLength[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

void append_escaped(std::string& out, std::string_view cell) {
  size_t lead = cell.find_first_not_of(" \t\r\n");
  bool guard = lead != std::string_view::npos &&
               (cell[lead] == '=' || cell[lead] == '+' || cell[lead] == '-' || cell[lead] == '@');
  bool quote = cell.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quote) out += '"';
  if (guard) out += '\'';
  if (!quote) {
    out += cell;
    return;
  }
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

hl::Result<void, DatastoreError> write_line(ByteWriter& out, std::string& line) {
  line += "\r\n";
  if (auto r = out.write(line); !r)
    return hl::err(DatastoreError::internal(fmt::format("Failed to write CSV export: {}", r.error())));
  return {};
}

hl::Result<void, DatastoreError> write_csv_line(ByteWriter& out, const std::vector<std::string>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    append_escaped(line, cells[i]);
  }
  return write_line(out, line);
}

void append_data_cell(std::string& cell, const Json& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) return;
  if (it->is_string()) {
    cell += it->get_ref<const std::string&>();
  } else {
    models::append_json_text(cell, *it);
  }
}

// `line` and `cell` are scratch buffers reused across rows.
hl::Result<void, DatastoreError> write_csv_event_row(ByteWriter& out, const Event& event,
                                                     const CsvDataColumns& columns, std::string& line,
                                                     std::string& cell) {
  line.clear();
  if (event.id) line += fmt::format_int(*event.id).str();
  line += ',';
  cell.clear();
  cell = models::format_datetime_offset(event.timestamp);
  append_escaped(line, cell);
  line += ',';
  append_escaped(line, csv_duration(event.duration));
  if (columns.single) {
    line += ',';
    append_escaped(line, models::to_json_text(event.data));
  } else {
    for (const std::string& key : columns.names) {
      line += ',';
      cell.clear();
      append_data_cell(cell, event.data, key);
      append_escaped(line, cell);
    }
  }
  return write_line(out, line);
}

struct CsvQuery {
  std::string events_sql;
  std::string keys_sql;
  int64_t bid;
  int64_t start_ns;
  int64_t end_ns;
  int64_t limit;
};

hl::Result<void, sqlite::Error> bind_query(sqlite::Statement& st, const CsvQuery& q) {
  if (auto r = st.bind(1, q.bid); !r) return r;
  if (auto r = st.bind(2, q.start_ns); !r) return r;
  if (auto r = st.bind(3, q.end_ns); !r) return r;
  return st.bind(4, q.limit);
}

// Distinct data keys in order of first appearance (within an event in byte order), up to 33.
hl::Result<std::vector<std::string>, DatastoreError> collect_keys(sqlite::Connection& conn, const CsvQuery& q) {
  auto fail = [](std::string_view what, std::string_view text) {
    return hl::err(DatastoreError::internal(fmt::format("{}: {}", what, text)));
  };
  auto st = conn.prepare_cached(q.keys_sql);
  if (!st) return fail("Failed to prepare CSV export key pass", st.error().text());
  if (auto r = bind_query(*st, q); !r) return fail("Failed to query CSV export key pass", r.error().text());
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> seen;
  while (keys.size() < 33) {
    auto more = st->step();
    if (!more) return fail("Failed to read CSV export key row", more.error().text());
    if (!*more) break;
    int type = st->column_type(0);
    if (type == SQLITE_NULL) continue;
    if (type != SQLITE_TEXT)
      return fail("Failed to read CSV export key data",
                  fmt::format("Invalid column type {} at index: 0, name: data", storage_class_name(type)));
    std::string_view text = st->column_text(0);
    if (!is_valid_utf8(text)) return fail("Failed to read CSV export key data", "invalid UTF-8 in column 0");
    auto data = models::parse_json(text);
    if (!data || !data->is_object()) continue;
    for (const auto& [name, value] : data->items()) {
      if (seen.contains(name)) continue;
      seen.insert(name);
      keys.push_back(name);
      if (keys.size() == 33) break;
    }
  }
  return keys;
}

}  // namespace

hl::Result<void, DatastoreError> export_json_to_writer(sqlite::Connection& conn, int32_t schema_version,
                                                       const BucketCache& buckets,
                                                       const std::optional<std::string>& bucket_id, ByteWriter& out) {
  if (bucket_id && !buckets.contains(*bucket_id)) return hl::err(DatastoreError::no_such_bucket(*bucket_id));
  uint64_t skipped = 0;
  Step written = out.write("{\"buckets\":");
  if (written) written = write_bucket_map(conn, schema_version, buckets, bucket_id, out, skipped);
  if (written) written = out.write("}");
  log_skipped(skipped);
  if (!written) return hl::err(DatastoreError::internal(fmt::format("Failed to write export: {}", written.error())));
  return {};
}

CsvDataColumns choose_data_columns(std::vector<std::string> keys) {
  if (keys.size() < 33) return CsvDataColumns{std::move(keys), false};
  return CsvDataColumns{{"data"}, true};
}

std::vector<std::string> csv_column_names(const std::vector<std::string>& data_columns) {
  std::vector<std::string> names = {"id", "timestamp", "duration"};
  std::set<std::string, std::less<>> taken(names.begin(), names.end());
  for (std::string name : data_columns) {
    while (taken.contains(name)) name = "data." + name;
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

std::string csv_data_cell(const Event& event, const std::string& key) {
  std::string cell;
  append_data_cell(cell, event.data, key);
  return cell;
}

std::string escape_csv_cell(std::string_view cell) {
  std::string out;
  append_escaped(out, cell);
  return out;
}

std::string csv_duration(models::Duration duration) {
  // secs * 1e9 + nanos fits 128 bits for every Duration.
  __int128 total = static_cast<__int128>(duration.secs()) * 1'000'000'000 + duration.subsec_nanos();
  bool negative = total < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(total + 1)) + 1
                                         : static_cast<unsigned __int128>(total);
  auto whole = static_cast<uint64_t>(magnitude / 1'000'000'000);
  auto nanos = static_cast<uint32_t>(magnitude % 1'000'000'000);
  return fmt::format("{}{}.{:09}", negative ? "-" : "", whole, nanos);
}

hl::Result<void, DatastoreError> export_csv_to_writer(sqlite::Connection& conn, int32_t schema_version,
                                                      const BucketCache& buckets, const std::string& bucket_id,
                                                      std::optional<models::DateTime> start,
                                                      std::optional<models::DateTime> end,
                                                      std::optional<uint64_t> limit, ByteWriter& out) {
  auto found = buckets.find(bucket_id);
  if (found == buckets.end()) return hl::err(DatastoreError::no_such_bucket(bucket_id));
  const Bucket& bucket = found->second;
  auto flush = [&]() -> hl::Result<void, DatastoreError> {
    if (auto r = out.flush(); !r)
      return hl::err(DatastoreError::internal(fmt::format("Failed to write CSV export: {}", r.error())));
    return {};
  };

  // Dates beyond the storable span are clamped to its nearer end, as the event listing does.
  CsvQuery q;
  q.bid = bucket.bid.value_or(0);
  q.start_ns = range_start_nanos(start);
  q.end_ns = range_end_nanos(end);
  if (q.start_ns > q.end_ns) {
    log::warn(kTarget, "CSV export of bucket {}: the range starts after it ends; exporting no events", bucket_id);
    if (auto r = write_csv_line(out, csv_column_names({})); !r) return r;
    return flush();
  }
  q.limit = limit ? static_cast<int64_t>(std::min<uint64_t>(*limit, static_cast<uint64_t>(kMaxNanos))) : -1;
  std::string_view table = event_table_expression(schema_version, bucket, q.start_ns, q.end_ns, limit.has_value());
  q.events_sql = fmt::format(kEventsSql, table) + " LIMIT ?4";
  q.keys_sql = "SELECT data" + q.events_sql.substr(std::string_view("SELECT id, starttime, endtime, data").size());

  auto keys = collect_keys(conn, q);
  if (!keys) return hl::err(std::move(keys.error()));
  CsvDataColumns columns = choose_data_columns(std::move(*keys));
  if (auto r = write_csv_line(out, csv_column_names(columns.names)); !r) return r;

  auto fail = [](std::string_view what, const sqlite::Error& e) {
    return hl::err(DatastoreError::internal(fmt::format("{}: {}", what, e.text())));
  };
  auto st = conn.prepare_cached(q.events_sql);
  if (!st) return fail("Failed to prepare CSV export SQL", st.error());
  if (auto r = bind_query(*st, q); !r) return fail("Failed to query CSV export SQL", r.error());
  uint64_t skipped = 0;
  std::string line, cell;
  while (true) {
    auto more = st->step();
    if (!more) {
      log_skipped(skipped);
      return fail("Failed to read CSV export row", more.error());
    }
    if (!*more) break;
    auto event = row_to_event(*st, std::pair{q.start_ns, q.end_ns});
    if (!event) {
      log::warn(kTarget, "Corrupt event in bucket {}: {}", bucket_id, event.error());
      ++skipped;
      continue;
    }
    if (auto r = write_csv_event_row(out, *event, columns, line, cell); !r) {
      log_skipped(skipped);
      return r;
    }
  }
  log_skipped(skipped);
  return flush();
}

}  // namespace hl::datastore
