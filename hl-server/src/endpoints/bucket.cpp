// Bucket and event handlers. The four event-changing handlers hold their bucket's write lock
// from their first datastore request until the query cache has been told which spans changed.
// Log target "hl_server::endpoints::bucket".
#include "endpoints/bucket.h"

#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "endpoints/query_cache.h"
#include "endpoints/util.h"
#include "hl/datastore/datastore.h"
#include "hl/models/bucket.h"
#include "hl/models/debug_text.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/models/requests.h"
#include "hl/server/endpoints/server.h"
#include "hl/server/hostname.h"

namespace hl::server::endpoints {
namespace {

using datastore::DatastoreError;
using models::Bucket;
using models::Event;

// Handlers turn path, query and body into datastore calls and the results into JSON. Creating or
// deleting a bucket drops the whole query cache; changing events drops the time spans touched. The
// event-changing handlers parse their input before taking the lock, so a slow or malformed body
// does not hold up other writers. Where stored events are replaced or deleted, their spans are
// read before the write, because afterwards the old times are gone. Early returns release the lock
// through the guard's destructor.
constexpr std::string_view kTarget = "hl_server::endpoints::bucket";
constexpr std::string_view kLocalHost = "!local";
constexpr size_t kMaxBulkDeleteIds = 10000;

// These are the code points with Unicode's White_Space property. The zero width space U+200B does
// not have it and is therefore accepted in a hostname.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters that the quoted form writes as \u{X}: every character that is not printable.
bool unprintable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    case U_SPACE_SEPARATOR: return c != 0x20;
    // Combining marks would attach to the character before them, or to the opening quote, and so
    // are escaped as well.
    default: return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

// The text in double quotes with \t \r \n \0 \" \\ escaped and unprintable characters as \u{X}.
std::string quoted_form(std::string_view s) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  // The ICU macro below works with int32_t offsets, so text beyond INT32_MAX bytes is cut off
  // instead of overflowing the index.
  const auto length = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    // Moves i past the character and sets c negative for ill-formed UTF-8; start keeps the old
    // offset so that a printable character can be copied as its original bytes.
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // Must be tested before unprintable(), which expects a real code point. The three bytes
        // are U+FFFD, the replacement character.
        if (c < 0) out += "\xEF\xBF\xBD";
        else if (unprintable(c)) out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out + "\"";
}

// An absent parameter becomes an empty id, so the datastore and the lock table are still given a
// text to look up.
std::string bucket_id(const RequestContext& ctx) { return ctx.param("bucket_id").value_or(std::string()); }

// Dereferenced without a test: the state must have its query_cache set before requests arrive,
// even when caching is switched off.
QueryCache& cache(RequestContext& ctx) { return *ctx.state.query_cache; }

// Takes the write lock of the request's bucket.
BucketWriteLocks::Guard lock_event_writes(RequestContext& ctx) { return ctx.state.event_write_locks.lock(bucket_id(ctx)); }

Outcome answer_event(const Event& e) {
  std::string out;
  e.append_json(out);
  return answer_json(std::move(out));
}

// A 400 whose message is also logged as a warning.
Outcome refuse(const RequestContext& ctx, std::string message) {
  // Logging comes first because the next line moves the message away.
  hl::log::warn(kTarget, "{}", message);
  return answer_error(HttpErrorJson{400, std::move(message)}, ctx);
}

// ---- buckets ----

Outcome buckets_get(RequestContext& ctx) {
  auto buckets = ctx.state.datastore.get_buckets();
  if (!buckets) return answer_error(buckets.error(), ctx);
  std::string out = "{";
  bool first = true;
  for (const auto& [id, b] : *buckets) {
    if (!first) out.push_back(',');
    first = false;
    models::append_json_string(out, id);
    out.push_back(':');
    b.append_json(out);
  }
  out.push_back('}');
  return answer_json(std::move(out));
}

Outcome bucket_get(RequestContext& ctx) {
  auto bucket = ctx.state.datastore.get_bucket(bucket_id(ctx));
  if (!bucket) return answer_error(bucket.error(), ctx);
  return answer_json(bucket->to_json_text());
}

Outcome bucket_new(RequestContext& ctx) {
  std::string id = bucket_id(ctx);
  auto body = read_json_body(ctx, "ApiJson < Bucket >", kTarget, [](std::string_view t) { return Bucket::deserialize(t); });
  if (!body) return std::move(body.error());
  Bucket bucket = std::move(*body);
  bucket.id = id;  // the path names the bucket

  // Checked before "!local" is replaced, so the rule applies to names sent by clients and not to
  // this machine's own hostname.
  if (bucket.hostname != kLocalHost && contains_white_space(bucket.hostname)) {
    // An existing bucket wins over the rule: its creation below answers 304.
    auto existing = ctx.state.datastore.get_bucket(id);
    if (!existing) {
      // Just a missing bucket leads to the 400; another datastore error is reported as itself,
      // since it leaves open whether the bucket exists.
      if (existing.error().kind() != DatastoreError::Kind::NoSuchBucket) return answer_error(existing.error(), ctx);
      return refuse(ctx, "Invalid hostname " + quoted_form(bucket.hostname) + ": hostname may not contain whitespace");
    }
  }
  if (bucket.hostname == kLocalHost) {
    bucket.hostname = get_hostname();
    bucket.data["device_id"] = ctx.state.device_id;
  }
  auto created = ctx.state.datastore.create_bucket(bucket);
  if (!created) return answer_error(created.error(), ctx);
  // A new bucket has no event spans to name, so the cache is dropped as a whole. This happens
  // after the creation succeeded; a refused one leaves the cached results in place.
  cache(ctx).invalidate_all();
  return answer_empty();
}

Outcome bucket_delete(RequestContext& ctx) {
  auto deleted = ctx.state.datastore.delete_bucket(bucket_id(ctx));
  if (!deleted) return answer_error(deleted.error(), ctx);
  cache(ctx).invalidate_all();
  return answer_empty();
}

// ---- events ----

struct Range {
  // Either bound may be unset, and is then handed to the datastore as nullopt.
  std::optional<models::DateTime> start, end;
};

// `start` before `end`: when both are bad the answer is about `start`.
hl::Result<Range, HttpErrorJson> read_range(const RequestContext& ctx) {
  auto start = parse_datetime_param("starttime", ctx.query("start"));
  if (!start) return hl::err(std::move(start.error()));
  auto end = parse_datetime_param("endtime", ctx.query("end"));
  if (!end) return hl::err(std::move(end.error()));
  return Range{*start, *end};
}

Outcome bucket_events_get(RequestContext& ctx) {
  auto range = read_range(ctx);
  if (!range) return answer_error(range.error(), ctx);
  auto events = ctx.state.datastore.get_events(bucket_id(ctx), range->start, range->end, optional_u64(ctx.query("limit")));
  if (!events) return answer_error(events.error(), ctx);
  return answer_json(events_json(*events));
}

// Both a missing parameter and text that is not a 64-bit integer give nullopt, which the handlers
// forward as 422 before they touch the datastore.
std::optional<int64_t> event_id(const RequestContext& ctx) {
  auto text = ctx.param("event_id");
  return text ? parse_i64(*text) : std::nullopt;
}

Outcome bucket_events_get_single(RequestContext& ctx) {
  auto eid = event_id(ctx);
  if (!eid) return Outcome::forward(422);
  auto event = ctx.state.datastore.get_event(bucket_id(ctx), *eid);
  if (!event) return answer_error(event.error(), ctx);
  return answer_event(*event);
}

Outcome bucket_event_count(RequestContext& ctx) {
  auto range = read_range(ctx);
  if (!range) return answer_error(range.error(), ctx);
  auto count = ctx.state.datastore.get_event_count(bucket_id(ctx), range->start, range->end);
  if (!count) return answer_error(count.error(), ctx);
  return answer_json(std::to_string(*count));
}

Outcome bucket_events_create(RequestContext& ctx) {
  std::string id = bucket_id(ctx);
  auto body = read_json_body(ctx, "ApiJson < Vec < Event > >", kTarget,
                             [](std::string_view t) { return Event::deserialize_list(t); });
  if (!body) return std::move(body.error());
  std::vector<Event>& events = *body;

  auto lock = lock_event_writes(ctx);
  // The whole list is checked before anything is stored, so one negative duration refuses the
  // request without a partial insert.
  for (const Event& e : events)
    if (e.duration.is_negative()) return refuse(ctx, negative_duration_message(e));
  std::vector<TimeInterval> spans;
  spans.reserve(events.size());
  for (const Event& e : events) spans.push_back(event_span(e));
  // Events that carry an id replace the stored one: its old span changes too.
  for (const Event& e : events) {
    if (!e.id) continue;
    // Has to precede the insert, which overwrites the old times. Moving event 7 from 09:00 to
    // 14:00 changes query results at both times, so both spans are invalidated. An id that is not
    // stored yet adds nothing.
    if (auto old = ctx.state.datastore.get_event(id, *e.id)) spans.push_back(event_span(*old));
  }
  auto stored = ctx.state.datastore.insert_events(id, events);
  if (!stored) return answer_error(stored.error(), ctx);
  cache(ctx).invalidate(std::move(spans));
  // The cache is up to date by now, so the next writer need not wait while the answer is turned
  // into JSON.
  lock.unlock();
  return answer_json(events_json(*stored));
}

Outcome bucket_events_heartbeat(RequestContext& ctx) {
  auto pulse_text = ctx.query("pulsetime");
  std::optional<double> pulsetime = pulse_text ? parse_f64(*pulse_text) : std::nullopt;
  if (!pulsetime) return Outcome::forward(422);
  auto body = read_json_body(ctx, "ApiJson < Event >", kTarget, [](std::string_view t) { return Event::deserialize(t); });
  if (!body) return std::move(body.error());
  Event& heartbeat = *body;

  auto lock = lock_event_writes(ctx);
  if (*pulsetime < 0) return refuse(ctx, "Invalid pulsetime: must be non-negative, got " + models::display_f64(*pulsetime));
  // A negative duration would be merged or stored as it came; an insert refuses it.
  if (heartbeat.duration.is_negative()) return refuse(ctx, negative_duration_message(heartbeat));
  // Taken now because the heartbeat is moved into the datastore call on the next line.
  TimeInterval span = event_span(heartbeat);
  auto result = ctx.state.datastore.heartbeat(bucket_id(ctx), std::move(heartbeat), *pulsetime);
  if (!result) return answer_error(result.error(), ctx);
  // The returned event can differ from the one sent, as after a merge, so both spans are dropped.
  cache(ctx).invalidate({event_span(*result), span});
  lock.unlock();
  return answer_event(*result);
}

Outcome bucket_events_delete_by_id(RequestContext& ctx) {
  auto eid = event_id(ctx);
  if (!eid) return Outcome::forward(422);
  std::string id = bucket_id(ctx);

  auto lock = lock_event_writes(ctx);
  // Looked up first because the span cannot be found once the row is deleted. Without a stored
  // event there is no span to invalidate.
  auto old = ctx.state.datastore.get_event(id, *eid);
  auto deleted = ctx.state.datastore.delete_events_by_id(id, {*eid});
  if (!deleted) return answer_error(deleted.error(), ctx);
  if (old) cache(ctx).invalidate({event_span(*old)});
  lock.unlock();
  return answer_empty();
}

Outcome bucket_events_delete_many(RequestContext& ctx) {
  std::string id = bucket_id(ctx);
  auto body = read_json_body(ctx, "Json < BulkDeleteRequest >", kTarget,
                             [](std::string_view t) { return models::BulkDeleteRequest::deserialize(t); }, false);
  if (!body) return std::move(body.error());
  const std::vector<int64_t>& ids = body->ids;
  // Counts the ids as sent, before duplicates are dropped: 10001 copies of one id are refused too.
  if (ids.size() > kMaxBulkDeleteIds)
    return answer_error(HttpErrorJson{413, fmt::format("Too many ids in bulk delete request: {} (max {})", ids.size(),
                                                       kMaxBulkDeleteIds)},
                        ctx);

  auto lock = lock_event_writes(ctx);
  // An empty id list makes no lookup in the loop below, so without this check an unknown bucket
  // would be answered with 0.
  if (auto bucket = ctx.state.datastore.get_bucket(id); !bucket) return answer_error(bucket.error(), ctx);
  std::unordered_set<int64_t> seen;
  std::vector<Event> found;
  for (int64_t eid : ids) {
    // Keeps a repeated id from being counted twice. With ids 5, 5, 9 and no event 9, found holds
    // one event and the answer is 1.
    if (!seen.insert(eid).second) continue;
    auto event = ctx.state.datastore.get_event(id, eid);
    if (event) {
      // Ids without an event are skipped silently; other errors end the request before anything
      // has been deleted.
      found.push_back(std::move(*event));
    } else if (event.error().kind() != DatastoreError::Kind::NoSuchEvent) {
      return answer_error(event.error(), ctx);
    }
  }
  if (found.empty()) return answer_json("0");
  std::vector<int64_t> found_ids;
  std::vector<TimeInterval> spans;
  for (const Event& e : found) {
    // The id is dereferenced untested, which relies on events read from the datastore carrying
    // one.
    found_ids.push_back(*e.id);
    spans.push_back(event_span(e));
  }
  auto deleted = ctx.state.datastore.delete_events_by_id(id, std::move(found_ids));
  // A failed delete may have removed some rows before it stopped.
  cache(ctx).invalidate(std::move(spans));
  lock.unlock();
  if (!deleted) return answer_error(deleted.error(), ctx);
  return answer_json(std::to_string(found.size()));
}

}  // namespace

