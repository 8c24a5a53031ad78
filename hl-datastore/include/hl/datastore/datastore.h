// Datastore: the handle of one event database. Every operation is one request to the
// database's worker thread and one blocking wait for its reply; range reads and exports of a
// database file ask the worker only for their plan and read on a connection of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hl/datastore/data_table.h"
#include "hl/datastore/error.h"
#include "hl/datastore/staging_file.h"
#include "hl/models/bucket.h"
#include "hl/models/datetime.h"
#include "hl/models/event.h"
#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::datastore {

using models::Bucket;
using models::DateTime;
using models::Event;
using models::Json;

// How the worker opens its database.
struct DatastoreMethod {
  enum class Kind {
    Memory,        // private ":memory:" database, read-write
    File,          // read-write, created when missing, migrated
    FileReadOnly,  // existing file through a read-only, immutable "file:" URI; never written
    Reader,        // read-only view of a file that another connection writes
  };
  Kind kind = Kind::Memory;
  std::filesystem::path path;  // empty for Memory

  static DatastoreMethod memory() { return {Kind::Memory, {}}; }
  static DatastoreMethod file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
  static DatastoreMethod file_read_only(std::filesystem::path p) { return {Kind::FileReadOnly, std::move(p)}; }
  static DatastoreMethod reader(std::filesystem::path p) { return {Kind::Reader, std::move(p)}; }
};

struct DatastoreOptions {
  std::optional<std::filesystem::path> legacy_import_path;  // none: the older server's default place
  bool legacy_import = false;        // run the legacy import step at start
  bool force_legacy_import = false;  // import although the database was not just created
};

// Where a range read of one bucket looks, as the worker plans it: the bucket's row id, the
// range in nanoseconds (bounds included) and the index to read. `scan` closes the index scan
// at both ends and holds for the rows the worker had when it planned. A plan whose range no
// stored event can meet reads nothing.
struct RangeReadPlan {
  int64_t bid = 0;
  int64_t start = 0;
  int64_t end = 0;
  bool empty = false;
  std::string_view table;  // a FROM clause of static storage
  std::optional<std::pair<int64_t, int64_t>> scan;
};

