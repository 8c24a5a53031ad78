// The export writers: a BucketsExport JSON document streamed from SQLite one event at a time,
// and one bucket's events as a CSV table with one column per data key.
//
// Both run inside one read of the database (the worker's open transaction, or a reader's
// snapshot) and hold one event in memory at a time. A row that is not a valid event is skipped with a warning and counted; a failure to
// read or write after the export started is returned, never hidden, so the worker does not
// hand back a truncated file as an export.
#include "export.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <set>

#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/models/text.h"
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

// --- Stored data read without a JSON tree ---------------------------------------------
//
// The datastore writes event data as compact JSON with sorted members, so almost every stored
// text is already what the export would write. A text the scanner accepts is copied as it is
// (and its top-level members serve the CSV cells); anything else goes the long way through
// the JSON reader, which also decides whether the row is corrupt.

struct Member {
  std::string_view key;    // without quotes; never holds escapes
  std::string_view value;  // the value's JSON text
  bool plain_string;       // a string without escapes: its text is value minus the quotes
};

class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view s) : s_(s) {}

  // True when `s` is a JSON object exactly as the JSON writer writes it: no blanks, members
  // in ascending byte order without repeats, strings escaped as the writer escapes them,
  // integers only (a float's text form is left to the writer), and no deeper than the JSON
  // reader accepts.
  bool object_text(std::vector<Member>* members) {
    members_ = members;
    if (members_) members_->clear();
    return peek() == '{' && object(1) && i_ == s_.size();
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  bool value(size_t depth) {
    switch (peek()) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return integer();
    }
  }

  bool object(size_t depth) {
    if (depth >= models::kMaxJsonDepth) return false;
    bool top = depth == 1;
    ++i_;  // '{'
    if (peek() == '}') {
      ++i_;
      return true;
    }
    std::string_view previous;
    bool first = true;
    while (true) {
      if (peek() != '"') return false;
      bool escaped = false;
      size_t key_start = i_ + 1;
      if (!string(&escaped) || escaped) return false;
      std::string_view key = s_.substr(key_start, i_ - 1 - key_start);
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (peek() != ':') return false;
      ++i_;
      size_t value_start = i_;
      bool value_escaped = false;
      bool is_string = peek() == '"';
      if (is_string ? !string(&value_escaped) : !value(depth)) return false;
      if (top && members_)
        members_->push_back(Member{key, s_.substr(value_start, i_ - value_start), is_string && !value_escaped});
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (peek() != ',') return false;
      ++i_;
    }
  }

  bool array(size_t depth) {
    if (depth >= models::kMaxJsonDepth) return false;
    ++i_;  // '['
    if (peek() == ']') {
      ++i_;
      return true;
    }
    while (true) {
      if (!value(depth)) return false;
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (peek() != ',') return false;
      ++i_;
    }
  }

  // At the opening quote; sets *escaped when the string holds an escape.
  bool string(bool* escaped) {
    ++i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (escaped) *escaped = true;
        if (!escape()) return false;
        continue;
      }
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      ++i_;
    }
    return false;
  }

  // Only the escapes the writer makes: \" \\ \b \f \n \r \t, and \u00xx (lower-case) for the
  // other control characters.
  bool escape() {
    if (i_ + 1 >= s_.size()) return false;
    char e = s_[i_ + 1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i_ += 2;
      return true;
    }
    if (e != 'u' || i_ + 6 > s_.size() || s_.substr(i_ + 2, 2) != "00") return false;
    auto hex = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1; };
    int hi = hex(s_[i_ + 4]), lo = hex(s_[i_ + 5]);
    if (hi < 0 || lo < 0) return false;
    int code = hi * 16 + lo;
    if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
    i_ += 6;
    return true;
  }

  bool utf8_sequence() {
    const size_t len = models::utf8_sequence_length(s_, i_);
    if (len == 0) return false;
    i_ += len;
    return true;
  }

  // -?(0|[1-9][0-9]*) within the 64-bit kinds; "-0" reads back as 0 and is not canonical.
  bool integer() {
    bool negative = peek() == '-';
    if (negative) ++i_;
    size_t digits_start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    size_t n = i_ - digits_start;
    if (n == 0 || (n > 1 && s_[digits_start] == '0')) return false;
    char next = peek();
    if (next == '.' || next == 'e' || next == 'E') return false;
    std::string_view digits = s_.substr(digits_start, n);
    if (negative) {
      if (digits == "0") return false;
      constexpr std::string_view kMinMagnitude = "9223372036854775808";
      return n < kMinMagnitude.size() || (n == kMinMagnitude.size() && digits <= kMinMagnitude);
    }
    constexpr std::string_view kMaxUnsigned = "18446744073709551615";
    return n < kMaxUnsigned.size() || (n == kMaxUnsigned.size() && digits <= kMaxUnsigned);
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<Member>* members_ = nullptr;
};