// Decodes UTF-8 by hand up to three bytes, enough for the white space characters listed above. The
// bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, a no-break space. The length tests keep a sequence cut
// off at the end from being read past the text; its bytes are then taken one at a time as U+FFFD.
bool contains_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    char32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 0x6 && i + 1 < s.size()) cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu), n = 2;
    else if ((c >> 4) == 0xE && i + 2 < s.size())
      cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu), n = 3;
    else cp = 0xFFFD, n = 1;  // four-byte sequences hold no white space; stray bytes neither
    if (is_white_space(cp)) return true;
    i += n;
  }
  return false;
}

std::string negative_duration_message(const Event& e) {
  // Widened because nanoseconds in 64 bits overflow at about 292 years. Minus 2 seconds plus
  // 500,000,000 nanoseconds gives -1,500,000,000, then -1500 milliseconds, shown as -1.5. A
  // duration between -1 millisecond and zero is refused as well, but shown as zero.
  __int128 nanos = static_cast<__int128>(e.duration.secs()) * 1'000'000'000 + e.duration.subsec_nanos();
  auto millis = static_cast<int64_t>(nanos / 1'000'000);  // truncated toward zero
  return "Invalid event: duration must be non-negative, got " +
         models::display_f64(static_cast<double>(millis) / 1000.0) + "s";
}