// One request per variant. Each states beside it what the worker must know of it (kTraits;
// the worker refuses at compile time a command of DatastoreCommand without them), and each
// command that writes in a savepoint names the one bucket whose cache entry it may change.
namespace command {

enum class Writes {
  No,
  OneStatement,  // a heartbeat: its own write is one statement, which SQLite undoes on failure
  InSavepoint,   // runs in a savepoint of its own, rolled back with its cache changes on failure
};
// Bucket maintenance: a failure reloads the caches, since the lost transaction may have
// changed many buckets.
enum class Maintenance { No, Yes };
// Reads buckets or events: on a Reader connection, the file is checked for changes first.
enum class ReaderCheck { No, Yes };

struct Traits {
  constexpr Traits(Writes w, Maintenance m, ReaderCheck r) : writes(w), maintenance(m), reader_check(r) {}
  Writes writes;
  Maintenance maintenance;
  ReaderCheck reader_check;
};

struct ExportToFile {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::No};
  std::optional<std::string> bucket_id;
  StagingFile file;
};
struct ExportCsvToFile {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::No};
  std::optional<uint64_t> limit;
  std::string bucket_id;
  StagingFile file;
  std::optional<DateTime> starttime;
  std::optional<DateTime> endtime;
};
// Prepares an export (of `bucket_id`, or of every bucket) that the caller writes from a
// snapshot on a reader connection of its own. When the open transaction wrote to what is
// exported it is committed before the reply, so that the snapshot holds every write answered
// before the request.
struct PlanExport {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::No};
  std::optional<std::string> bucket_id;
};
struct CreateBucket {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::No, ReaderCheck::No};
  const std::string* written_bucket() const { return &bucket.id; }
  Bucket bucket;
};
struct DeleteBucket {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::No, ReaderCheck::No};
  const std::string* written_bucket() const { return &bucket_id; }
  std::string bucket_id;
};
struct GetBucket {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::Yes};
  std::string bucket_id;
};
struct GetBuckets {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::Yes};
};
struct InsertEvents {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::No, ReaderCheck::No};
  const std::string* written_bucket() const { return &bucket_id; }
  std::string bucket_id;
  std::vector<Event> events;
};
struct PreviewPrivacyFilter {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::No};
  std::string bucket_id;
  std::vector<Event> events;
};
struct Heartbeat {
  static constexpr Traits kTraits{Writes::OneStatement, Maintenance::No, ReaderCheck::No};
  Event heartbeat;
  std::string bucket_id;
  double pulsetime = 0;  // seconds
};
struct GetEvent {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::Yes};
  std::string bucket_id;
  int64_t event_id = 0;
};
struct GetEvents {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::Yes};
  std::optional<uint64_t> limit;
  std::string bucket_id;
  std::optional<DateTime> starttime;
  std::optional<DateTime> endtime;
  bool unclipped = false;
};
// Plans a range read (events or their count) that the caller runs on a reader connection of
// its own. When the open transaction wrote to the bucket it is committed before the reply, so
// that a snapshot taken after the reply holds every write answered before the request.
struct PlanRead {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::Yes};
  std::string bucket_id;
  std::optional<DateTime> starttime;
  std::optional<DateTime> endtime;
  bool limited = false;
  bool count = false;
};
struct GetEventCount {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::Yes};
  std::string bucket_id;
  std::optional<DateTime> starttime;
  std::optional<DateTime> endtime;
};
struct DeleteEventsById {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::No, ReaderCheck::No};
  const std::string* written_bucket() const { return &bucket_id; }
  std::string bucket_id;
  std::vector<int64_t> event_ids;
};
struct ForceCommit {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::No};
};
struct GetKeyValues {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::No};
  std::string pattern;  // SQL LIKE pattern
};
struct GetKeyValue {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::No};
  std::string key;
};
struct SetKeyValue {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::No, ReaderCheck::No};
  const std::string* written_bucket() const { return nullptr; }
  std::string key;
  std::string value;
};
struct SetKeyValueAndCommit {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::No, ReaderCheck::No};
  const std::string* written_bucket() const { return nullptr; }
  std::string key;
  std::string value;
};
struct SetKeyValueField {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::No, ReaderCheck::No};
  const std::string* written_bucket() const { return nullptr; }
  std::string key;
  std::string field;
  Json value;
};
struct DeleteKeyValue {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::No, ReaderCheck::No};
  const std::string* written_bucket() const { return nullptr; }
  std::string key;
};
struct ReloadPrivacyFilters {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::No};
};
struct ReloadBuckets {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::No};
};
struct RenameBucket {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::Yes, ReaderCheck::No};
  const std::string* written_bucket() const { return nullptr; }
  std::string old_id;
  std::string new_id;
};
struct MigrateHostname {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::Yes, ReaderCheck::No};
  const std::string* written_bucket() const { return nullptr; }
  std::string hostname;
};
struct MergeAndroidTestBucket {
  static constexpr Traits kTraits{Writes::InSavepoint, Maintenance::Yes, ReaderCheck::No};
  const std::string* written_bucket() const { return nullptr; }
};
struct Close {
  static constexpr Traits kTraits{Writes::No, Maintenance::No, ReaderCheck::No};
};
}  // namespace command

using DatastoreCommand =
    std::variant<command::ExportToFile, command::ExportCsvToFile, command::PlanExport, command::CreateBucket,
                 command::DeleteBucket, command::GetBucket, command::GetBuckets, command::InsertEvents,
                 command::PreviewPrivacyFilter, command::Heartbeat, command::GetEvent, command::GetEvents, command::PlanRead, command::GetEventCount,
                 command::DeleteEventsById, command::ForceCommit, command::GetKeyValues, command::GetKeyValue,
                 command::SetKeyValue, command::SetKeyValueAndCommit, command::SetKeyValueField,
                 command::DeleteKeyValue, command::ReloadPrivacyFilters, command::ReloadBuckets, command::RenameBucket,
                 command::MigrateHostname, command::MergeAndroidTestBucket, command::Close>;

