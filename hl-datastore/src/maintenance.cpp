// Bucket maintenance requests. NOT BUILT YET: each answers InternalError and changes nothing.
#include "maintenance.h"

namespace hl::datastore {

hl::Result<void, DatastoreError> rename_bucket(SqlStore&, sqlite::Connection&, const std::string&,
                                               const std::string&) {
  return hl::err(DatastoreError::internal("rename_bucket is not built yet"));
}

hl::Result<int64_t, DatastoreError> migrate_hostname(SqlStore&, sqlite::Connection&, const std::string&) {
  return hl::err(DatastoreError::internal("migrate_hostname is not built yet"));
}

hl::Result<int64_t, DatastoreError> merge_android_test_buckets(SqlStore&, sqlite::Connection&) {
  return hl::err(DatastoreError::internal("merge_android_test_buckets is not built yet"));
}

}  // namespace hl::datastore
