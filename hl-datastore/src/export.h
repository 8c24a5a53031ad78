// The JSON and CSV export writers that the worker runs for ExportToFile and ExportCsvToFile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "byte_writer.h"
#include "hl/datastore/error.h"
#include "hl/datastore/sqlite.h"
#include "hl/models/datetime.h"
#include "hl/models/result.h"
#include "sql_store.h"

namespace hl::datastore {

// Writes the BucketsExport document of `bucket_id`, or of every cached bucket, to `out`.
// NoSuchBucket before anything is written for an id not in `buckets`. Neither flushes nor
// closes `out`. Runs on the worker thread inside its open transaction.
hl::Result<void, DatastoreError> export_json_to_writer(sqlite::Connection& conn, int32_t schema_version,
                                                       const BucketCache& buckets,
                                                       const std::optional<std::string>& bucket_id, ByteWriter& out);

// Writes the CSV export of one bucket's events in [start, end] (at most `limit`) to `out`.
// Neither flushes nor closes `out`.
hl::Result<void, DatastoreError> export_csv_to_writer(sqlite::Connection& conn, int32_t schema_version,
                                                      const BucketCache& buckets, const std::string& bucket_id,
                                                      std::optional<models::DateTime> start,
                                                      std::optional<models::DateTime> end,
                                                      std::optional<uint64_t> limit, ByteWriter& out);

}  // namespace hl::datastore
