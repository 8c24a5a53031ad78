// The query handler and the JSON form of query values. Log target "hl_server::endpoints::query".
#include "endpoints/query.h"
#include "endpoints/query_pool.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "hl/query/interpret.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/models/query.h"
#include "hl/query/query.h"
#include "hl/server/endpoints/server.h"
#include "hl/models/text.h"

namespace hl::server::endpoints {
namespace {

using query::DataType;
using Clock = std::chrono::steady_clock;

// Answers a query request with a JSON array holding one result per time period. The handler moves
// the work to a query thread, which reads the body, joins the program lines and runs the program
// for the periods side by side, taking old enough periods from the query cache. A second pass then
// goes through the periods in order, repeats runs that need it, stores fresh results and stops at
// the first failure. Each run turns its value into JSON text at once, so the cache and the final
// answer deal in finished text.
constexpr std::string_view kTarget = "hl_server::endpoints::query";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

hl::Result<void, DataTypeWriteError> write_string(const std::string& s, std::string& out) {
  if (!models::valid_utf8(s)) return hl::err(DataTypeWriteError{false, "string is not valid UTF-8"});
  models::append_json_string(out, s);
  return {};
}

// The deadline `budget` after `start`; none without a budget or when the sum does not fit.
std::optional<query::Deadline> deadline_after(Clock::time_point start, const std::optional<models::Duration>& budget) {
  if (!budget) return std::nullopt;
  auto nanos = budget->total_nanos();
  // A negative budget also means no deadline. Otherwise the budget is added to the steady clock
  // reading: a start at 100 s with a budget of 30 s gives 130 s.
  if (!nanos || *nanos < 0) return std::nullopt;
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  int64_t sum;
  if (__builtin_add_overflow(now, *nanos, &sum)) return std::nullopt;
  return query::Deadline(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(sum)));
}

// `where` completes the sentence: for the second of three periods the message reads "query stopped
// before timeperiod 2 of 3: time budget exceeded".
Outcome budget_exceeded(const RequestContext& ctx, std::string where) {
  return answer_error(HttpErrorJson{503, fmt::format("query stopped before {}: time budget exceeded", where)}, ctx);
}

Outcome period_failed(const RequestContext& ctx, const PeriodFailure& f) {
  // An internal failure answers with a bare 500; its text is not passed on to the client.
  if (f.internal) return Outcome::failure(500);
  return answer_error(f.error, ctx);
}

Outcome run_query_request(RequestContext& ctx);

// The programs run on the query threads; this thread waits for them.
Outcome query_handler(RequestContext& ctx) {
  std::optional<Outcome> outcome;
  // The lambda borrows ctx and outcome from this stack frame, so the call must not return before
  // the lambda has finished; the dereference below depends on that too.
  run_on_query_thread([&] { outcome.emplace(run_query_request(ctx)); });
  return std::move(*outcome);
}

Outcome run_query_request(RequestContext& ctx) {
  std::optional<bool> cache_param;
  if (auto c = ctx.query("cache")) cache_param = parse_bool_form(*c);
  auto body = read_json_body(ctx, "ApiJson < Query >", kTarget, [](std::string_view t) { return models::Query::deserialize(t); });
  if (!body) return std::move(body.error());
  const models::Query& q = *body;

  // A cache parameter can only turn the cache off for a request; it cannot turn it on against the
  // server setting.
  const bool use_cache = cache_param.value_or(true) && ctx.state.query_cache_enabled;
  std::string program;
  for (size_t i = 0; i < q.query.size(); ++i) {
    if (i) program.push_back('\n');
    program += q.query[i];
  }
  // One deadline covers all periods together, and it starts counting after the body has been read.
  const auto deadline = deadline_after(Clock::now(), ctx.state.query_time_budget);
  auto limits = query::Limits::of_memory(ctx.state.query_memory_bytes);
  limits.shared = ctx.state.query_memory_budget.get();
  QueryCache& cache = *ctx.state.query_cache;
  query::SharedWork shared;

  const size_t n = q.timeperiods.size();
  // One run per period: the result, or why there is none.
  struct PeriodRun {
    // NotRun marks a period skipped because an earlier one had already failed for good; `failure`
    // has meaning only in state Failed.
    enum class State { NotRun, Done, Failed, OutOfTime } state = State::NotRun;
    SharedText text;
    PeriodFailure failure;
    std::optional<QueryCacheKey> key;  // a fresh result to store once the periods before it ran well
    // The cache generation as it stood before the query ran, not when the result is stored, so the
    // result is tied to the time its data was read.
    uint64_t generation = 0;
  };
  // Sized up front and not resized while the periods run: each call of run_period writes only its
  // own element, so no lock is needed.
  std::vector<PeriodRun> runs(n);
  // The first period that failed for good: the answer is its error whatever the later ones do.
  std::atomic<size_t> first_failed{n};
  auto run_period = [&](size_t i) {
    PeriodRun& run = runs[i];
    run = PeriodRun{};
    // Periods before the failed one still run, because one of them may fail too and then becomes
    // the answer.
    if (i > first_failed.load(std::memory_order_relaxed)) return;
    auto fail_for_good = [&] {
      size_t seen = first_failed.load(std::memory_order_relaxed);
      // Keeps the lowest failed index. A lost exchange reloads `seen`, and the loop ends once an
      // earlier index is there: failures of periods 3, 1 and 2 in that order leave 1.
      while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    };
    if (query::deadline_passed(deadline)) {
      run.state = PeriodRun::State::OutOfTime;
      fail_for_good();
      return;
    }
    const TimeInterval& period = q.timeperiods[i];
    auto cutoff = models::DateTime::now().checked_sub(cache.min_age());
    // Only periods that ended at least min_age ago use the cache. With a min_age of one hour, a
    // period that ended 30 minutes ago is run every time and not stored.
    const bool cacheable = use_cache && cutoff && period.end <= *cutoff;
    if (cacheable) {
      QueryCacheKey key = query_cache_key(program, period);
      if (auto hit = cache.get(key)) {
        run.state = PeriodRun::State::Done;
        run.text = std::move(hit);
        return;
      }
      // Set only on a miss, so a result that came from the cache is not stored again.
      run.key = key;
      run.generation = cache.generation();
    }
    auto r = run_query_period(program, period, ctx.state.datastore, deadline, limits, &shared);
    if (!r) {
      run.state = PeriodRun::State::Failed;
      run.failure = std::move(r.error());
      // Siblings may have used up the shared memory, so this failure is not final yet: later
      // periods go on, and the pass below tries this one again.
      if (!run.failure.shared_budget) fail_for_good();
      return;
    }
    run.state = PeriodRun::State::Done;
    run.text = std::move(*r);
  };
  // The periods run side by side on free query threads; the answer, and what the cache keeps,
  // is what running them one after another gives: the results in order, or the first
  // period's failure with nothing after it stored. A period that met the server-wide memory
  // bound beside its siblings runs again here alone, as do those skipped after it.
  run_side_by_side(n, run_period);
  for (size_t i = 0; i < n; ++i) {
    if (runs[i].state == PeriodRun::State::NotRun ||
        (runs[i].state == PeriodRun::State::Failed && runs[i].failure.shared_budget)) {
      // run_period returns at once when a lower index is recorded, so the record is cleared before
      // the repeat. If the repeat meets the shared bound again, that failure is final and is
      // returned below.
      first_failed.store(n, std::memory_order_relaxed);
      run_period(i);
    }
    const PeriodRun& run = runs[i];
    if (run.state == PeriodRun::State::OutOfTime)
      return budget_exceeded(ctx, fmt::format("timeperiod {} of {}", i + 1, n));
    if (run.state == PeriodRun::State::Failed) return period_failed(ctx, run.failure);
    if (run.key) cache.insert(*run.key, q.timeperiods[i], run.text, run.generation);
  }
  // Results worth caching are already stored by now, so they are kept even when this request ends
  // in a 503.
  if (query::deadline_passed(deadline)) return budget_exceeded(ctx, "building the response");

  // Two brackets and n - 1 commas: texts of 2, 5 and 3 bytes need 2 + 2 + 10 = 14. The test on n
  // keeps the unsigned subtraction from wrapping when there are no periods.
  size_t total = 2 + (n ? n - 1 : 0);
  for (const auto& r : runs) total += r.text->size();
  std::string out;
  out.reserve(total);
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out += *runs[i].text;
  }
  out.push_back(']');
  return answer_json(std::move(out));
}

}  // namespace

