// The two datastore reads that the built-in functions make, behind an interface so that a
// run can go against the real Datastore handle or a stand-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hl/datastore/data_table.h"
#include "hl/datastore/datastore.h"
#include "hl/datastore/error.h"
#include "hl/models/datetime.h"
#include "hl/models/event.h"
#include "hl/models/result.h"

namespace hl::query {

class DatastoreAccess {
 public:
  virtual ~DatastoreAccess() = default;
  // Datastore::get_events: events overlapping [start, end], cut to it, newest start first.
  virtual hl::Result<std::vector<models::Event>, datastore::DatastoreError> get_events(
      const std::string& bucket_id, std::optional<models::DateTime> start, std::optional<models::DateTime> end,
      std::optional<uint64_t> limit) const = 0;
  // Datastore::get_buckets: every bucket by id.
  virtual hl::Result<datastore::BucketMap, datastore::DatastoreError> get_buckets() const = 0;
};

// Forwards to a Datastore handle, which must outlive this object, as must `table`: the reads
// take their data objects from it when one is given.
class DatastoreHandleAccess final : public DatastoreAccess {
 public:
  explicit DatastoreHandleAccess(const datastore::Datastore& datastore, datastore::DataTable* table = nullptr)
      : datastore_(datastore), table_(table) {}
  hl::Result<std::vector<models::Event>, datastore::DatastoreError> get_events(
      const std::string& bucket_id, std::optional<models::DateTime> start, std::optional<models::DateTime> end,
      std::optional<uint64_t> limit) const override {
    return datastore_.get_events(bucket_id, start, end, limit, table_);
  }
  hl::Result<datastore::BucketMap, datastore::DatastoreError> get_buckets() const override {
    return datastore_.get_buckets();
  }

 private:
  const datastore::Datastore& datastore_;
  datastore::DataTable* table_;
};

}  // namespace hl::query