// The columns of an events row as the export reads them, when they have the expected storage
// classes and the duration has a (secs, nanos) form; nullopt sends the row the long way.
struct RawRow {
  int64_t id;
  int64_t start;
  int64_t end;
  std::string_view data;
};

std::optional<RawRow> raw_row(const sqlite::Statement& st, int64_t lo, int64_t hi) {
  auto id = st.column_int64_strict(0);
  auto start = st.column_int64_strict(1);
  auto end = st.column_int64_strict(2);
  auto data = st.column_text_strict(3);
  if (!id || !start || !end || !data) return std::nullopt;
  return RawRow{*id, std::max(*start, lo), std::min(*end, hi), *data};
}


// The event's JSON form (as Event::append_json writes it) with `data` spliced in as it is.
void append_event_json(std::string& out, const RawRow& row) {
  out.append("{\"id\":");
  out.append(fmt::format_int(row.id).c_str());
  out.append(",\"timestamp\":\"");
  models::append_datetime(out, models::DateTime::from_unix_nanos(row.start));
  out.append("\",\"duration\":");
  models::append_json_f64(out, models::duration_to_secs_f64(span_between(row.start, row.end)));
  out.append(",\"data\":");
  out.append(row.data);
  out.push_back('}');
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
    piece.clear();
    if (!first) piece += ',';
    auto raw = raw_row(*st, kMinNanos, kMaxNanos);
    if (raw && CanonicalScanner(raw->data).object_text(nullptr)) {
      append_event_json(piece, *raw);
    } else {
      auto event = row_to_event(*st, std::pair{kMinNanos, kMaxNanos});
      if (!event) {
        log::warn(kTarget, "Corrupt event in bucket {}: {}", bucket.id, event.error());
        ++skipped;
        continue;
      }
      event->append_json(piece);
    }
    first = false;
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

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

// The cell holds no character that needs quoting; with `guarded` a negative one gets the
// formula guard that escape_csv_cell would give it.
void append_csv_duration(std::string& out, models::Duration duration, bool guarded) {
  // secs * 1e9 + nanos fits 128 bits for every Duration.
  __int128 total = static_cast<__int128>(duration.secs()) * 1'000'000'000 + duration.subsec_nanos();
  bool negative = total < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(total + 1)) + 1
                                         : static_cast<unsigned __int128>(total);
  auto whole = static_cast<uint64_t>(magnitude / 1'000'000'000);
  auto nanos = static_cast<uint32_t>(magnitude % 1'000'000'000);
  if (negative && guarded) out += '\'';
  if (negative) out += '-';
  out += fmt::format_int(whole).c_str();
  char frac[10] = {'.', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
  for (int i = 9; i > 0 && nanos > 0; --i, nanos /= 10) frac[i] = static_cast<char>('0' + nanos % 10);
  out.append(frac, sizeof frac);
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
  if (event.id) {
    const fmt::format_int id(*event.id);
    append_escaped(line, std::string_view(id.data(), id.size()));  // a negative id reads as a formula
  }
  line += ',';
  cell.clear();
  cell = models::format_datetime_offset(event.timestamp);
  append_escaped(line, cell);
  line += ',';
  append_csv_duration(line, event.duration, true);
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

// The same line for a row whose data the scanner accepted, from its top-level members.
hl::Result<void, DatastoreError> write_csv_raw_row(ByteWriter& out, const RawRow& row, const CsvDataColumns& columns,
                                                   const std::vector<Member>& members, std::string& line,
                                                   std::string& cell) {
  line.clear();
  const fmt::format_int id(row.id);
  append_escaped(line, std::string_view(id.data(), id.size()));
  line += ',';
  models::append_datetime(line, models::DateTime::from_unix_nanos(row.start));
  line.pop_back();  // the "Z"
  line += "+00:00,";
  append_csv_duration(line, span_between(row.start, row.end), true);
  if (columns.single) {
    line += ',';
    append_escaped(line, row.data);
    return write_line(out, line);
  }
  for (const std::string& key : columns.names) {
    line += ',';
    auto m = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
    if (m == members.end()) continue;
    if (m->plain_string) {
      append_escaped(line, m->value.substr(1, m->value.size() - 2));
    } else if (m->value.front() == '"') {
      auto text = models::parse_json(m->value);
      cell = text ? text->get<std::string>() : std::string();
      append_escaped(line, cell);
    } else {
      append_escaped(line, m->value);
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
  std::vector<Member> members;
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
    auto add = [&](std::string_view name) {
      if (keys.size() == 33 || seen.contains(name)) return;
      seen.emplace(name);
      keys.emplace_back(name);
    };
    // The scanner accepts only valid UTF-8.
    if (CanonicalScanner(text).object_text(&members)) {
      for (const Member& m : members) add(m.key);
      continue;
    }
    if (!models::valid_utf8(text)) return fail("Failed to read CSV export key data", "invalid UTF-8 in column 0");
    auto data = models::parse_json(text);
    if (!data || !data->is_object()) continue;
    for (const auto& [name, value] : data->items()) add(name);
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

hl::Result<response::Export, DatastoreError> export_json_to_file(sqlite::Connection& conn, int32_t schema_version,
                                                                 const BucketCache& buckets,
                                                                 command::ExportToFile& request) {
  BufferedFdWriter writer(request.file.fd());
  if (auto r = export_json_to_writer(conn, schema_version, buckets, request.bucket_id, writer); !r)
    return hl::err(std::move(r.error()));
  if (auto f = writer.flush(); !f)
    return hl::err(DatastoreError::internal(fmt::format("Failed to flush export: {}", f.error())));
  std::optional<std::string> id = request.bucket_id;
  if (!id && buckets.size() == 1) id = buckets.begin()->first;
  return response::Export{std::move(request.file), std::move(id)};
}

hl::Result<response::ExportCsv, DatastoreError> export_csv_to_file(sqlite::Connection& conn, int32_t schema_version,
                                                                   const BucketCache& buckets,
                                                                   command::ExportCsvToFile& request) {
  BufferedFdWriter writer(request.file.fd());
  if (auto r = export_csv_to_writer(conn, schema_version, buckets, request.bucket_id, request.starttime,
                                    request.endtime, request.limit, writer);
      !r)
    return hl::err(std::move(r.error()));
  if (auto f = writer.flush(); !f)
    return hl::err(DatastoreError::internal(fmt::format("Failed to flush CSV export: {}", f.error())));
  return response::ExportCsv{std::move(request.file)};
}

bool is_canonical_json_object(std::string_view text) { return CanonicalScanner(text).object_text(nullptr); }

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
  std::string out;
  append_csv_duration(out, duration, false);
  return out;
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
  std::vector<Member> members;
  while (true) {
    auto more = st->step();
    if (!more) {
      log_skipped(skipped);
      return fail("Failed to read CSV export row", more.error());
    }
    if (!*more) break;
    hl::Result<void, DatastoreError> written;
    auto raw = raw_row(*st, q.start_ns, q.end_ns);
    if (raw && CanonicalScanner(raw->data).object_text(&members)) {
      written = write_csv_raw_row(out, *raw, columns, members, line, cell);
    } else {
      auto event = row_to_event(*st, std::pair{q.start_ns, q.end_ns});
      if (!event) {
        log::warn(kTarget, "Corrupt event in bucket {}: {}", bucket_id, event.error());
        ++skipped;
        continue;
      }
      written = write_csv_event_row(out, *event, columns, line, cell);
    }
    if (!written) {
      log_skipped(skipped);
      return written;
    }
  }
  log_skipped(skipped);
  return flush();
}

}  // namespace hl::datastore
