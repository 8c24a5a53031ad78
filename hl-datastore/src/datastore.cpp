// The Datastore handle: one request per operation, one blocking wait for its reply.
#include "hl/datastore/datastore.h"

#include <fmt/format.h>

#include "hl/models/debug_text.h"

#include "hl/models/log.h"
#include "reader_pool.h"
#include "request_queue.h"
#include "worker.h"

namespace hl::datastore {

namespace {

// Turns method calls into commands for the worker thread and unpacks the typed replies. A call
// builds a command, request() queues it and blocks on a reply slot, and expect() takes out the
// payload of the wanted kind or turns the reply into an error. Range reads, counts and exports
// first ask the worker for a plan, then run on the reader pool if there is one and the plan allows
// it, else go back to the worker as ordinary commands. The debug functions render replies for the
// error that reports one of the wrong kind.
constexpr std::string_view kLog = "hl_datastore::worker";

std::string debug_optional_datetime(const std::optional<DateTime>& t) {
  return t ? fmt::format("Some({})", models::format_datetime(*t)) : "None";
}

std::string debug_bucket(const Bucket& b) {
  std::string out = "Bucket { bid: ";
  out += b.bid ? fmt::format("Some({})", *b.bid) : "None";
  out += ", id: ";
  models::append_debug_quoted(out, b.id);
  out += ", _type: ";
  models::append_debug_quoted(out, b.type);
  out += ", client: ";
  models::append_debug_quoted(out, b.client);
  out += ", hostname: ";
  models::append_debug_quoted(out, b.hostname);
  out += ", created: " + debug_optional_datetime(b.created);
  out += ", data: " + models::to_json_text(b.data);
  out += ", metadata: BucketMetadata { start: " + debug_optional_datetime(b.metadata.start) +
         ", end: " + debug_optional_datetime(b.metadata.end) + " }";
  out += ", events: ";
  // An absent list and an empty one stay distinct in the text: no list gives "None", a list
  // without events gives "Some(TryVec { inner: [] })".
  if (b.events) {
    out += "Some(TryVec { inner: [";
    for (size_t i = 0; i < b.events->size(); ++i) {
      if (i) out += ", ";
      out += "Parsed(" + (*b.events)[i].debug_string() + ")";
    }
    out += "] })";
  } else {
    out += "None";
  }
  out += ", last_updated: " + debug_optional_datetime(b.last_updated) + " }";
  return out;
}

std::string debug_events(const std::vector<Event>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) out += ", ";
    out += events[i].debug_string();
  }
  return out + "]";
}

// std::map iterates in key order, so equal maps give equal text. An empty map gives "{}".
std::string debug_string_map(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    models::append_debug_quoted(out, k);
    out += ": ";
    models::append_debug_quoted(out, v);
  }
  return out + "}";
}

// The message carries the whole payload of the unexpected reply, event data and setting values
// included, so it can be long.
DatastoreError invalid_response(const Response& r) {
  return DatastoreError::internal(fmt::format("Invalid response: {}", debug_string(r)));
}

// The payload of a reply of kind T, or the reply's error, or an error for a reply of
// another kind.
template <class T>
hl::Result<T, DatastoreError> expect(Reply reply) {
  // Must come first: the reply can be dereferenced below only once it is known to hold a response.
  if (!reply) return hl::err(std::move(reply.error()));
  // get_if gives null for another alternative, so a reply of the wrong kind becomes an ordinary
  // error instead of a thrown std::bad_variant_access. The payload is moved out, which is why the
  // reply is taken by value.
  if (auto* v = std::get_if<T>(&*reply)) return std::move(*v);
  return hl::err(invalid_response(*reply));
}

// How many times a range read is planned again when its bucket changed between its plan and
// its snapshot, before the worker reads it itself.
constexpr int kPlanAttempts = 3;

