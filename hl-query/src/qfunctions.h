// The built-in functions of the query language; bound by name in functions.cpp.
#pragma once

#include <span>
#include <vector>

#include "hl/query/datatype.h"

namespace hl::query::functions::qfunctions {

using Args = std::vector<DataType>;
using Refs = std::span<const DataType* const>;

// Borrowing: they only read their arguments.
QueryResult print(Refs args, const CallContext& ctx);
// Takes one list of events and returns seconds as a Number; an empty list gives 0.
QueryResult sum_durations(Refs args, const CallContext& ctx);
// The container comes first, then the item or key to look for.
QueryResult contains(Refs args, const CallContext& ctx);

// Owning: they take the argument list over.
QueryResult query_bucket(Args args, const CallContext& ctx);
QueryResult query_bucket_names(Args args, const CallContext& ctx);
// Takes an id prefix and optionally a hostname, and returns one id; finding none is an error, not
// an empty value.
QueryResult find_bucket(Args args, const CallContext& ctx);
QueryResult sort_by_duration(Args args, const CallContext& ctx);
QueryResult sort_by_timestamp(Args args, const CallContext& ctx);
QueryResult limit_events(Args args, const CallContext& ctx);
// Takes any number of event lists, including none.
QueryResult concat(Args args, const CallContext& ctx);
// The pulse time in seconds is an optional second argument.
QueryResult flood(Args args, const CallContext& ctx);
QueryResult merge_events_by_keys(Args args, const CallContext& ctx);
// The conflict rule is an optional fourth argument.
QueryResult merge_subwatcher_fields(Args args, const CallContext& ctx);
// Deprecated: the first call in a process logs a warning.
QueryResult chunk_events_by_key(Args args, const CallContext& ctx);
QueryResult exclude_keyvals(Args args, const CallContext& ctx);
QueryResult filter_keyvals(Args args, const CallContext& ctx);
QueryResult filter_keyvals_regex(Args args, const CallContext& ctx);
QueryResult filter_period_intersect(Args args, const CallContext& ctx);
QueryResult split_url_events(Args args, const CallContext& ctx);
QueryResult categorize(Args args, const CallContext& ctx);
QueryResult tag(Args args, const CallContext& ctx);
QueryResult period_union(Args args, const CallContext& ctx);
QueryResult union_no_overlap(Args args, const CallContext& ctx);

}  // namespace hl::query::functions::qfunctions