// An empty list gives "[]", so clients receive an array even when nothing matched.
std::string events_json(const std::vector<Event>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) out.push_back(',');
    events[i].append_json(out);
  }
  out.push_back(']');
  return out;
}

// The path patterns must name their parameters as the handlers ask for them: bucket_id, event_id,
// start, end, limit and pulsetime.
void mount_bucket_routes(Router& r) {
  const std::string base = "/api/0/buckets";
  const std::optional<std::string> json = "application/json";
  r.add({"buckets_get", "GET", base, "/", std::nullopt, std::nullopt, buckets_get});
  r.add({"bucket_new", "POST", base, "/<bucket_id>", json, std::nullopt, bucket_new});
  r.add({"bucket_get", "GET", base, "/<bucket_id>", std::nullopt, std::nullopt, bucket_get});
  r.add({"bucket_delete", "DELETE", base, "/<bucket_id>", std::nullopt, std::nullopt, bucket_delete});
  r.add({"bucket_events_get", "GET", base, "/<bucket_id>/events?<start>&<end>&<limit>", std::nullopt, std::nullopt,
         bucket_events_get});
  // This pattern also fits /events/count, so it carries an explicit rank to order it against that
  // route. Should "count" reach this handler, it does not parse as an id and is forwarded.
  r.add({"bucket_events_get_single", "GET", base, "/<bucket_id>/events/<event_id>", std::nullopt, 1,
         bucket_events_get_single});
  r.add({"bucket_events_create", "POST", base, "/<bucket_id>/events", json, std::nullopt, bucket_events_create});
  r.add({"bucket_events_heartbeat", "POST", base, "/<bucket_id>/heartbeat?<pulsetime>", json, std::nullopt,
         bucket_events_heartbeat});
  r.add({"bucket_event_count", "GET", base, "/<bucket_id>/events/count?<start>&<end>", std::nullopt, std::nullopt,
         bucket_event_count});
  r.add({"bucket_events_delete_by_id", "DELETE", base, "/<bucket_id>/events/<event_id>", std::nullopt, std::nullopt,
         bucket_events_delete_by_id});
  r.add({"bucket_events_delete_many", "POST", base, "/<bucket_id>/events/delete", json, std::nullopt,
         bucket_events_delete_many});
}

}  // namespace hl::server::endpoints
