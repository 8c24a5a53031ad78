// Export writers. NOT BUILT YET: both answer InternalError "export is not built yet" and
// write nothing.
#include "export.h"

namespace hl::datastore {

hl::Result<void, DatastoreError> export_json_to_writer(sqlite::Connection&, int32_t, const BucketCache&,
                                                       const std::optional<std::string>&, ByteWriter&) {
  return hl::err(DatastoreError::internal("export is not built yet"));
}

hl::Result<void, DatastoreError> export_csv_to_writer(sqlite::Connection&, int32_t, const BucketCache&,
                                                      const std::string&, std::optional<models::DateTime>,
                                                      std::optional<models::DateTime>, std::optional<uint64_t>,
                                                      ByteWriter&) {
  return hl::err(DatastoreError::internal("export is not built yet"));
}

}  // namespace hl::datastore