// A range read on the pool's reader connections: nullopt when it is the worker's to read
// (no pool, or every plan was overtaken by a commit).
template <class T, class Read>
std::optional<hl::Result<T, DatastoreError>> read_beside_worker(const Datastore& ds, ReaderPool* pool,
                                                                const command::PlanRead& command, Read read) {
  if (!pool) return std::nullopt;
  for (int attempt = 0; attempt < kPlanAttempts; ++attempt) {
    // A fresh plan for each attempt, since the last one no longer matches the bucket. Three
    // overtaken plans cost three round trips to the worker, and the caller's own command is then
    // the fourth.
    auto plan = expect<response::ReadPlan>(ds.request(command));
    // An error from planning ends the read at once; it is neither tried again nor left to the
    // worker's fallback read.
    if (!plan) return hl::Result<T, DatastoreError>(hl::err(std::move(plan.error())));
    // Tests the optional, not the result inside it: a reader's error is also returned here, and
    // only nullopt leads to another plan.
    if (std::optional<hl::Result<T, DatastoreError>> r = read(*pool, *plan)) return r;
  }
  return std::nullopt;
}

// Puts a result from the reader pool into the form of a worker's reply, so that both export routes
// end in the same expect() call.
template <class T>
Reply as_reply(DsResult<T> r) {
  if (!r) return hl::err(std::move(r.error()));
  return Response(std::move(*r));
}

// For commands that answer with no data: success drops the Empty payload, and a reply of any other
// kind is still an error.
hl::Result<void, DatastoreError> expect_empty(Reply reply) {
  auto r = expect<response::Empty>(std::move(reply));
  if (!r) return hl::err(std::move(r.error()));
  return {};
}

}  // namespace

// Picks the text at compile time by the alternative's type. The last branch has no test of its own
// and takes KeyValues, so a new alternative needs a branch before it.
std::string debug_string(const Response& response) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, response::Export>) {
          std::string id = "None";
          if (r.bucket_id) {
            id = "Some(";
            models::append_debug_quoted(id, *r.bucket_id);
            id += ")";
          }
          // Doubled braces are fmt's escape for literal ones: descriptor 7 without a bucket gives
          // "Export(StagingFile { fd: 7 }, None)".
          return fmt::format("Export(StagingFile {{ fd: {} }}, {})", r.file.fd(), id);
        } else if constexpr (std::is_same_v<T, response::ExportCsv>) {
          return fmt::format("ExportCsv(StagingFile {{ fd: {} }})", r.file.fd());
        } else if constexpr (std::is_same_v<T, response::Empty>) {
          return "Empty";
        } else if constexpr (std::is_same_v<T, response::Bucket>) {
          return "Bucket(" + debug_bucket(r.bucket) + ")";
        } else if constexpr (std::is_same_v<T, response::BucketMap>) {
          std::string out = "BucketMap({";
          bool first = true;
          for (const auto& [k, b] : r.buckets) {
            if (!first) out += ", ";
            first = false;
            models::append_debug_quoted(out, k);
            out += ": " + debug_bucket(b);
          }
          return out + "})";
        } else if constexpr (std::is_same_v<T, response::Event>) {
          return "Event(" + r.event.debug_string() + ")";
        } else if constexpr (std::is_same_v<T, response::EventList>) {
          return "EventList(" + debug_events(r.events) + ")";
        } else if constexpr (std::is_same_v<T, response::FilteredEvents>) {
          std::string out = "FilteredEvents([";
          for (size_t i = 0; i < r.events.size(); ++i) {
            if (i) out += ", ";
            out += r.events[i] ? "Some(" + r.events[i]->debug_string() + ")" : "None";
          }
          return out + "])";
        } else if constexpr (std::is_same_v<T, response::Count>) {
          return fmt::format("Count({})", r.count);
        } else if constexpr (std::is_same_v<T, response::ReadPlan>) {
          // A plan marked empty shows "empty" where the table name would stand.
          return fmt::format("ReadPlan(bid {}, [{}, {}], {}, commits {})", r.plan.bid, r.plan.start, r.plan.end,
                             r.plan.empty ? "empty" : r.plan.table, r.commits);
        } else if constexpr (std::is_same_v<T, response::ExportPlan>) {
          return fmt::format("ExportPlan(version {}, {})", r.schema_version, r.on_readers ? "readers" : "worker");
        } else if constexpr (std::is_same_v<T, response::KeyValue>) {
          std::string out = "KeyValue(";
          models::append_debug_quoted(out, r.value);
          return out + ")";
        } else {
          return "KeyValues(" + debug_string_map(r.values) + ")";
        }
      },
      response);
}

