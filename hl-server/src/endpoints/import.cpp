// Import handlers and the merge of incoming events into existing buckets. Log target
// "hl_server::endpoints::import".
#include "endpoints/import.h"

#include <algorithm>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "endpoints/query_cache.h"
#include "hl/datastore/copy_span.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/platform/threads.h"
#include "hl/server/endpoints/server.h"

namespace hl::server::endpoints {
namespace {

using datastore::Datastore;
using datastore::DatastoreError;
using models::Event;

constexpr std::string_view kTarget = "hl_server::endpoints::import";

// Incoming events per window of the fetch of stored events, and per privacy preview: only a
// window's stored events, their keys, and a preview's copies are held beside the document.
constexpr size_t kFetchWindowEvents = 4096;
constexpr size_t kPreviewEvents = 1024;

int status_of(const DatastoreError& e) { return e.kind() == DatastoreError::Kind::InvalidEvent ? 400 : 500; }

// The reused buffer a thread writes dedup keys into.
struct DedupKeyBuffer {
  std::string text;
};

// Stored events of a bucket reduced to their keys (start, duration and the data text that
// the id rule compares), and an index from id to key.
struct ExistingEvents {
  std::unordered_set<DedupKey, DedupKeyHash> keys;
  std::unordered_map<int64_t, const DedupKey*> by_id;

  hl::Result<void, HttpErrorJson> add(const Event& e) {
    auto key = encode_dedup_key(e);
    if (!key) return hl::err(std::move(key.error()));
    auto it = keys.insert(std::move(*key)).first;
    if (e.id) by_id.emplace(*e.id, &*it);
    return {};
  }
};

// The id rule: an incoming event that carries the id of a stored event with the same start is
// left out when it is shorter and its data (as it came, or as the rules would store it) equal
// the stored data; otherwise it is written over the stored event.
bool is_stale_copy(const DedupKey& stored, const DedupKey& in_key, const Event& in, const Event& filtered) {
  if (in_key.duration_ns >= stored.duration_ns) return false;
  auto data = models::parse_json(stored.data_text);
  return data && (models::json_equal(*data, filtered.data) || models::json_equal(*data, in.data));
}

enum class Verdict : uint8_t { Skip, Keep, KeepAsNew };

// Decides each of `group` (indexes into `incoming`, previewed in chunks) against the stored
// events of `existing`.
hl::Result<void, HttpErrorJson> judge(const Datastore& ds, const std::string& bucket_id, std::vector<Event>& incoming,
                                      std::span<const uint32_t> group, const ExistingEvents& existing,
                                      std::vector<Verdict>& verdicts) {
  for (size_t begin = 0; begin < group.size(); begin += kPreviewEvents) {
    const size_t end = std::min(group.size(), begin + kPreviewEvents);
    std::vector<Event> chunk;
    chunk.reserve(end - begin);
    for (size_t j = begin; j < end; ++j) chunk.push_back(incoming[group[j]]);
    auto reply = ds.request(datastore::command::PreviewPrivacyFilter{bucket_id, std::move(chunk)});
    auto* preview = reply ? std::get_if<datastore::response::FilteredEvents>(&*reply) : nullptr;
    if (!preview) {
      auto error = reply ? DatastoreError::internal("unexpected reply " + datastore::debug_string(*reply)) : reply.error();
      return hl::err(HttpErrorJson{500, fmt::format("Failed to preview privacy filter for '{}': {}", bucket_id,
                                                    error.debug_string())});
    }
    const size_t paired = std::min(end - begin, preview->events.size());  // unpaired ones are left out
    for (size_t j = 0; j < paired; ++j) {
      const auto& filtered = preview->events[j];
      if (!filtered) continue;  // the rules drop it
      const uint32_t index = group[begin + j];
      const Event& in = incoming[index];
      auto in_key = encode_dedup_key(in);
      if (!in_key) return hl::err(std::move(in_key.error()));
      auto filtered_key = encode_dedup_key(*filtered);
      if (!filtered_key) return hl::err(std::move(filtered_key.error()));
      if (existing.keys.contains(*in_key) || existing.keys.contains(*filtered_key)) continue;

      const DedupKey* same_id = nullptr;
      if (in.id)
        if (auto it = existing.by_id.find(*in.id); it != existing.by_id.end() && it->second->timestamp == in.timestamp)
          same_id = it->second;
      if (same_id && is_stale_copy(*same_id, *in_key, in, *filtered)) continue;
      verdicts[index] = same_id ? Verdict::Keep : Verdict::KeepAsNew;  // its own data, not the filtered form
    }
  }
  return {};
}

// Every rule compares an incoming event only with stored events of the same start, so the
// merge goes through the span from the first incoming start to the latest incoming end in
// windows of about kFetchWindowEvents incoming events (by start): one window's stored events
// are held at a time. The windows share their edges and together cover the span; an event
// that reaches over an edge comes in two windows and counts once. What gets stored keeps the
// order in which the events came.
hl::Result<void, HttpErrorJson> merge_into_existing(const Datastore& ds, const std::string& bucket_id,
                                                    std::vector<Event> incoming) {
  if (incoming.empty()) return {};
  std::vector<uint32_t> by_start(incoming.size());
  for (uint32_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](uint32_t a, uint32_t b) { return incoming[a].timestamp < incoming[b].timestamp; });
  auto start_at = [&](size_t k) { return incoming[by_start[k]].timestamp; };
  const datastore::CopySpan span = datastore::copy_span(incoming);
  const models::DateTime last = span.last;
  std::vector<models::DateTime> edges{start_at(0)};
  for (size_t k = kFetchWindowEvents; k < by_start.size(); k += kFetchWindowEvents)
    if (start_at(k) > edges.back() && start_at(k) < last) edges.push_back(start_at(k));
  edges.push_back(last);

