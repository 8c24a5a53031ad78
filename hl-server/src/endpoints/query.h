// The query route POST /api/0/query: one program run per period (side by side on the query
// threads), results of closed periods from the query cache, under the request's time budget.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "endpoints/query_cache.h"
#include "endpoints/router.h"
#include "endpoints/util.h"
#include "hl/datastore/datastore.h"
#include "hl/models/result.h"
#include "hl/models/timeinterval.h"
#include "hl/query/datatype.h"
#include "hl/query/shared_work.h"

namespace hl::server::endpoints {

void mount_query_routes(Router& router);

struct DataTypeWriteError {
  bool unevaluated_function = false;  // a Function value: the request fails internally
  std::string text;
};

// Appends the compact JSON of a query value: None as [], numbers always with a fraction or
// exponent (non-finite as null), dictionaries with their keys in byte order.
hl::Result<void, DataTypeWriteError> json_write_datatype(const query::DataType& value, std::string& out);

struct PeriodFailure {
  HttpErrorJson error;
  bool internal = false;  // answer the framework's 500 page instead of `error`
  bool shared_budget = false;  // the server-wide memory bound of all running queries was met
};

// Runs the program over one period and writes its result as JSON; the periods of one request
// share `shared`.
hl::Result<SharedText, PeriodFailure> run_query_period(std::string_view program, const TimeInterval& period,
                                                       const datastore::Datastore& datastore,
                                                       std::optional<query::Deadline> deadline,
                                                       const query::Limits& limits = {},
                                                       query::SharedWork* shared = nullptr);

}  // namespace hl::server::endpoints
