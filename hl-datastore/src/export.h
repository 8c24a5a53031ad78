// The JSON and CSV export writers that the worker runs for ExportToFile and ExportCsvToFile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_writer.h"
#include "hl/datastore/error.h"
#include "hl/datastore/sqlite.h"
#include "hl/models/datetime.h"
#include "hl/models/result.h"
#include "sql_store.h"

namespace hl::datastore {

// Writes the BucketsExport document of `bucket_id`, or of every cached bucket, to `out`.
// NoSuchBucket before anything is written for an id not in `buckets`. Neither flushes nor
// closes `out`. Runs inside the connection's open transaction, which `buckets` describes.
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

// The export requests whole: the document written into the request's staging file and
// flushed, the file handed back in the answer. `buckets` is the cache of the connection's
// transaction (the worker's, or one read in a reader's snapshot).
hl::Result<response::Export, DatastoreError> export_json_to_file(sqlite::Connection& conn, int32_t schema_version,
                                                                 const BucketCache& buckets,
                                                                 command::ExportToFile& request);
hl::Result<response::ExportCsv, DatastoreError> export_csv_to_file(sqlite::Connection& conn, int32_t schema_version,
                                                                   const BucketCache& buckets,
                                                                   command::ExportCsvToFile& request);

// True when `text` is a JSON object exactly as the JSON writer writes it (compact, members
// sorted, the writer's escapes, integers only); such stored data is exported as it is.
bool is_canonical_json_object(std::string_view text);

// Pieces of the CSV export, exposed for tests.

struct CsvDataColumns {
  std::vector<std::string> names;
  bool single = false;  // one column "data" holding the whole data object
};

// The key list itself while it holds 32 names or fewer, else the single column "data".
CsvDataColumns choose_data_columns(std::vector<std::string> keys);
// "id", "timestamp", "duration", then the data columns, each prefixed with "data." while its
// name is taken.
std::vector<std::string> csv_column_names(const std::vector<std::string>& data_columns);
// The text of one data cell: empty when the key is absent, a string's own text, else compact JSON.
std::string csv_data_cell(const models::Event& event, const std::string& key);
// Formula guard ("'" before a cell whose first non-blank character is = + - @), then quoting
// when the cell holds a comma, a double quote, CR or LF.
std::string escape_csv_cell(std::string_view cell);
// "90.000000000", "-0.250000000": exact seconds with nine fraction digits.
std::string csv_duration(models::Duration duration);

}  // namespace hl::datastore
