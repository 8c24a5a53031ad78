// AccessMethod: the one interface of the sync engine over a store of buckets and events,
// with its two implementations: the local server through the client, and a database file
// through its Datastore handle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/datastore/datastore.h"
#include "hl/datastore/error.h"
#include "hl/models/bucket.h"
#include "hl/models/datetime.h"
#include "hl/models/event.h"
#include "hl/models/result.h"

namespace hl::sync {

using datastore::DatastoreError;
using models::Bucket;
using models::DateTime;
using models::Event;
using BucketMap = std::map<std::string, Bucket>;

class AccessMethod {
 public:
  virtual ~AccessMethod() = default;

  // "HlClient(baseurl=...)" or "Datastore()"; used only in messages.
  virtual std::string describe() const = 0;
  virtual hl::Result<BucketMap, std::string> get_buckets() const = 0;
  // NoSuchBucket is the only error that means the bucket is missing.
  virtual hl::Result<Bucket, DatastoreError> get_bucket(const std::string& bucket_id) const = 0;
  virtual hl::Result<void, DatastoreError> create_bucket(const Bucket& bucket) const = 0;
  // The events whose interval overlaps [start, end] (end time >= start, start time <= end),
  // newest start first, at most `limit`, each as stored: never cut to the range, so that
  // nothing the engine writes or deletes is decided on a shortened copy.
  virtual hl::Result<std::vector<Event>, std::string> get_events(const std::string& bucket_id,
                                                                std::optional<DateTime> start,
                                                                std::optional<DateTime> end,
                                                                std::optional<uint64_t> limit) const = 0;
  virtual hl::Result<void, std::string> insert_events(const std::string& bucket_id, std::vector<Event> events) const = 0;
  // The events overlapping [start, end] (unbounded where absent): absent on both sides, the
  // whole bucket. Counts rows, also those that `get_events` cannot read.
  virtual hl::Result<int64_t, std::string> get_event_count(const std::string& bucket_id,
                                                           std::optional<DateTime> start,
                                                           std::optional<DateTime> end) const = 0;
  virtual hl::Result<void, std::string> heartbeat(const std::string& bucket_id, Event event, double pulsetime) const = 0;
  // An id the store does not hold counts as deleted.
  virtual hl::Result<void, std::string> delete_event(const std::string& bucket_id, std::vector<int64_t> ids) const = 0;
};

// Over the local server. Borrows the client, which must outlive it. Log target
// "hl_sync::accessmethod".
class ServerAccess final : public AccessMethod {
 public:
  explicit ServerAccess(const client::blocking::HlClient& client) : client_(client) {}

  std::string describe() const override;
  hl::Result<BucketMap, std::string> get_buckets() const override;
  hl::Result<Bucket, DatastoreError> get_bucket(const std::string& bucket_id) const override;
  hl::Result<void, DatastoreError> create_bucket(const Bucket& bucket) const override;
  // The server cuts events to the range it is asked for; events that touch a bound are read
  // again over wider spans (matched by id) until their true start and end show.
  hl::Result<std::vector<Event>, std::string> get_events(const std::string& bucket_id, std::optional<DateTime> start,
                                                        std::optional<DateTime> end,
                                                        std::optional<uint64_t> limit) const override;
  hl::Result<void, std::string> insert_events(const std::string& bucket_id, std::vector<Event> events) const override;
  hl::Result<int64_t, std::string> get_event_count(const std::string& bucket_id, std::optional<DateTime> start,
                                                   std::optional<DateTime> end) const override;
  hl::Result<void, std::string> heartbeat(const std::string& bucket_id, Event event, double pulsetime) const override;
  hl::Result<void, std::string> delete_event(const std::string& bucket_id, std::vector<int64_t> ids) const override;

 private:
  const client::blocking::HlClient& client_;
};

// Over a database file. The writing operations force a commit before they return.
class DatastoreAccess final : public AccessMethod {
 public:
  explicit DatastoreAccess(datastore::Datastore ds) : ds_(std::move(ds)) {}

  const datastore::Datastore& datastore() const { return ds_; }

  std::string describe() const override { return "Datastore()"; }
  hl::Result<BucketMap, std::string> get_buckets() const override;
  hl::Result<Bucket, DatastoreError> get_bucket(const std::string& bucket_id) const override;
  hl::Result<void, DatastoreError> create_bucket(const Bucket& bucket) const override;
  hl::Result<std::vector<Event>, std::string> get_events(const std::string& bucket_id, std::optional<DateTime> start,
                                                        std::optional<DateTime> end,
                                                        std::optional<uint64_t> limit) const override;
  hl::Result<void, std::string> insert_events(const std::string& bucket_id, std::vector<Event> events) const override;
  hl::Result<int64_t, std::string> get_event_count(const std::string& bucket_id, std::optional<DateTime> start,
                                                   std::optional<DateTime> end) const override;
  hl::Result<void, std::string> heartbeat(const std::string& bucket_id, Event event, double pulsetime) const override;
  hl::Result<void, std::string> delete_event(const std::string& bucket_id, std::vector<int64_t> ids) const override;

 private:
  datastore::Datastore ds_;
};

}  // namespace hl::sync