  std::vector<Verdict> verdicts(incoming.size(), Verdict::Skip);
  ExistingEvents existing;
  size_t next = 0;  // into by_start
  const size_t windows = edges.size() - 1;
  for (size_t w = 0; w < windows; ++w) {
    auto stored = ds.get_events_for_import(bucket_id, span.fetch_from(edges[w]), edges[w + 1]);
    if (!stored)
      return hl::err(HttpErrorJson{500, fmt::format("Failed to fetch existing events for dedup in '{}': {}", bucket_id,
                                                    stored.error().debug_string())});
    for (const Event& e : *stored)
      if (auto added = existing.add(e); !added) return added;
    stored->clear();
    // The incoming events that start in this window; the last window takes the rest.
    const size_t first = next;
    while (next < by_start.size() && (w + 1 == windows || start_at(next) < edges[w + 1])) ++next;
    auto judged = judge(ds, bucket_id, incoming, std::span(by_start).subspan(first, next - first), existing, verdicts);
    if (!judged) return judged;
    // A stored event that starts on the next edge may come only in this window (when its
    // duration is negative): its key stays for the incoming events of the next window.
    ExistingEvents kept;
    if (w + 1 < windows) {
      for (const DedupKey& key : existing.keys)
        if (key.timestamp >= edges[w + 1]) kept.keys.insert(key);
      for (const auto& [id, key] : existing.by_id)
        if (auto it = kept.keys.find(*key); it != kept.keys.end()) kept.by_id.emplace(id, &*it);
    }
    existing = std::move(kept);
  }

  std::vector<Event> selected;
  for (size_t i = 0; i < incoming.size(); ++i) {
    if (verdicts[i] == Verdict::Skip) continue;
    if (verdicts[i] == Verdict::KeepAsNew) incoming[i].id.reset();
    selected.push_back(std::move(incoming[i]));
  }
  std::vector<Event>().swap(incoming);
  if (selected.empty()) return {};
  if (auto stored = ds.request(datastore::command::InsertEvents{bucket_id, std::move(selected)}); !stored) {
    std::string message = fmt::format("Failed to merge events into existing bucket '{}': {}", bucket_id,
                                      stored.error().debug_string());
    hl::log::warn(kTarget, "{}", message);
    return hl::err(HttpErrorJson{status_of(stored.error()), std::move(message)});
  }
  return {};
}

// Imports the document read from `text`, then empties the query cache whatever happened.
Outcome import_and_answer(RequestContext& ctx, models::BucketsExport document, std::string_view text) {
  auto reread = [text](const std::string& name) -> std::vector<Event> {
    auto again = models::BucketsExport::deserialize(text);
    if (!again) return {};
    auto it = again->buckets.find(name);
    if (it == again->buckets.end() || !it->second.events) return {};
    return std::move(*it->second.events);
  };
  auto imported = import_buckets(ctx.state.datastore, std::move(document), reread);
  ctx.state.query_cache->invalidate_all();
  if (!imported) return answer_error(imported.error(), ctx);
  return answer_empty();
}

Outcome bucket_import_json(RequestContext& ctx) {
  auto document = read_json_body(ctx, "ApiJson < BucketsExport >", kTarget,
                                 [](std::string_view t) { return models::BucketsExport::deserialize(t); });
  if (!document) return std::move(document.error());
  return import_and_answer(ctx, std::move(*document), ctx.request.raw->body);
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
  return import_and_answer(ctx, std::move(*document), *text);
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
  std::string& buffer = hl::platform::thread_object<DedupKeyBuffer>().text;
  buffer.clear();
  buffer.reserve(128);
  models::append_json_text(buffer, e.data);  // objects keep their members in byte order
  return DedupKey{*nanos, e.timestamp, buffer};
}

hl::Result<void, HttpErrorJson> import_buckets(const Datastore& ds, models::BucketsExport document,
                                               const std::function<std::vector<Event>(const std::string&)>& reread) {
  for (auto& [name, bucket] : document.buckets) {
    const std::string id = bucket.id;
    if (bucket.unread_events > 0)
      hl::log::warn(kTarget, "Import of bucket '{}' leaves out {} event(s) that could not be read", id,
                    bucket.unread_events);
    std::vector<Event> incoming = bucket.events ? std::move(*bucket.events) : std::vector<Event>();
    bucket.events.reset();
    // A bucket known to exist goes straight to the merge. A created bucket gets its events
    // with fresh ids; when another request created it first, they are read again for the merge.
    bool exists = static_cast<bool>(ds.get_bucket(id));
    if (!exists) {
      const bool has_events = !incoming.empty();
      if (has_events) {
        for (Event& e : incoming) e.id.reset();
        bucket.events = std::move(incoming);
      }
      auto created = ds.request(datastore::command::CreateBucket{std::move(bucket)});
      if (created) continue;
      if (created.error().kind() != DatastoreError::Kind::BucketAlreadyExists) {
        std::string message = "Failed to import bucket: " + created.error().debug_string();
        hl::log::warn(kTarget, "{}", message);
        return hl::err(HttpErrorJson{status_of(created.error()), std::move(message)});
      }
      incoming = has_events ? reread(name) : std::vector<Event>();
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