using BucketMap = std::map<std::string, Bucket>;
using KeyValueMap = std::map<std::string, std::string>;

// The successful answers.
namespace response {
struct Export {
  StagingFile file;
  std::optional<std::string> bucket_id;
};
struct ExportCsv {
  StagingFile file;
};
struct Empty {};
struct Bucket {
  models::Bucket bucket;
};
struct BucketMap {
  datastore::BucketMap buckets;
};
struct Event {
  models::Event event;
};
struct EventList {
  std::vector<models::Event> events;
};
struct FilteredEvents {
  std::vector<std::optional<models::Event>> events;
};
struct Count {
  int64_t count = 0;
};
struct ReadPlan {
  RangeReadPlan plan;
  uint64_t commits = 0;  // the commits the worker had begun when the plan was made
};
struct ExportPlan {
  int32_t schema_version = 0;
  // False when answered writes are not durable yet (a commit failed): the worker, whose
  // transaction holds them, writes the export itself.
  bool on_readers = true;
};
struct KeyValue {
  std::string value;
};
struct KeyValues {
  KeyValueMap values;
};
}  // namespace response

using Response = std::variant<response::Export, response::ExportCsv, response::Empty, response::Bucket,
                              response::BucketMap, response::Event, response::EventList, response::FilteredEvents,
                              response::Count, response::ReadPlan, response::ExportPlan, response::KeyValue,
                              response::KeyValues>;

// Debug form of a reply: the variant name and its payload in parentheses ("Empty", "Count(3)").
std::string debug_string(const Response& response);

using Reply = hl::Result<Response, DatastoreError>;

namespace detail {
struct RequestSender;  // the sending end of the worker's request queue
}

// Why the worker could not open its database: the message it logged, and what stood in the way.
struct OpenFailure {
  enum class Cause { Other, DiskFull, Locked };
  Cause cause = Cause::Other;
  std::string message;
};

class Datastore {
 public:
  // Starts the worker thread (detached) and returns at once; the database is opened in the
  // background, and an open that fails shows only in the answers to later requests.
  // A thread that cannot be started stops the program with "failed to spawn thread".
  static Datastore spawn_worker(DatastoreMethod method, DatastoreOptions options);
  // The File method on `path`, legacy import set to `legacy_import`.
  Datastore(const std::filesystem::path& path, bool legacy_import);
  static Datastore new_with_options(const std::filesystem::path& path, DatastoreOptions options);
  static Datastore new_with_options(DatastoreMethod method, DatastoreOptions options);

  // Copies are further senders to the same worker. The worker ends when the last copy is gone.
  Datastore(const Datastore&) = default;
  Datastore& operator=(const Datastore&) = default;
  Datastore(Datastore&&) noexcept = default;
  Datastore& operator=(Datastore&&) noexcept = default;

  // Waits until the worker has opened the database (with the older server's import when asked
  // for), or its start failed.
  hl::Result<void, OpenFailure> wait_until_open() const;

  // Sends one command and waits for its reply, however long that takes.
  Reply request(DatastoreCommand command) const;

