// The interpreter: a tree walk over one parsed program for one period.
#pragma once

#include <optional>
#include <string_view>

#include "hl/models/result.h"
#include "hl/models/timeinterval.h"
#include "hl/query/ast.h"
#include "hl/query/datastore_access.h"
#include "hl/query/datatype.h"
#include "hl/query/shared_work.h"

namespace hl::query {

namespace interpret {

// Runs the statements in order with a fresh environment holding TIMEINTERVAL and the
// built-ins; the deadline is tested before every statement. Returns the value left in RETURN.
// `shared` is what runs of the same request share; without it the run keeps its own.
hl::Result<DataType, QueryError> run_program(Program program, const models::TimeInterval& period,
                                             const DatastoreAccess& datastore, std::optional<Deadline> deadline,
                                             const Limits& limits = {}, SharedWork* shared = nullptr);

// Evaluates one expression or statement against `env`, which it may change. The node's
// payloads are moved into the result.
hl::Result<DataType, QueryError> interpret_expr(Environment& env, const DatastoreAccess& datastore, Expr& expr,
                                                std::optional<Deadline> deadline, const Limits& limits = {});

}  // namespace interpret

// The comparison behind "==" and if conditions: DataType::eq for values of one kind,
// InvalidType for different kinds or functions.
hl::Result<bool, QueryError> values_equal(const DataType& a, const DataType& b);

// True when a deadline is set and the monotonic clock has reached it.
// Also true for every query once stop_running_queries() was called: each stops at its next
// budget check.
bool deadline_passed(const std::optional<Deadline>& deadline);
// For a shutting-down server: queries in this process stop as if out of time, until
// allow_queries(). A server calls allow_queries() when it starts serving.
void stop_running_queries();
void allow_queries();
// TimeBudgetExceeded naming where the run stopped ("statement 2 of 5").
QueryError time_budget_exceeded(std::string_view where);

}  // namespace hl::query