// Both new_with_options overloads and the path constructor come through here, so they all run with
// the default tuning; other values need spawn_worker_tuned.
Datastore Datastore::spawn_worker(DatastoreMethod method, DatastoreOptions options) {
  return spawn_worker_tuned(std::move(method), std::move(options), WorkerTuning{});
}

// The options are given by position, so this line depends on the order of the members of
// DatastoreOptions: `legacy_import` has to land in the second.
Datastore::Datastore(const std::filesystem::path& path, bool legacy_import)
    : Datastore(spawn_worker(DatastoreMethod::file(path), DatastoreOptions{std::nullopt, legacy_import, false})) {}

Datastore Datastore::new_with_options(const std::filesystem::path& path, DatastoreOptions options) {
  return spawn_worker(DatastoreMethod::file(path), std::move(options));
}

Datastore Datastore::new_with_options(DatastoreMethod method, DatastoreOptions options) {
  return spawn_worker(std::move(method), std::move(options));
}

// Waits on the start state kept beside the queue and sends no command. The handle must still have
// its queue.
hl::Result<void, OpenFailure> Datastore::wait_until_open() const { return requests_->started->wait(); }

// The single way to the worker for all commands. It blocks the calling thread until the reply
// arrives or is known never to come. Both of its own failures are internal errors: one for a
// command that could not be queued, one for a command that was queued but got no answer.
Reply Datastore::request(DatastoreCommand command) const {
  auto slot = std::make_shared<detail::ReplySlot>();
  // The receiver takes its share of the slot before the next statement moves the local pointer
  // into the sender. In the opposite order it would be given a null slot.
  ReplyReceiver receiver(slot);
  // The null test comes first, so a handle without a queue reports the same error as a queue that
  // refuses the command.
  if (!requests_ || !requests_->send(QueuedRequest{std::move(command), ReplySender(std::move(slot))})) {
    return hl::err(DatastoreError::internal("Failed to send request, datastore worker is gone: SendError"));
  }
  auto reply = receiver.wait();
  // Two layers: the outer one is empty when the worker dropped the request, the inner one is the
  // worker's answer, which may itself be an error. Only the outer layer is judged here; expect()
  // deals with the inner one.
  if (!reply) {
    return hl::err(DatastoreError::internal(
        "Failed to receive response, datastore worker died while handling request: RecvError"));
  }
  return std::move(*reply);
}

hl::Result<void, DatastoreError> Datastore::create_bucket(const Bucket& bucket) const {
  return expect_empty(request(command::CreateBucket{bucket}));
}

hl::Result<void, DatastoreError> Datastore::delete_bucket(const std::string& bucket_id) const {
  return expect_empty(request(command::DeleteBucket{bucket_id}));
}

hl::Result<Bucket, DatastoreError> Datastore::get_bucket(const std::string& bucket_id) const {
  // The mapping only unwraps a successful payload; an error passes through unchanged. The other
  // getters follow the same pattern.
  return expect<response::Bucket>(request(command::GetBucket{bucket_id})).map([](auto r) { return std::move(r.bucket); });
}

hl::Result<BucketMap, DatastoreError> Datastore::get_buckets() const {
  return expect<response::BucketMap>(request(command::GetBuckets{})).map([](auto r) { return std::move(r.buckets); });
}

hl::Result<std::vector<Event>, DatastoreError> Datastore::insert_events(const std::string& bucket_id,
                                                                        const std::vector<Event>& events) const {
  return expect<response::EventList>(request(command::InsertEvents{bucket_id, events})).map([](auto r) {
    return std::move(r.events);
  });
}

// The event is moved into the command, whose fields come in another order than these parameters.
hl::Result<Event, DatastoreError> Datastore::heartbeat(const std::string& bucket_id, Event heartbeat,
                                                       double pulsetime) const {
  return expect<response::Event>(request(command::Heartbeat{std::move(heartbeat), bucket_id, pulsetime}))
      .map([](auto r) { return std::move(r.event); });
}

