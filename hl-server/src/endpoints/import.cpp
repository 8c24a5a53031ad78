// Import handlers and the merge of incoming events into existing buckets. Log target
// "hl_server::endpoints::import".
#include "endpoints/import.h"

#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "endpoints/query_cache.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/server/endpoints/mod.h"

namespace hl::server::endpoints {
namespace {

using datastore::Datastore;
using datastore::DatastoreError;
using models::Event;

constexpr std::string_view kTarget = "hl_server::endpoints::import";

int status_of(const DatastoreError& e) { return e.kind() == DatastoreError::Kind::InvalidEvent ? 400 : 500; }

hl::Result<void, HttpErrorJson> merge_into_existing(const Datastore& ds, const std::string& bucket_id,
                                                    const std::vector<Event>& incoming) {
  if (incoming.empty()) return {};
  models::DateTime first = incoming.front().timestamp;
  models::DateTime last = event_span(incoming.front()).end;
  for (const Event& e : incoming) {
    first = std::min(first, e.timestamp);
    last = std::max(last, event_span(e).end);
  }
  auto existing = ds.get_events_for_import(bucket_id, first, last);
  if (!existing)
    return hl::err(HttpErrorJson{500, fmt::format("Failed to fetch existing events for dedup in '{}': {}", bucket_id,
                                                  existing.error().debug_string())});

  std::unordered_set<DedupKey, DedupKeyHash> keys;
  keys.reserve(existing->size());
  std::unordered_map<int64_t, const Event*> by_id;
  by_id.reserve(existing->size());
  for (const Event& e : *existing) {
    auto key = encode_dedup_key(e);
    if (!key) return hl::err(std::move(key.error()));
    keys.insert(std::move(*key));
    if (e.id) by_id.emplace(*e.id, &e);
  }

  auto preview = ds.preview_privacy_filter(bucket_id, incoming);
  if (!preview)
    return hl::err(HttpErrorJson{500, fmt::format("Failed to preview privacy filter for '{}': {}", bucket_id,
                                                  preview.error().debug_string())});

  std::vector<Event> selected;
  const size_t n = std::min(incoming.size(), preview->size());
  for (size_t i = 0; i < n; ++i) {
    const auto& filtered = (*preview)[i];
    if (!filtered) continue;  // the rules drop it
    const Event& in = incoming[i];
    auto in_key = encode_dedup_key(in);
    if (!in_key) return hl::err(std::move(in_key.error()));
    auto filtered_key = encode_dedup_key(*filtered);
    if (!filtered_key) return hl::err(std::move(filtered_key.error()));
    if (keys.contains(*in_key) || keys.contains(*filtered_key)) continue;

    const Event* same_id = nullptr;
    if (in.id)
      if (auto it = by_id.find(*in.id); it != by_id.end() && it->second->timestamp == in.timestamp) same_id = it->second;
    if (same_id) {
      // A shorter copy of a stored event (the stored one grew by heartbeats since) is old news.
      bool shorter = in.duration < same_id->duration;
      bool same_data = models::json_equal(same_id->data, filtered->data) || models::json_equal(same_id->data, in.data);
      if (shorter && same_data) continue;
      selected.push_back(in);
    } else {
      selected.push_back(in);
      selected.back().id.reset();
    }
  }
  if (selected.empty()) return {};
  if (auto stored = ds.insert_events(bucket_id, selected); !stored) {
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
  DedupKey key{*nanos, e.timestamp, {}};
  key.data_text.reserve(128);
  models::append_json_text(key.data_text, e.data);  // objects keep their members in byte order
  return key;
}

hl::Result<void, HttpErrorJson> import_buckets(const Datastore& ds, models::BucketsExport document) {
  for (auto& [name, bucket] : document.buckets) {
    const std::string id = bucket.id;
    std::vector<Event> incoming = bucket.events ? std::move(*bucket.events) : std::vector<Event>();
    bucket.events.reset();
    if (!incoming.empty()) {
      // A created bucket gets fresh ids for all its events.
      bucket.events = incoming;
      for (Event& e : *bucket.events) e.id.reset();
    }
    // Moved into the request: the events are not copied once more.
    auto created = ds.request(datastore::command::CreateBucket{std::move(bucket)});
    if (created) continue;
    if (created.error().kind() == DatastoreError::Kind::BucketAlreadyExists) {
      hl::log::info(kTarget, "Bucket '{}' already exists, merging events", id);
      if (auto merged = merge_into_existing(ds, id, incoming); !merged) return merged;
      continue;
    }
    std::string message = "Failed to import bucket: " + created.error().debug_string();
    hl::log::warn(kTarget, "{}", message);
    return hl::err(HttpErrorJson{status_of(created.error()), std::move(message)});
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