// Appends to `out` and calls itself for nested values. A failure deep inside ends the whole write
// and leaves the part written so far in `out`, so the caller must discard it.
hl::Result<void, DataTypeWriteError> json_write_datatype(const DataType& v, std::string& out) {
  switch (v.kind()) {
    // The empty value is written as an empty list, not as null.
    case DataType::Kind::None: out += "[]"; return {};
    case DataType::Kind::Bool: out += *v.as_bool() ? "true" : "false"; return {};
    case DataType::Kind::Number: models::append_json_f64(out, *v.as_number()); return {};
    case DataType::Kind::String: return write_string(*v.as_string(), out);
    case DataType::Kind::Event: v.as_event()->append_json(out); return {};
    case DataType::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const DataType& item : *v.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto w = json_write_datatype(item, out); !w) return w;
      }
      out.push_back(']');
      return {};
    }
    case DataType::Kind::Dict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : *v.as_dict()) {  // std::map: keys in byte order
        if (!first) out.push_back(',');
        first = false;
        if (auto w = write_string(key, out); !w) return w;
        out.push_back(':');
        if (auto w = json_write_datatype(item, out); !w) return w;
      }
      out.push_back('}');
      return {};
    }
    case DataType::Kind::Function: return hl::err(DataTypeWriteError{true, "a function value cannot be written"});
  }
  return hl::err(DataTypeWriteError{false, "unknown value kind"});
}