hl::Result<Event, DatastoreError> Datastore::get_event(const std::string& bucket_id, int64_t event_id) const {
  return expect<response::Event>(request(command::GetEvent{bucket_id, event_id})).map([](auto r) {
    return std::move(r.event);
  });
}

// `shared` serves only a read on the pool. If the worker reads instead, its command carries no
// table, so callers cannot count on the events' data coming from `shared`.
hl::Result<std::vector<Event>, DatastoreError> Datastore::get_events(const std::string& bucket_id,
                                                                     std::optional<DateTime> start,
                                                                     std::optional<DateTime> end,
                                                                     std::optional<uint64_t> limit,
                                                                     DataTable* shared) const {
  return read_events(bucket_id, start, end, limit, false, shared);
}

// Asks for unclipped events and passes no shared table.
hl::Result<std::vector<Event>, DatastoreError> Datastore::get_events_for_import(const std::string& bucket_id,
                                                                                std::optional<DateTime> start,
                                                                                std::optional<DateTime> end,
                                                                                std::optional<uint64_t> limit) const {
  return read_events(bucket_id, start, end, limit, true, nullptr);
}

// Tries the reader pool, then the worker. `unclipped` travels both ways, as a read mode to the
// pool and as a flag in the worker's command, and the two must agree or the result would depend on
// the route taken.
hl::Result<std::vector<Event>, DatastoreError> Datastore::read_events(const std::string& bucket_id,
                                                                      std::optional<DateTime> start,
                                                                      std::optional<DateTime> end,
                                                                      std::optional<uint64_t> limit,
                                                                      bool unclipped, DataTable* shared) const {
  const EventReadMode mode = unclipped ? EventReadMode::Unclipped : EventReadMode::Clipped;
  // Without a queue the pool pointer is null, planning is skipped, and the request below reports
  // the missing worker. The plan learns only whether there is a limit; the number itself goes to
  // the pool. The lambda may capture by reference because it runs before this call returns.
  auto beside = read_beside_worker<std::vector<Event>>(
      *this, requests_ ? requests_->readers.get() : nullptr,
      command::PlanRead{bucket_id, start, end, limit.has_value(), false},
      [&](ReaderPool& pool, const response::ReadPlan& plan) { return pool.read_events(plan, bucket_id, limit, mode, shared); });
  if (beside) return std::move(*beside);
  // `limit` comes first in this command, unlike in the parameters. `start` and `end` have the same
  // type, so swapping them would still compile.
  return expect<response::EventList>(request(command::GetEvents{limit, bucket_id, start, end, unclipped}))
      .map([](auto r) { return std::move(r.events); });
}

// Takes the same two routes as read_events. Its plan request sets the last flag, which event reads
// leave false, and says there is no limit.
hl::Result<int64_t, DatastoreError> Datastore::get_event_count(const std::string& bucket_id,
                                                               std::optional<DateTime> start,
                                                               std::optional<DateTime> end) const {
  auto beside = read_beside_worker<int64_t>(
      *this, requests_ ? requests_->readers.get() : nullptr, command::PlanRead{bucket_id, start, end, false, true},
      [&](ReaderPool& pool, const response::ReadPlan& plan) { return pool.count_events(plan, bucket_id); });
  // Holds for an error too: a count that fails on a reader is returned as it is, not repeated by
  // the worker.
  if (beside) return std::move(*beside);
  return expect<response::Count>(request(command::GetEventCount{bucket_id, start, end})).map([](auto r) {
    return r.count;
  });
}

hl::Result<void, DatastoreError> Datastore::delete_events_by_id(const std::string& bucket_id,
                                                                std::vector<int64_t> event_ids) const {
  return expect_empty(request(command::DeleteEventsById{bucket_id, std::move(event_ids)}));
}

hl::Result<void, DatastoreError> Datastore::force_commit() const {
  return expect_empty(request(command::ForceCommit{}));
}

hl::Result<KeyValueMap, DatastoreError> Datastore::get_key_values(const std::string& pattern) const {
  return expect<response::KeyValues>(request(command::GetKeyValues{pattern})).map([](auto r) {
    return std::move(r.values);
  });
}

hl::Result<std::string, DatastoreError> Datastore::get_key_value(const std::string& key) const {
  return expect<response::KeyValue>(request(command::GetKeyValue{key})).map([](auto r) { return std::move(r.value); });
}

