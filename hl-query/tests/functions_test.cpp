/*
 * Runs short query programs against a fake datastore and compares the printed outcome, a value or
 * an error, with the expected text. The fixture fills three buckets for each test, and the
 * table-driven programs start with e bound to the same three window events, so expected sums can
 * be worked out from those durations. Rule and priority readers are called directly, on values
 * that a query expression produced. Log sinks are process-wide, so a test that adds one removes it
 * before reading what it caught, and the once-only warning is tested in a child process.
 */
#include "hl/query/functions.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>

#include "hl/models/log.h"
#include "query_fixture.h"

namespace hl::query {
namespace {

using testing::event_at;
using testing::FakeDatastore;
using testing::run;
using testing::run_text;

// Builds the text that fmt() gives for a parameter error. Nothing is escaped here, so the text
// must hold no double quote, backslash or control character, which fmt() would print escaped.
std::string params(const std::string& text) { return "InvalidFunctionParameters(\"" + text + "\")"; }
// For example, count(2, 1) gives InvalidFunctionParameters("Expected 2 parameters in function, got
// 1").
std::string count(int required, int given) {
  return params("Expected " + std::to_string(required) + " parameters in function, got " + std::to_string(given));
}

class Builtins : public ::testing::Test {
 protected:
  Builtins() {
    // Added ahead of window_laptop, so the sorted bucket names and the choice of the smallest
    // matching id cannot come from the order of insertion.
    store.add_bucket("window_laptop2", "laptop");
    // The events are out of time order, last 1.5 + 2.25 + 1.5 = 5.25 s in all, and hold v as the
    // float 1.0, the integer 1 and the string a. The two equal durations let a test see whether
    // sorting is stable.
    store.add_bucket("window_laptop", "laptop",
                     {event_at(10, 1.5, {{"app", "Code"}, {"v", 1.0}}), event_at(0, 2.25, {{"app", "Term"}, {"v", 1}}),
                      event_at(5, 1.5, {{"app", "Code"}, {"v", "a"}})});
    store.add_bucket("afk_desktop", "desktop", {event_at(0, 4, {{"status", "not-afk"}})});
  }
  // Runs `body` after binding e to the three window events.
  std::string with_events(const std::string& body) {
    // The binding runs first, so a TIMEINTERVAL set in the body only affects reads that the body
    // makes itself; e comes from the default period.
    return run_text("e = query_bucket(\"window_laptop\"); " + body, store);
  }
  FakeDatastore store;
};

// The programs have no return statement: the failing call ends the run with its error. If a check
// let the call pass, the outcome would be EmptyQuery and the row would fail.
TEST_F(Builtins, ArgumentErrors) {
  struct Case {
    std::string program;
    std::string expected;
  };
  const std::string events_list = "List of Events, list contains ";
  // Here n is the number as the message prints it. The limit matches 64-bit nanoseconds: 2^63 ns
  // is about 9.22e9 s, or 292 years, so 1000000000000 s is too long.
  auto pulse = [](const std::string& n) {
    return params("flood pulsetime must be a non-negative number of seconds (at most ~292 years), got " + n);
  };
  // Rows make special numbers by arithmetic: 0 % 0 gives NaN, and a long product of 1e12 factors
  // passes the largest double, about 1.8e308, and becomes inf. The count error of flood() names 2
  // parameters although flood(e) alone is accepted.
  const std::vector<Case> cases = {
      {"query_bucket();", count(1, 0)},
      {"query_bucket(\"a\", \"b\");", count(1, 2)},
      {"query_bucket(1);", params("Expected function parameter of type String, list contains Number(1)")},
      {"query_bucket_names(1);", count(0, 1)},
      {"find_bucket();", count(2, 0)},
      {"find_bucket(\"a\", \"b\", \"c\");", count(2, 3)},
      {"find_bucket(\"a\", 1);", params("Expected function parameter of type String, list contains Number(1)")},
      {"limit_events(e);", count(2, 1)},
      {"limit_events(e, \"x\");", params("Expected function parameter of type Number, got String(x)")},
      {"limit_events(1, 1);", params("Expected function parameter of type List, got Number(1)")},
      {"contains([1]);", count(2, 1)},
      {"contains({\"a\": 1}, 1);", params("function contains got second argument Number(1), expected type String")},
      {"contains(\"s\", 1);", params("function contains got first argument String(s), expected type List or Dict")},
      {"concat(e, 1);", params("Expected function parameter of type List, got Number(1)")},
      {"concat(e, [1]);", params("Expected function parameter of type " + events_list + "Number(1)")},
      {"sum_durations();", count(1, 0)},
      {"sum_durations(\"x\");", params("Expected function parameter of type List, got String(x)")},
      {"sum_durations([1]);", params("Expected function parameter of type " + events_list + "Number(1)")},
      {"sort_by_duration(e, e);", count(1, 2)},
      {"sort_by_timestamp([true]);", params("Expected function parameter of type " + events_list + "Bool(true)")},
      {"flood();", count(2, 0)},
      {"flood(e, 1, 2);", count(2, 3)},
      {"flood(e, \"5\");", params("Expected function parameter of type Number, got String(5)")},
      {"flood(e, -1);", pulse("-1")},
      {"flood(e, 0 % 0);", pulse("NaN")},
      {"flood(e, 1000000000000);", pulse("1000000000000")},
      {"flood(e, 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * "
       "1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * "
       "1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * "
       "1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * "
       "1000000000000 * 1000000000000 * 1000000000000);",
       params("flood pulsetime must be a non-negative number of seconds (at most ~292 years), got inf")},
      {"merge_events_by_keys(e);", count(2, 1)},
      {"merge_events_by_keys(e, [1]);", params("Expected function parameter of type String, list contains Number(1)")},
      {"merge_subwatcher_fields(e, e);", params("Expected 3 or 4 parameters in function, got 2")},
      {"merge_subwatcher_fields(e, e, [], \"x\", 1);", params("Expected 3 or 4 parameters in function, got 5")},
      {"merge_subwatcher_fields(e, e, [\"app\"], \"other\");",
       params("conflict must be 'base_wins' or 'sub_wins', got other")},
      {"merge_subwatcher_fields(e, e, [\"app\"], 1);",
       params("Expected function parameter of type String, list contains Number(1)")},
      {"chunk_events_by_key(e, 1);", params("Expected function parameter of type String, list contains Number(1)")},
      {"exclude_keyvals(e, \"app\");", count(3, 2)},
      {"filter_keyvals(e, \"app\", [{}]);",
       params("Query2 support for parsing values is limited, does not support parsing Dict({})")},
      {"filter_keyvals(e, \"app\", \"Code\");", params("Expected function parameter of type List, got String(Code)")},
      {"filter_keyvals_regex(e, \"app\");", count(3, 2)},
      {"filter_keyvals_regex(e, 1, \"a\");",
       params("Expected function parameter of type String, list contains Number(1)")},
      {"filter_period_intersect(e, 1);", params("Expected function parameter of type List, got Number(1)")},
      {"split_url_events();", count(1, 0)},
      {"categorize(e);", count(2, 1)},
      {"categorize(e, [[[\"Work\"]]]);",
       params("Expected function parameter of type list of (category, rule) tuples, list contains "
              "[List([String(Work)])]")},
      {"tag(e, [[\"t\"]]);",
       params("Expected function parameter of type list of (tag, rule) tuples, list contains [String(t)]")},
      {"period_union(e);", count(2, 1)},
      {"union_no_overlap(e, \"x\");", params("Expected function parameter of type List, got String(x)")},
  };
  for (const auto& c : cases) EXPECT_EQ(with_events(c.program), c.expected) << c.program;
}

TEST_F(Builtins, Results) {
  struct Case {
    std::string program;
    std::string expected;
  };
  // Sums tell which events survived. limit_events(e, 2.9) keeps two, 1.5 + 2.25 = 3.75; a negative
  // or NaN limit keeps none and a huge one keeps all. Filtering v by [1, "a"] keeps the events
  // with 1.0 and a, 1.5 + 1.5 = 3, and excluding [1] leaves 2.25 + 1.5 = 3.75. The prefix a
  // matches afk_desktop, but its hostname is desktop, so the search with laptop fails. contains(e,
  // e) is false because the list holds events, not itself.
  const std::vector<Case> cases = {
      {"return query_bucket_names();", "List([String(afk_desktop), String(window_laptop), String(window_laptop2)])"},
      {"return find_bucket(\"window_laptop\");", "String(window_laptop)"},
      // Several prefix matches: always the smallest id.
      {"return find_bucket(\"window\");", "String(window_laptop)"},
      {"return find_bucket(\"window_laptop2\", \"laptop\");", "String(window_laptop2)"},
      {"return find_bucket(\"a\", \"laptop\");",
       "BucketNotFound(\"Failed to find bucket matching filter 'a' and hostname 'laptop'\")"},
      {"return find_bucket(\"nope\");", "BucketNotFound(\"Failed to find bucket matching filter 'nope'\")"},
      {"return query_bucket(\"nope\");", "BucketNotFound(\"Failed to find bucket 'nope'\")"},
      {"return sum_durations(e);", "Number(5.25)"},
      {"return sum_durations([]);", "Number(0)"},
      {"return [sum_durations(limit_events(e, 0)), sum_durations(limit_events(e, -3)), "
       "sum_durations(limit_events(e, 2.9)), sum_durations(limit_events(e, 100)), "
       "sum_durations(limit_events(e, 0 % 0)), sum_durations(limit_events(e, 1000000000000000000000))];",
       "List([Number(0), Number(0), Number(3.75), Number(5.25), Number(0), Number(5.25)])"},
      {"return contains({\"a\": 1}, \"a\");", "Bool(true)"},
      {"return contains(e, e);", "Bool(false)"},
      {"return concat();", "List([])"},
      {"return sum_durations(concat(e, [], e));", "Number(10.5)"},
      {"print(); print(1, e); return 1;", "Number(1)"},
      {"return split_url_events([]);", "List([])"},
      {"return period_union([], []);", "List([])"},
      {"return sum_durations(merge_events_by_keys(e, [\"app\"]));", "Number(5.25)"},
      {"return merge_events_by_keys(e, []);", "List([])"},
      {"return sum_durations(merge_subwatcher_fields(e, e, [\"app\"], \"sub_wins\"));", "Number(5.25)"},
      // JSON equality tells float 1.0 from integer 1: the value 1 keeps only the float.
      {"return sum_durations(filter_keyvals(e, \"v\", [1, \"a\"]));", "Number(3)"},
      {"return sum_durations(exclude_keyvals(e, \"v\", [1]));", "Number(3.75)"},
      {"return sum_durations(filter_keyvals_regex(e, \"app\", \"^C\"));", "Number(3)"},
      {"TIMEINTERVAL = 5; return query_bucket(\"window_laptop\");",
       "TimeIntervalError(\"TIMEINTERVAL is not of type string!\")"},
      {"TIMEINTERVAL = \"yesterday\"; return query_bucket(\"window_laptop\");",
       "TimeIntervalError(\"Failed to parse TIMEINTERVAL: yesterday\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_events(c.program), c.expected) << c.program;
  EXPECT_EQ(run_text("return sum_durations(query_bucket(\"window_laptop\"));", store), "Number(5.25)");
}

TEST_F(Builtins, EventOrderAndTransforms) {
  auto r = run("e = query_bucket(\"window_laptop\"); return [sort_by_timestamp(e), sort_by_duration(e), flood(e)];",
               store);
  ASSERT_TRUE(r) << r.error().fmt();
  const auto& lists = *r->as_list();
  auto starts = [](const DataType& v) {
    std::vector<int64_t> out;
    // 946684800 is 2000-01-01T00:00:00Z in Unix seconds, the moment event_at counts from, so the
    // starts come out as the small offsets given in the fixture.
    for (const auto& e : *v.as_list()) out.push_back(e.as_event()->timestamp.unix_secs() - 946684800);
    return out;
  };
  EXPECT_EQ(starts(lists[0]), (std::vector<int64_t>{0, 5, 10}));
  // Equal durations keep their order: the event at 10 s came before the one at 5 s.
  EXPECT_EQ(starts(lists[1]), (std::vector<int64_t>{0, 10, 5}));
  // With the default pulse time of 5 s every gap closes.
  double total = 0;
  // The events cover 0 to 2.25, 5 to 6.5 and 10 to 11.5 s. The gaps of 2.75 and 3.5 s are both
  // shorter than the pulse time, so the flooded events add up to the whole 11.5 s.
  for (const auto& e : *lists[2].as_list()) total += *e.as_event()->duration.secs_f64();
  EXPECT_DOUBLE_EQ(total, 11.5);
}

TEST_F(Builtins, FloodPulseTimeRoundsHalfAwayFromZero) {
  // Two events 3 ns apart: a pulse time of 2.5 ns becomes 3 ns and closes the gap; 2 ns does not.
  models::Event a = event_at(0, 1, {{"k", 1}});
  models::Event b = a;
  // The first event ends 1 s after its start, so this one begins 3 ns after that end.
  b.timestamp = *a.timestamp.checked_add(models::Duration::from_nanos(1'000'000'003));
  b.data = models::Json{{"k", 2}};
  store.add_bucket("gap", "h", {a, b});
  // Closing the gap adds its 3 ns to the two seconds of events. Rounding 2.5 to the even 2 instead
  // would leave the gap open and print Number(2).
  EXPECT_EQ(run_text("return sum_durations(flood(query_bucket(\"gap\"), 0.0000000025));", store), "Number(2.000000003)");
  EXPECT_EQ(run_text("return sum_durations(flood(query_bucket(\"gap\"), 0.000000002));", store), "Number(2)");
  EXPECT_EQ(run_text("return sum_durations(flood(query_bucket(\"gap\"), 0));", store), "Number(2)");
}

TEST_F(Builtins, SumDurationsOverflow) {
  models::Event big = event_at(0, 0);
  // The largest number of seconds whose milliseconds still fit in 64 signed bits:
  // 9223372036854775807 / 1000 = 9223372036854775. One such event can be summed, two cannot.
  big.duration = models::Duration::from_parts(std::numeric_limits<int64_t>::max() / 1000, 0);
  store.add_bucket("big", "h", {big, big});
  // Above 2^53 doubles lie at least 2 apart, so the odd 9223372036854775 has no exact Number; the
  // expected result is the even neighbour below it.
  EXPECT_EQ(run_text("return sum_durations(limit_events(query_bucket(\"big\"), 1));", store),
            "Number(9223372036854774)");
  EXPECT_EQ(run_text("return sum_durations(query_bucket(\"big\"));", store), params("sum_durations overflowed"));
}

TEST_F(Builtins, DatastoreFailures) {
  store.failure = datastore::DatastoreError::internal("boom");
  // The datastore error's own quotes are escaped because its text sits inside the quoted message
  // of the query error.
  EXPECT_EQ(run_text("return query_bucket(\"window_laptop\");", store),
            "BucketQueryError(\"Failed to query bucket: InternalError(\\\"boom\\\")\")");
  EXPECT_EQ(run_text("return query_bucket_names();", store),
            "BucketQueryError(\"Failed to query bucket names: InternalError(\\\"boom\\\")\")");
  // find_bucket has to look through the bucket names, so it reports the failure of that read.
  EXPECT_EQ(run_text("return find_bucket(\"w\");", store),
            "BucketQueryError(\"Failed to query bucket names: InternalError(\\\"boom\\\")\")");
}

TEST_F(Builtins, QueryBucketReadsThePeriodOfTimeinterval) {
  // The outcomes are dropped, as only the recorded calls matter. This first run leaves
  // TIMEINTERVAL at its default.
  run_text("return query_bucket(\"window_laptop\");", store);
  run_text("TIMEINTERVAL = \"2001-01-01T00:00:00Z/2001-01-03T00:00:00+01:00\"; return query_bucket(\"window_laptop\");",
           store);
  ASSERT_EQ(store.calls.size(), 2u);
  EXPECT_EQ(models::format_datetime(*store.calls[0].start), "2000-01-01T00:00:00Z");
  EXPECT_EQ(models::format_datetime(*store.calls[0].end), "2000-01-02T00:00:00Z");
  EXPECT_EQ(models::format_datetime(*store.calls[1].start), "2001-01-01T00:00:00Z");
  // Midnight at +01:00 is 23:00 UTC on the day before.
  EXPECT_EQ(models::format_datetime(*store.calls[1].end), "2001-01-02T23:00:00Z");
}

// Collects log lines as "target: message". Writing takes the lock because records may come from
// whichever thread logs; the tests read the lines without it, after the sink is removed.
class CaptureSink : public hl::log::Sink {
 public:
  void write(const hl::log::Record& r) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(r.target) + ": " + std::string(r.message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(Builtins, PrintLogsEachArgument) {
  auto sink = std::make_shared<CaptureSink>();
  hl::log::add_sink(sink);
  hl::log::set_max_level(hl::log::Level::Info);
  // print() without arguments logs nothing, so two lines are expected, one for each argument of
  // the second call.
  with_events("print(); print(1, \"two\");");
  hl::log::remove_sink(sink);
  const std::string target = "hl_query::functions::qfunctions: ";
  EXPECT_EQ(sink->lines, (std::vector<std::string>{target + "Number(1)", target + "String(two)"}));
}

// The warning is once per process, so it is checked in a process of its own.
TEST(BuiltinsDeathTest, ChunkDeprecationWarnsOncePerProcess) {
  // In threadsafe style the child runs the test binary afresh instead of carrying on from a plain
  // fork, so the once-only state is unset there even if an earlier test in this process has called
  // chunk_events_by_key.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's memory is lost to the parent, so the comparison is made in the child and its
  // result travels as the exit code: 0 for exactly the one expected warning, 1 otherwise.
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<CaptureSink>();
        hl::log::add_sink(sink);
        hl::log::set_max_level(hl::log::Level::Warn);
        FakeDatastore store;
        run("chunk_events_by_key([]);", store);
        run("return chunk_events_by_key([], \"app\");", store);
        hl::log::remove_sink(sink);
        // Logged by the first call, although that call failed its checks.
        const bool once = sink->lines == std::vector<std::string>{
                                             "hl_query::functions::qfunctions: chunk_events_by_key is deprecated "
                                             "and will be removed. There is no drop-in replacement: "
                                             "merge_events_by_keys merges all events with the same value (also "
                                             "across gaps)."};
        std::exit(once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(run_text("return chunk_events_by_key([], \"app\");", FakeDatastore()), "List([])");
}

TEST_F(Builtins, CategorizeAndTag) {
  // Code matches the first rule only through ignore_case. The second rule looks at app alone, and
  // the none rule must assign nothing.
  const std::string rules =
      "[[[\"Work\", \"Editing\"], {\"type\": \"regex\", \"regex\": \"code\", \"ignore_case\": true}],"
      " [[\"Work\"], {\"type\": \"regex\", \"regex\": \"Term\", \"select_keys\": [\"app\"]}],"
      " [[\"Never\"], {\"type\": \"none\"}]]";
  // Sorting puts the Term event at index 0 and the Code events at 1 and 2. The last tag tuple
  // carries a third item that must be ignored.
  auto r = run("e = sort_by_timestamp(query_bucket(\"window_laptop\")); return [categorize(e, " + rules +
                   "), tag(e, [[\"t1\", {\"type\": \"regex\", \"regex\": \"o\"}], [\"t0\", {\"type\": \"regex\", "
                   "\"regex\": \"e\"}], [\"x\", {\"type\": \"none\"}, \"ignored\"]])];",
               store);
  ASSERT_TRUE(r) << r.error().fmt();
  const auto& categorized = *(*r->as_list())[0].as_list();
  EXPECT_EQ(categorized[0].as_event()->data["$category"], models::Json({"Work"}));
  EXPECT_EQ(categorized[1].as_event()->data["$category"], models::Json({"Work", "Editing"}));
  const auto& tagged = *(*r->as_list())[1].as_list();
  EXPECT_EQ(tagged[0].as_event()->data["$tags"], models::Json({"t0"}));
  // Code contains both o and e, Term only e. The rule for t1 comes first in the program, yet t0 is
  // listed first: the tags come out sorted by name, not in rule order.
  EXPECT_EQ(tagged[1].as_event()->data["$tags"], models::Json({"t0", "t1"}));
}

// Rule dictionaries as the query gives them, read by the rule readers.
TEST_F(Builtins, RuleReaders) {
  // Evaluates one expression as a query, so the readers get values as the interpreter builds them.
  // A failed run is reported and yields None, which keeps the caller from dereferencing an error.
  auto value = [&](const std::string& expr) {
    auto r = run("return " + expr + ";", store);
    EXPECT_TRUE(r) << expr;
    return r ? *r : DataType();
  };
  auto rule = [&](const std::string& expr) {
    auto r = functions::parse_rule(value(expr));
    if (r) return std::string(r->is_none() ? "none" : "regex");
    return r.error().fmt();
  };
  // A none rule is accepted whatever its other fields hold, here a regex that is a number.
  EXPECT_EQ(rule("{\"type\": \"none\", \"regex\": 5}"), "none");
  EXPECT_EQ(rule("{\"type\": \"regex\", \"regex\": \"a\"}"), "regex");
  EXPECT_EQ(rule("[1]"), params("Expected rule dict, got List([Number(1)])"));
  EXPECT_EQ(rule("{}"), params("rule does not have a type"));
  EXPECT_EQ(rule("{\"type\": 1}"), params("rule type is not a string"));
  EXPECT_EQ(rule("{\"type\": \"Regex\"}"), params("Unknown rule type 'Regex'"));
  EXPECT_EQ(rule("{\"type\": \"regex\"}"), params("regex rule is missing the 'regex' field"));
  EXPECT_EQ(rule("{\"type\": \"regex\", \"regex\": 1}"), params("the regex field of the regex rule is not a string"));
  EXPECT_EQ(rule("{\"type\": \"regex\", \"regex\": \"a\", \"ignore_case\": 1}"),
            params("the ignore_case field of the regex rule is not a bool"));
  EXPECT_EQ(rule("{\"type\": \"regex\", \"regex\": \"a\", \"select_keys\": \"app\"}"),
            params("the select_keys field of the regex rule is not a list"));
  EXPECT_EQ(rule("{\"type\": \"regex\", \"regex\": \"a\", \"select_keys\": [\"app\", 1]}"),
            params("the select_keys field of the regex rule must contain only strings"));
  // An empty key list is refused as a compile error, not as a parameter error like the other bad
  // fields.
  EXPECT_EQ(rule("{\"type\": \"regex\", \"regex\": \"a\", \"select_keys\": []}"),
            "RegexCompileError(\"Failed to compile regex string 'a': Parsing error at position 0: select_keys must "
            "not be empty\")");
  // Only the start is compared, because the rest is the regex engine's own wording.
  EXPECT_TRUE(rule("{\"type\": \"regex\", \"regex\": \"(\"}").starts_with(
      "RegexCompileError(\"Failed to compile regex string '(': "));
  EXPECT_TRUE(with_events("filter_keyvals_regex(e, \"app\", \"(\");")
                  .starts_with("RegexCompileError(\"Failed to compile regex string '(': "));

  // The reader returns an optional inside a result: the outer level carries an error, the inner
  // one tells whether a priority was given. Hence the two dereferences.
  auto priority = [&](const std::string& expr) {
    auto r = functions::rule_priority(value(expr));
    if (!r) return r.error().fmt();
    return r->has_value() ? std::to_string(**r) : std::string("none");
  };
  EXPECT_EQ(priority("{\"priority\": 2.5}"), params("priority/weight must be an integer"));
  EXPECT_EQ(priority("{\"priority\": \"1\"}"), params("priority/weight must be an integer"));
  // The product overflows to infinity, which gets the same message as NaN below but a different
  // one from fractions and strings.
  EXPECT_EQ(priority("{\"weight\": 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * "
                     "1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * "
                     "1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * "
                     "1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * "
                     "1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * 1000000000000 * "
                     "1000000000000 * 1000000000000}"),
            params("priority/weight must be a finite integer"));
  EXPECT_EQ(priority("{\"priority\": 0 % 0}"), params("priority/weight must be a finite integer"));
  // weight counts when priority is absent; when both are given, priority wins.
  EXPECT_EQ(priority("{\"weight\": 7}"), "7");
  EXPECT_EQ(priority("{\"priority\": 1, \"weight\": 9}"), "1");
  EXPECT_EQ(priority("{\"priority\": -0}"), "0");
  // 2^63 is one past the largest signed 64-bit integer and is brought down to it, while 2^64 on
  // the next line is refused. The negative bound, -2^63, fits exactly.
  EXPECT_EQ(priority("{\"priority\": 9223372036854775808}"), "9223372036854775807");
  EXPECT_EQ(priority("{\"priority\": 18446744073709551616}"), params("priority/weight must be an integer"));
  EXPECT_EQ(priority("{\"priority\": -9223372036854775808}"), "-9223372036854775808");
  EXPECT_EQ(priority("{}"), "none");
  // A value that is not a dict has no priority and is no error here; parse_rule is the one to
  // refuse it.
  EXPECT_EQ(priority("[1]"), "none");

  auto tag_rules = [&](const std::string& expr) {
    auto r = functions::get_tag_rules(value(expr));
    return r ? std::to_string(r->size()) : r.error().fmt();
  };
  const std::string tuples = "Expected function parameter of type list of (tag, rule) tuples, ";
  EXPECT_EQ(tag_rules("\"x\""), params("Expected function parameter of type List, got String(x)"));
  EXPECT_EQ(tag_rules("[\"t\"]"), params(tuples + "got String(t)"));
  // A tuple that is too short is shown by its items in brackets, whereas an item that is no list
  // appears after "got" in its own printed form.
  EXPECT_EQ(tag_rules("[[]]"), params(tuples + "list contains []"));
  // Both items are bad, and the message shows that the tag name is checked before the rule.
  EXPECT_EQ(tag_rules("[[1, {}]]"), params("Expected function parameter of type String, list contains Number(1)"));
  EXPECT_EQ(tag_rules("[[\"t\", {}]]"), params("rule does not have a type"));
  EXPECT_EQ(tag_rules("[[\"a\", {\"type\": \"none\"}, 3], [\"b\", {\"type\": \"none\"}]]"), "2");

  auto category_rules = [&](const std::string& expr) {
    auto r = functions::get_category_rules(value(expr));
    return r ? std::to_string(r->size()) : r.error().fmt();
  };
  // A category is a list of names, so the plain string that would do for a tag is refused.
  EXPECT_EQ(category_rules("[[\"a\", {\"type\": \"none\"}]]"),
            params("Expected function parameter of type List, got String(a)"));
  // The priority is read before the rule.
  EXPECT_EQ(category_rules("[[[\"a\"], {\"priority\": 2.5}]]"), params("priority/weight must be an integer"));
  // With a valid priority the reader goes on to the rule and fails there on the missing type.
  EXPECT_EQ(category_rules("[[[\"a\"], {\"priority\": 2}]]"), params("rule does not have a type"));
  EXPECT_EQ(category_rules("[[[\"a\"], {\"type\": \"none\", \"priority\": 2}]]"), "1");
}

}  // namespace
}  // namespace hl::query