hl::Result<SharedText, PeriodFailure> run_query_period(std::string_view program, const TimeInterval& period,
                                                       const datastore::Datastore& datastore,
                                                       std::optional<query::Deadline> deadline,
                                                       const query::Limits& limits, query::SharedWork* shared) {
  const auto t0 = Clock::now();
  auto value = query::query(program, period, datastore, deadline, limits, shared);
  if (!value) {
    std::string text = value.error().fmt();
    hl::log::warn(kTarget, "Query failed after {:.1f}s for timeperiod {}: {}", seconds_since(t0), period.fmt(), text);
    int status = 400;
    if (value.error().kind() == query::QueryError::Kind::BucketQueryError) status = 500;
    if (value.error().kind() == query::QueryError::Kind::TimeBudgetExceeded) status = 503;
    // The error kind alone does not tell the shared bound from other type errors, so the message
    // is compared with the text for that bound. The two must stay identical, or run_query_request
    // will not repeat the period.
    const bool shared_budget = limits.shared && value.error().kind() == query::QueryError::Kind::InvalidType &&
                               value.error().text() == query::shared_limit_text(*limits.shared);
    return hl::err(PeriodFailure{{status, std::move(text)}, false, shared_budget});
  }
  std::string out;
  out.reserve(128);
  if (auto w = json_write_datatype(*value, out); !w) {
    if (w.error().unevaluated_function) {
      hl::log::error(kTarget, "Query function was unevaluated and was attempted to be serialized, panic!");
      // The `true` marks the failure as internal, which period_failed turns into a bare 500; the
      // other write errors below keep their text.
      return hl::err(PeriodFailure{{500, w.error().text}, true});
    }
    hl::log::warn(kTarget, "Failed to serialize query result: {}", w.error().text);
    return hl::err(PeriodFailure{{500, w.error().text}, false});
  }
  // The time includes writing the JSON, not just running the program.
  const double secs = seconds_since(t0);
  if (secs >= 1.0)
    hl::log::info(kTarget, "Slow query ({:.1f}s, {} bytes result) for timeperiod {}", secs, out.size(), period.fmt());
  else
    hl::log::debug(kTarget, "Query took {:.3f}s for timeperiod {}", secs, period.fmt());
  return std::make_shared<const std::string>(std::move(out));
}

void mount_query_routes(Router& r) {
  r.add({"query", "POST", "/api/0/query", "/?<cache>", std::string("application/json"), std::nullopt, query_handler});
}

}  // namespace hl::server::endpoints
