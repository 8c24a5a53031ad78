// The built-in functions: argument checks in order, then one datastore read or transform.
#include "qfunctions.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>

#include "hl/models/debug_text.h"
#include "hl/models/log.h"
#include "hl/query/datastore_access.h"
#include "hl/query/functions.h"
#include "hl/query/interpret.h"
#include "hl/query/shared_work.h"
#include "hl/transform/chunk.h"
#include "hl/transform/classify.h"
#include "hl/transform/filter_keyvals.h"
#include "hl/transform/flood.h"
#include "hl/transform/merge.h"
#include "hl/transform/merge_subwatcher_fields.h"
#include "hl/transform/period_union.h"
#include "hl/transform/regex.h"
#include "hl/transform/sort.h"
#include "hl/transform/split_url.h"
#include "hl/transform/union_no_overlap.h"

namespace hl::query::functions::qfunctions {

namespace {

// Implements the functions a query can call, over DataType values. The first bad argument ends the
// call with a QueryError, so the order of the checks decides which error is reported. Functions
// taking Args move event lists out of the arguments, through a transform and into the result;
// those taking Refs only read. The surroundings come in through CallContext: env for the query
// period, datastore for the buckets, deadline for the time budget and shared for an optional memo.
// Long work meets the deadline in apply_in_slices or, for categorize, through a callback.
constexpr std::string_view kTarget = "hl_query::functions::qfunctions";

using models::Event;
using Events = std::vector<Event>;

QueryError invalid(std::string text) { return QueryError::invalid_function_parameters(std::move(text)); }

// An empty optional means the count fits; a value is the error to return, which is why callers
// test it directly in an if.
std::optional<QueryError> check_count(size_t given, size_t required) {
  if (given == required) return std::nullopt;
  return invalid(fmt::format("Expected {} parameters in function, got {}", required, given));
}

// The message names only the upper bound: with 1 to 2 allowed and none given it reads "Expected 2
// parameters in function, got 0".
std::optional<QueryError> check_count(size_t given, size_t least, size_t most) {
  if (given >= least && given <= most) return std::nullopt;
  return invalid(fmt::format("Expected {} parameters in function, got {}", most, given));
}

// No conversion is tried: a value that does not hold a Number is refused, and the message shows
// it.
hl::Result<double, QueryError> get_number(const DataType& value) {
  const double* n = value.as_number();
  if (!n) return hl::err(invalid("Expected function parameter of type Number, got " + value.to_string()));
  return *n;
}

// Applies a transform that treats each event on its own to growing slices of the list, so
// that the time budget is tested while it works on long lists with expensive rules.
template <class Apply>
hl::Result<Events, QueryError> apply_in_slices(Events events, const CallContext& ctx, std::string_view name,
                                               Apply apply) {
  // Without a deadline there is nothing to test between slices, so the whole list goes through in
  // one call.
  if (!ctx.deadline) return apply(std::move(events));
  constexpr auto kQuick = std::chrono::milliseconds(10);
  size_t slice = 16;
  Events out;
  out.reserve(events.size());
  size_t i = 0;
  while (i < events.size()) {
    // Tested before each slice and not after the last one, so finished work is returned even if it
    // ended late. A slice that has begun is not interrupted, and an empty list never gets here.
    if (deadline_passed(ctx.deadline)) return hl::err(time_budget_exceeded(fmt::format("the end of {}", name)));
    const size_t n = std::min(slice, events.size() - i);
    const auto started = std::chrono::steady_clock::now();
    // Moving the elements out leaves the vector's size unchanged, so events.size() and the index i
    // stay valid for the next round.
    Events part(std::make_move_iterator(events.begin() + static_cast<ptrdiff_t>(i)),
                std::make_move_iterator(events.begin() + static_cast<ptrdiff_t>(i + n)));
    Events done = apply(std::move(part));
    // A filter may return fewer events than it was given, so results are appended and not written
    // back by index. The slices keep their order.
    std::move(done.begin(), done.end(), std::back_inserter(out));
    i += n;
    // Slices that take under 10 ms grow fourfold, 16, 64, 256 and so on, so cheap rules seldom
    // stop for the clock, while a slow slice keeps its size. Growth ends once a slice could hold
    // the whole list, which also bounds the multiplication.
    if (std::chrono::steady_clock::now() - started < kQuick && slice < events.size()) slice *= 4;
  }
  return out;
}

QueryError datastore_error(std::string_view prefix, const datastore::DatastoreError& e) {
  return QueryError::bucket_query_error(std::string(prefix) + e.debug_string());
}

// The built-ins that take two lists of events and return one.
template <class Apply>
QueryResult with_two_event_lists(Args args, Apply apply) {
  if (auto e = check_count(args.size(), 2)) return hl::err(std::move(*e));
  // The first list is converted before the second is looked at, so when both are bad the error is
  // about the first.
  auto a = get_event_list(std::move(args[0]));
  if (!a) return hl::err(std::move(a.error()));
  auto b = get_event_list(std::move(args[1]));
  if (!b) return hl::err(std::move(b.error()));
  return event_list_value(apply(std::move(*a), std::move(*b)));
}

}  // namespace

QueryResult print(Refs args, const CallContext&) {
  // Tested up front because rendering the arguments can be costly for long lists and would be
  // wasted with Info off.
  if (!hl::log::enabled(hl::log::Level::Info)) return DataType();
  for (const DataType* arg : args) hl::log::write(hl::log::Level::Info, kTarget, arg->to_string());
  return DataType();
}

QueryResult sum_durations(Refs args, const CallContext&) {
  if (auto e = check_count(args.size(), 1)) return hl::err(std::move(*e));
  const ValueList* list = args[0]->as_list();
  if (!list) return hl::err(invalid("Expected function parameter of type List, got " + args[0]->to_string()));
  // Exact nanoseconds; the sum may span what an event duration can hold: +-(2^63 - 1) ms.
  constexpr __int128 kLimit = static_cast<__int128>(std::numeric_limits<int64_t>::max()) * 1'000'000;
  // Summing in 128-bit integers avoids the rounding that adding doubles would build up over many
  // events.
  __int128 total = 0;
  for (const auto& item : *list) {
    const Event* e = item.as_event();
    if (!e) {
      return hl::err(invalid("Expected function parameter of type List of Events, list contains " + item.to_string()));
    }
    total += static_cast<__int128>(e->duration.secs()) * 1'000'000'000 + e->duration.subsec_nanos();
    // Tested after every addition, so total is within the limit before the next one and the
    // 128-bit sum cannot overflow. An intermediate sum beyond the limit fails even if later
    // negative durations would bring it back.
    if (total > kLimit || total < -kLimit) return hl::err(invalid("sum_durations overflowed"));
  }
  // While the nanoseconds fit in 64 bits, about 292 years, they are divided directly:
  // 1'500'000'000 gives 1.5.
  if (total >= std::numeric_limits<int64_t>::min() && total <= std::numeric_limits<int64_t>::max()) {
    return DataType(static_cast<double>(static_cast<int64_t>(total)) / 1e9);
  }
  // Larger sums drop to whole milliseconds first. The limit above is exactly what makes that
  // quotient fit in int64_t.
  return DataType(static_cast<double>(static_cast<int64_t>(total / 1'000'000)) / 1e3);
}

QueryResult contains(Refs args, const CallContext&) {
  if (auto e = check_count(args.size(), 2)) return hl::err(std::move(*e));
  const DataType& container = *args[0];
  const DataType& item = *args[1];
  // A list is searched element by element and accepts an item of any type. A dict is asked for a
  // key, never for a value, so there the item must be a String.
  if (const ValueList* list = container.as_list()) {
    for (const auto& v : *list) {
      if (v.eq(item)) return DataType(true);
    }
    return DataType(false);
  }
  if (const ValueDict* dict = container.as_dict()) {
    const std::string* key = item.as_string();
    if (!key) {
      return hl::err(invalid("function contains got second argument " + item.to_string() + ", expected type String"));
    }
    return DataType(dict->contains(*key));
  }
  return hl::err(
      invalid("function contains got first argument " + container.to_string() + ", expected type List or Dict"));
}

QueryResult query_bucket(Args args, const CallContext& ctx) {
  if (auto e = check_count(args.size(), 1)) return hl::err(std::move(*e));
  auto bucket_id = get_string(args[0]);
  if (!bucket_id) return hl::err(std::move(bucket_id.error()));
  // The period comes from the query's environment and not from an argument; it is read before the
  // datastore, so a missing or bad one costs no bucket read.
  auto period = get_timeinterval(ctx.env);
  if (!period) return hl::err(std::move(period.error()));
  auto events = ctx.datastore.get_events(*bucket_id, period->start, period->end, std::nullopt);
  if (!events) {
    // A missing bucket gets its own error kind, so that callers can tell it from a read that
    // failed.
    if (events.error().kind() == datastore::DatastoreError::Kind::NoSuchBucket) {
      return hl::err(QueryError::bucket_not_found("Failed to find bucket '" + *bucket_id + "'"));
    }
    return hl::err(datastore_error("Failed to query bucket: ", events.error()));
  }
  return event_list_value(std::move(*events));
}

QueryResult query_bucket_names(Args args, const CallContext& ctx) {
  if (auto e = check_count(args.size(), 0)) return hl::err(std::move(*e));
  auto buckets = ctx.datastore.get_buckets();
  if (!buckets) return hl::err(datastore_error("Failed to query bucket names: ", buckets.error()));
  ValueList names;
  names.reserve(buckets->size());
  // The names follow the order of the map, which is by id.
  for (const auto& [id, bucket] : *buckets) names.emplace_back(id);
  return DataType(std::move(names));
}

QueryResult find_bucket(Args args, const CallContext& ctx) {
  if (auto e = check_count(args.size(), 1, 2)) return hl::err(std::move(*e));
  auto filter = get_string(args[0]);
  if (!filter) return hl::err(std::move(filter.error()));
  std::optional<std::string> hostname;
  if (args.size() == 2) {
    auto h = get_string(args[1]);
    if (!h) return hl::err(std::move(h.error()));
    hostname = std::move(*h);
  }
  auto buckets = ctx.datastore.get_buckets();
  if (!buckets) return hl::err(datastore_error("Failed to query bucket names: ", buckets.error()));
  // The map is ordered by id, so among several prefix matches the smallest id wins, always.
  const std::string* first = nullptr;
  // An exact id sorts before every longer id that starts with it, so it is met first. With the ids
  // ab and abc, the filter ab gives ab and the filter a gives ab too. An empty filter is a prefix
  // of every id.
  for (const auto& [id, bucket] : *buckets) {
    if (!id.starts_with(*filter)) continue;
    // Comes before the exact match, so even a bucket with exactly the wanted id is passed over
    // when its hostname differs.
    if (hostname && bucket.hostname != *hostname) continue;
    if (id == *filter) return DataType(id);
    // Points at a key inside buckets, which is not changed and lives until the function returns.
    if (!first) first = &id;
  }
  if (first) return DataType(*first);
  if (hostname) {
    return hl::err(QueryError::bucket_not_found("Failed to find bucket matching filter '" + *filter +
                                                "' and hostname '" + *hostname + "'"));
  }
  return hl::err(QueryError::bucket_not_found("Failed to find bucket matching filter '" + *filter + "'"));
}

QueryResult sort_by_duration(Args args, const CallContext&) {
  if (auto e = check_count(args.size(), 1)) return hl::err(std::move(*e));
  auto events = get_event_list(std::move(args[0]));
  if (!events) return hl::err(std::move(events.error()));
  return event_list_value(transform::sort_by_duration(std::move(*events)));
}

QueryResult sort_by_timestamp(Args args, const CallContext&) {
  if (auto e = check_count(args.size(), 1)) return hl::err(std::move(*e));
  auto events = get_event_list(std::move(args[0]));
  if (!events) return hl::err(std::move(events.error()));
  return event_list_value(transform::sort_by_timestamp(std::move(*events)));
}

QueryResult limit_events(Args args, const CallContext&) {
  if (auto e = check_count(args.size(), 2)) return hl::err(std::move(*e));
  auto events = get_event_list(std::move(args[0]));
  if (!events) return hl::err(std::move(events.error()));
  auto count = get_number(args[1]);
  if (!count) return hl::err(std::move(count.error()));
  // Truncating and saturating: negative and NaN give 0.
  size_t n = 0;
  // The constant is 2^64, the first double past a 64-bit size_t. Casting a value that large would
  // be undefined, so it is caught before the cast. NaN fails both comparisons and leaves n at 0;
  // 2.9 gives 2 and 0.5 gives 0.
  if (*count >= 18446744073709551616.0) {
    n = std::numeric_limits<size_t>::max();
  } else if (*count >= 1) {
    n = static_cast<size_t>(*count);
  }
  // Only ever shrinks: resizing to a larger count would pad the list with default events.
  if (n < events->size()) events->resize(n);
  return event_list_value(std::move(*events));
}

// The size of the result is bounded by the check on the evaluated argument list.
QueryResult concat(Args args, const CallContext&) {
  // Lists are joined in argument order, without sorting or removing duplicates. No arguments give
  // an empty list.
  Events all;
  for (auto& arg : args) {
    auto events = get_event_list(std::move(arg));
    if (!events) return hl::err(std::move(events.error()));
    // While nothing has been gathered, the next list is taken over whole, which spares moving its
    // events one by one.
    if (all.empty()) {
      all = std::move(*events);
    } else {
      std::move(events->begin(), events->end(), std::back_inserter(all));
    }
  }
  return event_list_value(std::move(all));
}

QueryResult flood(Args args, const CallContext&) {
  if (auto e = check_count(args.size(), 1, 2)) return hl::err(std::move(*e));
  auto events = get_event_list(std::move(args[0]));
  if (!events) return hl::err(std::move(events.error()));
  // In seconds; used when the second argument is left out.
  double pulsetime = 5;
  if (args.size() == 2) {
    auto p = get_number(args[1]);
    if (!p) return hl::err(std::move(p.error()));
    pulsetime = *p;
  }
  auto refused = [&] {
    return invalid("flood pulsetime must be a non-negative number of seconds (at most ~292 years), got " +
                   models::display_f64(pulsetime));
  };
  // Written as a negated >= so that NaN is refused along with negative numbers; a test for < 0
  // would let NaN through.
  if (!(pulsetime >= 0)) return hl::err(refused());
  // Gives no value when the seconds do not fit a Duration, so a pulsetime that is too large ends
  // in the same message.
  auto duration = models::Duration::from_secs_f64(pulsetime);
  if (!duration) return hl::err(refused());
  return event_list_value(transform::flood(std::move(*events), *duration));
}

QueryResult merge_events_by_keys(Args args, const CallContext&) {
  if (auto e = check_count(args.size(), 2)) return hl::err(std::move(*e));
  auto events = get_event_list(std::move(args[0]));
  if (!events) return hl::err(std::move(events.error()));
  auto keys = get_string_list(std::move(args[1]));
  if (!keys) return hl::err(std::move(keys.error()));
  return event_list_value(transform::merge_events_by_keys(std::move(*events), *keys));
}

QueryResult merge_subwatcher_fields(Args args, const CallContext&) {
  // Does its own count check so that the message can name both accepted counts, which check_count
  // does not do.
  if (args.size() < 3 || args.size() > 4) {
    return hl::err(invalid(fmt::format("Expected 3 or 4 parameters in function, got {}", args.size())));
  }
  auto base = get_event_list(std::move(args[0]));
  if (!base) return hl::err(std::move(base.error()));
  auto sub = get_event_list(std::move(args[1]));
  if (!sub) return hl::err(std::move(sub.error()));
  auto fields = get_string_list(std::move(args[2]));
  if (!fields) return hl::err(std::move(fields.error()));
  // Applies when the fourth argument is left out. A given name is passed on unchecked here; the
  // transform decides whether it accepts it.
  std::string conflict = "base_wins";
  if (args.size() == 4) {
    auto c = get_string(args[3]);
    if (!c) return hl::err(std::move(c.error()));
    conflict = std::move(*c);
  }
  auto merged = transform::merge_subwatcher_fields(std::move(*base), std::move(*sub), *fields, conflict);
  // The transform reports failure as plain text, which becomes an invalid-parameter error here.
  if (!merged) return hl::err(invalid(std::move(merged.error())));
  return event_list_value(std::move(*merged));
}

QueryResult chunk_events_by_key(Args args, const CallContext&) {
  // One flag for the whole process: the warning is logged once however many queries call this, and
  // call_once keeps that true across threads. It comes before the checks, so a call with wrong
  // arguments also triggers it.
  static std::once_flag warned;
  std::call_once(warned, [] {
    hl::log::warn(kTarget,
                  "chunk_events_by_key is deprecated and will be removed. There is no drop-in replacement: "
                  "merge_events_by_keys merges all events with the same value (also across gaps).");
  });
  if (auto e = check_count(args.size(), 2)) return hl::err(std::move(*e));
  auto events = get_event_list(std::move(args[0]));
  if (!events) return hl::err(std::move(events.error()));
  auto key = get_string(args[1]);
  if (!key) return hl::err(std::move(key.error()));
  return event_list_value(transform::chunk_events_by_key(std::move(*events), *key));
}

namespace {
// Shared by exclude_keyvals and filter_keyvals, which therefore take the same arguments in the
// same order (events, key, values) and report the same errors; only the filter passed in differs.
template <class Filter>
QueryResult keyvals(Args args, Filter filter) {
  if (auto e = check_count(args.size(), 3)) return hl::err(std::move(*e));
  auto events = get_event_list(std::move(args[0]));
  if (!events) return hl::err(std::move(events.error()));
  auto key = get_string(args[1]);
  if (!key) return hl::err(std::move(key.error()));
  auto values = get_json_value_list(std::move(args[2]));
  if (!values) return hl::err(std::move(values.error()));
  return event_list_value(filter(std::move(*events), *key, *values));
}
}  // namespace

QueryResult exclude_keyvals(Args args, const CallContext&) {
  return keyvals(std::move(args), transform::exclude_keyvals);
}

QueryResult filter_keyvals(Args args, const CallContext&) {
  return keyvals(std::move(args), transform::filter_keyvals);
}

QueryResult filter_keyvals_regex(Args args, const CallContext& ctx) {
  if (auto e = check_count(args.size(), 3)) return hl::err(std::move(*e));
  auto events = get_event_list(std::move(args[0]));
  if (!events) return hl::err(std::move(events.error()));
  auto key = get_string(args[1]);
  if (!key) return hl::err(std::move(key.error()));
  auto pattern = get_string(args[2]);
  if (!pattern) return hl::err(std::move(pattern.error()));
  // Compiled once per call, ahead of the slices, so a bad pattern fails before any event is
  // filtered.
  auto regex = transform::Regex::compile(*pattern);
  if (!regex) {
    return hl::err(QueryError::regex_compile_error("Failed to compile regex string '" + *pattern +
                                                   "': " + regex.error().text()));
  }
  auto kept = apply_in_slices(std::move(*events), ctx, "filter_keyvals_regex", [&](Events part) {
    // The first star opens the result, the second reaches the regex it holds. Capturing by
    // reference works because all slices run before this function returns.
    return transform::filter_keyvals_regex(std::move(part), *key, **regex);
  });
  if (!kept) return hl::err(std::move(kept.error()));
  return event_list_value(std::move(*kept));
}

QueryResult filter_period_intersect(Args args, const CallContext&) {
  return with_two_event_lists(std::move(args), [](Events events, Events filter) {
    return transform::filter_period_intersect(std::move(events), std::move(filter));
  });
}

QueryResult split_url_events(Args args, const CallContext& ctx) {
  if (auto e = check_count(args.size(), 1)) return hl::err(std::move(*e));
  auto events = get_event_list(std::move(args[0]));
  if (!events) return hl::err(std::move(events.error()));
  auto split = apply_in_slices(std::move(*events), ctx, "split_url_events", [](Events part) {
    // Rewrites each event in place, independently of its neighbours, which is what slicing
    // requires.
    for (auto& e : part) transform::split_url_events(e);
    return part;
  });
  if (!split) return hl::err(std::move(split.error()));
  return event_list_value(std::move(*split));
}

namespace {
// categorize and tag: events, then a rule list read by `read_rules`, given to `apply`.
template <class ReadRules, class Apply>
QueryResult classify(Args args, ReadRules read_rules, Apply apply) {
  if (auto e = check_count(args.size(), 2)) return hl::err(std::move(*e));
  auto events = get_event_list(std::move(args[0]));
  if (!events) return hl::err(std::move(events.error()));
  // Read after the events, so a bad event list is reported ahead of a bad rule list. The rules
  // stay owned here and outlive the call to apply, which takes them by reference.
  auto rules = read_rules(std::move(args[1]));
  if (!rules) return hl::err(std::move(rules.error()));
  return apply(std::move(*events), *rules);
}
}  // namespace

// One call over the whole list, so that equal data is classified once; it tests the time
// budget itself between the texts it classifies.
QueryResult categorize(Args args, const CallContext& ctx) {
  return classify(std::move(args), get_category_rules,
                  [&](Events events, const std::vector<transform::CategoryClass>& classes) -> QueryResult {
                    // Shared work is optional; without it the transform is given a null memo.
                    transform::CategorizeMemo* memo = ctx.shared ? &ctx.shared->categorize : nullptr;
                    std::function<bool()> stop;
                    // Left empty when there is no deadline, so the transform gets no stop test at
                    // all.
                    if (ctx.deadline) stop = [&] { return deadline_passed(ctx.deadline); };
                    auto done = transform::categorize(std::move(events), classes, memo, stop);
                    // Every failed result is reported as the time budget running out, so this must
                    // change if the transform gains another way to fail.
                    if (!done) return hl::err(time_budget_exceeded("the end of categorize"));
                    return event_list_value(std::move(*done));
                  });
}

QueryResult tag(Args args, const CallContext& ctx) {
  return classify(std::move(args), get_tag_rules,
                  [&](Events events, const std::vector<transform::TagRule>& rules) -> QueryResult {
                    // Can be cut into slices because the rules are applied to each event alone.
                    // Both ctx and rules are captured by reference and used only during this call.
                    auto done = apply_in_slices(std::move(events), ctx, "tag",
                                                [&](Events part) { return transform::tag(std::move(part), rules); });
                    if (!done) return hl::err(std::move(done.error()));
                    return event_list_value(std::move(*done));
                  });
}

QueryResult period_union(Args args, const CallContext&) {
  return with_two_event_lists(std::move(args),
                              [](Events a, Events b) { return transform::period_union(a, b); });
}

QueryResult union_no_overlap(Args args, const CallContext&) {
  // The lambda owns both lists, so it can give them up to the transform. The order of the query's
  // arguments is kept.
  return with_two_event_lists(std::move(args), [](Events a, Events b) {
    return transform::union_no_overlap(std::move(a), std::move(b));
  });
}

}  // namespace hl::query::functions::qfunctions