  hl::Result<void, DatastoreError> create_bucket(const Bucket& bucket) const;
  hl::Result<void, DatastoreError> delete_bucket(const std::string& bucket_id) const;
  hl::Result<Bucket, DatastoreError> get_bucket(const std::string& bucket_id) const;
  hl::Result<BucketMap, DatastoreError> get_buckets() const;
  // The stored events with their ids.
  hl::Result<std::vector<Event>, DatastoreError> insert_events(const std::string& bucket_id,
                                                               const std::vector<Event>& events) const;
  hl::Result<Event, DatastoreError> heartbeat(const std::string& bucket_id, Event heartbeat, double pulsetime) const;
  hl::Result<Event, DatastoreError> get_event(const std::string& bucket_id, int64_t event_id) const;
  // Events overlapping [start, end] (bounds included), cut to the range; newest start first.
  // With `shared`, a read on a reader connection takes its data objects from that table.
  hl::Result<std::vector<Event>, DatastoreError> get_events(const std::string& bucket_id,
                                                            std::optional<DateTime> start,
                                                            std::optional<DateTime> end,
                                                            std::optional<uint64_t> limit,
                                                            DataTable* shared = nullptr) const;
  // The same selection with the events as stored, not cut to the range.
  hl::Result<std::vector<Event>, DatastoreError> get_events_for_import(const std::string& bucket_id,
                                                                       std::optional<DateTime> start,
                                                                       std::optional<DateTime> end,
                                                                       std::optional<uint64_t> limit = {}) const;
  hl::Result<int64_t, DatastoreError> get_event_count(const std::string& bucket_id, std::optional<DateTime> start,
                                                      std::optional<DateTime> end) const;
  hl::Result<void, DatastoreError> delete_events_by_id(const std::string& bucket_id,
                                                       std::vector<int64_t> event_ids) const;
  // Returns after the worker's open transaction is committed.
  hl::Result<void, DatastoreError> force_commit() const;
  hl::Result<KeyValueMap, DatastoreError> get_key_values(const std::string& pattern) const;
  hl::Result<std::string, DatastoreError> get_key_value(const std::string& key) const;
  hl::Result<void, DatastoreError> set_key_value(const std::string& key, const std::string& value) const;
  // Sets one member of the JSON object stored under `key` in one worker step (a missing key or
  // a value that is not an object counts as {}), committed before the reply.
  hl::Result<void, DatastoreError> set_key_value_field(const std::string& key, const std::string& field,
                                                       Json value) const;
  hl::Result<void, DatastoreError> delete_key_value(const std::string& key) const;
  hl::Result<void, DatastoreError> reload_privacy_filters() const;
  // One entry per event: what the privacy rules would store, or none where a rule drops it.
  hl::Result<std::vector<std::optional<Event>>, DatastoreError> preview_privacy_filter(
      const std::string& bucket_id, const std::vector<Event>& events) const;
  // The file comes back written and flushed, with the id of the only exported bucket, if any.
  // Both exports hold what one snapshot of the database holds; a database file's are written
  // beside the worker (see command::PlanExport), so that other requests never wait for them.
  hl::Result<std::pair<StagingFile, std::optional<std::string>>, DatastoreError> export_to_file(
      std::optional<std::string> bucket_id, StagingFile file) const;
  hl::Result<StagingFile, DatastoreError> export_csv_to_file(const std::string& bucket_id,
                                                             std::optional<DateTime> start,
                                                             std::optional<DateTime> end,
                                                             std::optional<uint64_t> limit, StagingFile file) const;
  // Commits what is pending and, for a File database, checkpoints the write-ahead log.
  // Failures are logged; later requests fail as for a worker that is gone.
  void close() const;

 private:
  friend struct detail::RequestSender;
  // Events of a File database are read on a reader connection beside the worker (see
  // command::PlanRead); the other methods ask the worker.
  hl::Result<std::vector<Event>, DatastoreError> read_events(const std::string& bucket_id,
                                                             std::optional<DateTime> start, std::optional<DateTime> end,
                                                             std::optional<uint64_t> limit, bool unclipped,
                                                             DataTable* shared) const;
  // The schema version for an export written on a reader connection, or nullopt when it is
  // the worker's to write (no readers, or answered writes are not durable yet).
  hl::Result<std::optional<int32_t>, DatastoreError> plan_export(const std::optional<std::string>& bucket_id) const;
  explicit Datastore(std::shared_ptr<const detail::RequestSender> requests) : requests_(std::move(requests)) {}
  // Shared by the copies of one handle; the queue closes when the last copy lets go.
  std::shared_ptr<const detail::RequestSender> requests_;
};

}  // namespace hl::datastore
