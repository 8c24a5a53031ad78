// Import handlers and the merge of incoming events into existing buckets. Log target
// "hl_server::endpoints::import".
#include "endpoints/import.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "endpoints/query_cache.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/server/endpoints/server.h"

namespace hl::server::endpoints {
namespace {

using datastore::Datastore;
using datastore::DatastoreError;
using models::Event;

constexpr std::string_view kTarget = "hl_server::endpoints::import";

// Incoming events per window of the fetch of stored events, and per privacy preview: only a
// window's stored events, and a preview's copies, are held beside the document.
constexpr size_t kFetchWindowEvents = 4096;
constexpr size_t kPreviewEvents = 1024;

int status_of(const DatastoreError& e) { return e.kind() == DatastoreError::Kind::InvalidEvent ? 400 : 500; }

// The stored events of a bucket in the span of the incoming events, reduced to their keys and
// an index from id to key (a key holds the start, the duration and the data text that the id
// rule compares).
struct ExistingEvents {
  std::unordered_set<DedupKey, DedupKeyHash> keys;
  std::unordered_map<int64_t, const DedupKey*> by_id;
};

// Fetches the span from the first incoming start to the latest incoming end in windows of
// about kFetchWindowEvents incoming events, so that one window's stored events are held at a time.
// The windows share their edges and together cover the span; an event that reaches over an
// edge comes in two windows and counts once.
hl::Result<ExistingEvents, HttpErrorJson> fetch_existing(const Datastore& ds, const std::string& bucket_id,
                                                         const std::vector<Event>& incoming) {
  std::vector<models::DateTime> starts;
  starts.reserve(incoming.size());
  models::DateTime last = event_span(incoming.front()).end;
  for (const Event& e : incoming) {
    starts.push_back(e.timestamp);
    last = std::max(last, event_span(e).end);
  }
  std::sort(starts.begin(), starts.end());
  std::vector<models::DateTime> edges{starts.front()};
  for (size_t i = kFetchWindowEvents; i < starts.size(); i += kFetchWindowEvents)
    if (starts[i] > edges.back() && starts[i] < last) edges.push_back(starts[i]);
  edges.push_back(last);  // before the first start when every duration is negative: nothing matches

  ExistingEvents out;
  for (size_t w = 0; w + 1 < edges.size(); ++w) {
    auto stored = ds.get_events_for_import(bucket_id, edges[w], edges[w + 1]);
    if (!stored)
      return hl::err(HttpErrorJson{500, fmt::format("Failed to fetch existing events for dedup in '{}': {}", bucket_id,
                                                    stored.error().debug_string())});
    for (const Event& e : *stored) {
      auto key = encode_dedup_key(e);
      if (!key) return hl::err(std::move(key.error()));
      auto it = out.keys.insert(std::move(*key)).first;
      if (e.id) out.by_id.emplace(*e.id, &*it);
    }
  }
  return out;
}

// The id rule: an incoming event that carries the id of a stored event with the same start is
// left out when it is shorter and its data (as it came, or as the rules would store it) equal
// the stored data; otherwise it is written over the stored event.
bool is_stale_copy(const DedupKey& stored, const DedupKey& in_key, const Event& in, const Event& filtered) {
  if (in_key.duration_ns >= stored.duration_ns) return false;
  auto data = models::parse_json(stored.data_text);
  return data && (models::json_equal(*data, filtered.data) || models::json_equal(*data, in.data));
}

hl::Result<void, HttpErrorJson> merge_into_existing(const Datastore& ds, const std::string& bucket_id,
                                                    std::vector<Event> incoming) {
  if (incoming.empty()) return {};
  auto existing = fetch_existing(ds, bucket_id, incoming);
  if (!existing) return hl::err(std::move(existing.error()));

  std::vector<Event> selected;
  for (size_t begin = 0; begin < incoming.size(); begin += kPreviewEvents) {
    const size_t end = std::min(incoming.size(), begin + kPreviewEvents);
    std::vector<Event> chunk(incoming.begin() + static_cast<ptrdiff_t>(begin),
                             incoming.begin() + static_cast<ptrdiff_t>(end));
    auto reply = ds.request(datastore::command::PreviewPrivacyFilter{bucket_id, std::move(chunk)});
    auto* preview = reply ? std::get_if<datastore::response::FilteredEvents>(&*reply) : nullptr;
    if (!preview) {
      auto error = reply ? DatastoreError::internal("unexpected reply " + datastore::debug_string(*reply)) : reply.error();
      return hl::err(HttpErrorJson{500, fmt::format("Failed to preview privacy filter for '{}': {}", bucket_id,
                                                    error.debug_string())});
    }
    const size_t paired = std::min(end - begin, preview->events.size());
    for (size_t j = 0; j < paired; ++j) {
      const auto& filtered = preview->events[j];
      if (!filtered) continue;  // the rules drop it
      Event& in = incoming[begin + j];
      auto in_key = encode_dedup_key(in);
      if (!in_key) return hl::err(std::move(in_key.error()));
      auto filtered_key = encode_dedup_key(*filtered);
      if (!filtered_key) return hl::err(std::move(filtered_key.error()));
      if (existing->keys.contains(*in_key) || existing->keys.contains(*filtered_key)) continue;

      const DedupKey* same_id = nullptr;
      if (in.id)
        if (auto it = existing->by_id.find(*in.id); it != existing->by_id.end() && it->second->timestamp == in.timestamp)
          same_id = it->second;
      if (same_id && is_stale_copy(*same_id, *in_key, in, *filtered)) continue;
      if (!same_id) in.id.reset();
      selected.push_back(std::move(in));  // its own data, not the filtered form
    }
    if (paired < end - begin) break;  // the pairing stops at the shorter list
  }
  if (selected.empty()) return {};
  if (auto stored = ds.request(datastore::command::InsertEvents{bucket_id, std::move(selected)}); !stored) {
    std::string message = fmt::format("Failed to merge events into existing bucket '{}': {}", bucket_id,
                                      stored.error().debug_string());
    hl::log::warn(kTarget, "{}", message);
    return hl::err(HttpErrorJson{status_of(stored.error()), std::move(message)});
  }
  return {};
}

// Imports, then empties the query cache whatever happened.
Outcome import_and_answer(RequestContext& ctx, models::BucketsExport document) {
  auto imported = import_buckets(ctx.state.datastore, std::move(document));
  ctx.state.query_cache->invalidate_all();
  if (!imported) return answer_error(imported.error(), ctx);
  return answer_empty();
}

Outcome bucket_import_json(RequestContext& ctx) {
  auto document = read_json_body(ctx, "ApiJson < BucketsExport >", kTarget,
                                 [](std::string_view t) { return models::BucketsExport::deserialize(t); });
  if (!document) return std::move(document.error());
  return import_and_answer(ctx, std::move(*document));
}

// The form guard of ImportForm: the first "buckets" part, as a file or a plain field; other
// parts are skipped. Its failures leave no message for the catchers.
Outcome bucket_import_form(RequestContext& ctx) {
  constexpr std::string_view kGuard = "Form < ImportForm >";
  const httplib::MultipartFormDataMap empty;
  const auto& parts = ctx.request.raw ? ctx.request.raw->files : empty;
  auto it = parts.find("buckets");
  if (it == parts.end()) return body_guard_failed(ctx, kGuard, kTarget, {422, "missing field `buckets`"}, false);
  // find() on equal keys may land anywhere among them; the first one sent is the first in order.
  it = parts.equal_range("buckets").first;
  auto text = read_text_body(it->second.content);
  if (!text) return body_guard_failed(ctx, kGuard, kTarget, text.error(), false);
  auto document = models::BucketsExport::deserialize(*text);
  if (!document) return body_guard_failed(ctx, kGuard, kTarget, parse_failure(document.error()), false);
  return import_and_answer(ctx, std::move(*document));
}

}  // namespace

size_t DedupKeyHash::operator()(const DedupKey& k) const {
  size_t h = std::hash<std::string>()(k.data_text);
  auto mix = [&](uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(static_cast<uint64_t>(k.duration_ns));
  mix(static_cast<uint64_t>(k.timestamp.unix_secs()));
  mix(k.timestamp.subsec_nanos());
  return h;
}

hl::Result<DedupKey, HttpErrorJson> encode_dedup_key(const Event& e) {
  auto nanos = e.duration.total_nanos();
  if (!nanos) return hl::err(HttpErrorJson{500, "Failed to encode event duration for dedup"});
  // Written into a reused buffer, then copied at its exact size: keys of stored events are
  // held for the whole merge.
  thread_local std::string buffer;
  buffer.clear();
  buffer.reserve(128);
  models::append_json_text(buffer, e.data);  // objects keep their members in byte order
  return DedupKey{*nanos, e.timestamp, buffer};
}

hl::Result<void, HttpErrorJson> import_buckets(const Datastore& ds, models::BucketsExport document) {
  for (auto& [name, bucket] : document.buckets) {
    const std::string id = bucket.id;
    std::vector<Event> incoming = bucket.events ? std::move(*bucket.events) : std::vector<Event>();
    bucket.events.reset();
    // A creation attempt on an existing bucket stores nothing but costs a copy of every event;
    // a bucket known to exist goes straight to the merge.
    bool exists = static_cast<bool>(ds.get_bucket(id));
    if (!exists) {
      if (!incoming.empty()) {
        // A created bucket gets fresh ids for all its events.
        bucket.events = incoming;
        for (Event& e : *bucket.events) e.id.reset();
      }
      auto created = ds.request(datastore::command::CreateBucket{std::move(bucket)});
      if (created) continue;
      if (created.error().kind() != DatastoreError::Kind::BucketAlreadyExists) {
        std::string message = "Failed to import bucket: " + created.error().debug_string();
        hl::log::warn(kTarget, "{}", message);
        return hl::err(HttpErrorJson{status_of(created.error()), std::move(message)});
      }
    }
    hl::log::info(kTarget, "Bucket '{}' already exists, merging events", id);
    if (auto merged = merge_into_existing(ds, id, std::move(incoming)); !merged) return merged;
  }
  return {};
}

void mount_import_routes(Router& r) {
  r.add({"bucket_import_json", "POST", "/api/0/import", "/", std::string("application/json"), std::nullopt,
         bucket_import_json});
  r.add({"bucket_import_form", "POST", "/api/0/import", "/", std::string("multipart/form-data"), std::nullopt,
         bucket_import_form});
}

}  // namespace hl::server::endpoints