hl::Result<void, DatastoreError> Datastore::set_key_value(const std::string& key, const std::string& value) const {
  return expect_empty(request(command::SetKeyValue{key, value}));
}

hl::Result<void, DatastoreError> Datastore::set_key_value_field(const std::string& key, const std::string& field,
                                                                Json value) const {
  return expect_empty(request(command::SetKeyValueField{key, field, std::move(value)}));
}

hl::Result<void, DatastoreError> Datastore::delete_key_value(const std::string& key) const {
  return expect_empty(request(command::DeleteKeyValue{key}));
}

hl::Result<void, DatastoreError> Datastore::reload_privacy_filters() const {
  return expect_empty(request(command::ReloadPrivacyFilters{}));
}

hl::Result<std::vector<std::optional<Event>>, DatastoreError> Datastore::preview_privacy_filter(
    const std::string& bucket_id, const std::vector<Event>& events) const {
  return expect<response::FilteredEvents>(request(command::PreviewPrivacyFilter{bucket_id, events})).map([](auto r) {
    return std::move(r.events);
  });
}

hl::Result<std::pair<StagingFile, std::optional<std::string>>, DatastoreError> Datastore::export_to_file(
    std::optional<std::string> bucket_id, StagingFile file) const {
  // Built before planning, so the request owns the file from here on. If planning fails, the file
  // is closed on return and the caller does not get it back.
  command::ExportToFile export_request{std::move(bucket_id), std::move(file)};
  // Reads the id from the request, because the parameter has just been moved from.
  auto version = plan_export(export_request.bucket_id);
  if (!version) return hl::err(std::move(version.error()));
  // `*version` is the optional and `**version` the schema version in it, so the choice rests on
  // presence, not on the number: even version 0 would go to the readers. A version is present only
  // if plan_export found a pool, so `readers` is not null here. Just one branch runs, so the
  // request is moved once.
  Reply reply = *version ? as_reply(requests_->readers->export_json(**version, std::move(export_request)))
                         : request(std::move(export_request));
  return expect<response::Export>(std::move(reply)).map([](auto r) {
    return std::pair{std::move(r.file), std::move(r.bucket_id)};
  });
}

hl::Result<StagingFile, DatastoreError> Datastore::export_csv_to_file(const std::string& bucket_id,
                                                                      std::optional<DateTime> start,
                                                                      std::optional<DateTime> end,
                                                                      std::optional<uint64_t> limit,
                                                                      StagingFile file) const {
  command::ExportCsvToFile export_request{limit, bucket_id, std::move(file), start, end};
  // Only the bucket goes into the plan; the range and the limit reach the exporter inside the
  // request. As in export_to_file, a failed plan closes the file.
  auto version = plan_export(bucket_id);
  if (!version) return hl::err(std::move(version.error()));
  Reply reply = *version ? as_reply(requests_->readers->export_csv(**version, std::move(export_request)))
                         : request(std::move(export_request));
  return expect<response::ExportCsv>(std::move(reply)).map([](auto r) { return std::move(r.file); });
}

// Has three outcomes: a schema version sends the export to the readers, nullopt sends it to the
// worker, and an error ends it.
hl::Result<std::optional<int32_t>, DatastoreError> Datastore::plan_export(
    const std::optional<std::string>& bucket_id) const {
  // Without a pool the answer is known, which saves a round trip. A missing queue also gives
  // nullopt, and the export request that follows then reports the error.
  if (!requests_ || !requests_->readers) return std::optional<int32_t>();
  auto plan = expect<response::ExportPlan>(request(command::PlanExport{bucket_id}));
  if (!plan) return hl::err(std::move(plan.error()));
  return plan->on_readers ? std::optional<int32_t>(plan->schema_version) : std::nullopt;
}

// Waits for the worker's answer like any other request. A failure is logged and not returned, so a
// caller cannot learn of it from this call.
void Datastore::close() const {
  log::info(kLog, "Sending close request to database");
  if (auto r = expect_empty(request(command::Close{})); !r)
    log::warn(kLog, "Error closing database: {}", r.error().debug_string());
}

}  // namespace hl::datastore
