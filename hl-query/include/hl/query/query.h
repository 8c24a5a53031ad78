// The entry of the query language: parse a program text and run it over one period.
#pragma once

#include <optional>
#include <string_view>

#include "hl/datastore/datastore.h"
#include "hl/models/result.h"
#include "hl/models/timeinterval.h"
#include "hl/query/datastore_access.h"
#include "hl/query/datatype.h"
#include "hl/query/shared_work.h"

namespace hl::query {

// Parses `program` (lines joined by "\n") and runs it; the result is the value the program
// left in RETURN. A parse error becomes ParsingError and is logged as a warning under
// "hl_query". The deadline, when given, is an instant of the monotonic clock; `limits` bound
// the memory the run may hold; runs over several periods of one request may share `shared`.
hl::Result<DataType, QueryError> query(std::string_view program, const models::TimeInterval& period,
                                       const DatastoreAccess& datastore, std::optional<Deadline> deadline,
                                       const Limits& limits = {}, SharedWork* shared = nullptr);
hl::Result<DataType, QueryError> query(std::string_view program, const models::TimeInterval& period,
                                       const datastore::Datastore& datastore, std::optional<Deadline> deadline,
                                       const Limits& limits = {}, SharedWork* shared = nullptr);

}  // namespace hl::query
