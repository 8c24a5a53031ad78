#include "hl/query/interpret.h"

#include <gtest/gtest.h>

#include "hl/query/functions.h"
#include "query_fixture.h"

namespace hl::query {
namespace {

using testing::FakeDatastore;
using testing::outcome;
using testing::run;
using testing::run_text;

const std::string kBudgetTail =
    ": time budget exceeded (split the query into shorter timeperiods, or raise query_timeout_secs)";

TEST(Interpreter, Programs) {
  struct Case {
    std::string program;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "EmptyQuery"},
      {"x = 1; y = 2;", "EmptyQuery"},
      {"return 1; y;", "VariableNotDefined(\"y\")"},
      {"return 1; return 2;", "Number(2)"},
      {"RETURN = 3;", "Number(3)"},
      {"return x = 4;", "None()"},
      {"return x = 4; return x;", "Number(4)"},
      {"return TIMEINTERVAL;", "String(2000-01-01T00:00:00+00:00/2000-01-02T00:00:00+00:00)"},
      {"return {\"b\": [true], \"a\": 1 - -1};", "Dict({\"a\": Number(2), \"b\": List([Bool(true)])})"},
      // Arithmetic: one precedence level, left to right.
      {"return 1 + 2 * 3;", "Number(9)"},
      {"return 1 + (2 * 3);", "Number(7)"},
      {"return \"a\" + \"b\";", "String(ab)"},
      {"return [1] + [\"x\"];", "List([Number(1), String(x)])"},
      {"return 1 + \"a\";", "InvalidType(\"Cannot use + on something that is not a number with a number!\")"},
      {"return \"a\" + 1;", "InvalidType(\"Cannot use + on something that is not a string with a string!\")"},
      {"return [] + 1;", "InvalidType(\"Cannot use + on something that is not a list with a list!\")"},
      {"return true + 1;", "InvalidType(\"Cannot use + on something that is not a number, list or string!\")"},
      {"return {} + {};", "InvalidType(\"Cannot use + on something that is not a number, list or string!\")"},
      {"return print() + 1;", "InvalidType(\"Cannot use + on something that is not a number, list or string!\")"},
      {"return 6 - \"a\";", "InvalidType(\"Cannot sub something that is not a number!\")"},
      {"return 6 * \"a\";", "InvalidType(\"Cannot multiply something that is not a number!\")"},
      {"return \"a\" / 2;", "InvalidType(\"Cannot divide something that is not a number!\")"},
      {"return [] % 2;", "InvalidType(\"Cannot modulo something that is not a number!\")"},
      {"return 5 / 0;", "MathError(\"Tried to divide by zero!\")"},
      {"return 5 / -0;", "MathError(\"Tried to divide by zero!\")"},
      {"return 5 % 0;", "Number(NaN)"},
      {"return -7 % 3;", "Number(-1)"},
      {"return 7.5 % -2;", "Number(1.5)"},
      {"return 1 / 3 * 3 == 1;", "Bool(true)"},
      // Comparison.
      {"return 1 == \"a\";", "InvalidType(\"Cannot compare values of different types Number(1) and String(a)\")"},
      {"return print == print;",
       "InvalidType(\"Cannot compare values of different types Function(print) and Function(print)\")"},
      {"return [1, \"a\"] == [1, 2];", "Bool(false)"},
      {"return {\"a\": [1]} == {\"a\": [1]};", "Bool(true)"},
      {"return (0 % 0) == (0 % 0);", "Bool(false)"},
      // Conditionals.
      {"if 1 { return 1; }", "InvalidType(\"Cannot compare values of different types Number(1) and Bool(true)\")"},
      {"if false { return 1; } return 2;", "Number(2)"},
      {"if false {} elif 1 == 1 { return 1; } else { return 2; }", "Number(1)"},
      {"if false {} elif false {} else { if true { return 3; } }", "Number(3)"},
      {"if false {} elif 2 { return 1; }", "InvalidType(\"Cannot compare values of different types Number(2) and Bool(true)\")"},
      {"if true { return 1; } elif undefined_name { }", "Number(1)"},
      {"return 1; if false {}", "Number(1)"},
      // Calls.
      {"nope(1);", "VariableNotDefined(\"nope\")"},
      {"x = 5; x(1);", "InvalidType(\"x\")"},
      {"p = print; p(1); return 1;", "Number(1)"},
      {"print = 1; print(2);", "InvalidType(\"print\")"},
      {"print(missing);", "VariableNotDefined(\"missing\")"},
      {"print([missing]);", "VariableNotDefined(\"missing\")"},
      {"return contains([1, 2], 2);", "Bool(true)"},
      {"x = [1, 2]; return contains(x, 3);", "Bool(false)"},
      // A variable's last read takes its value over; every earlier read sees it whole.
      {"x = [1]; y = x; return [x, y];", "List([List([Number(1)]), List([Number(1)])])"},
      {"x = [1]; y = x + [2]; return [x, y];", "List([List([Number(1)]), List([Number(1), Number(2)])])"},
      {"x = [1]; x = x + x; return x;", "List([Number(1), Number(1)])"},
      {"x = \"a\"; return x + x;", "String(aa)"},
      {"x = [1]; return x + [x == [1]];", "List([Number(1), Bool(true)])"},
      {"x = [1]; if true { y = x; } return x;", "List([Number(1)])"},
      {"x = [1]; if false { y = 1; } else { y = x; } return [y, x];", "List([List([Number(1)]), List([Number(1)])])"},
      {"x = [1]; return {\"a\": x, \"b\": x};", "Dict({\"a\": List([Number(1)]), \"b\": List([Number(1)])})"},
      {"x = [1]; print(x); return x;", "List([Number(1)])"},
      {"x = [3]; RETURN = x; y = RETURN; return [RETURN, y];", "List([List([Number(3)]), List([Number(3)])])"},
      {"p = print; p(1); x = p; return [x, 1];", "List([Function(print), Number(1)])"},
      // A read before the variable is stored anew is its value's last; a store inside an if
      // block may not run, and query_bucket reads TIMEINTERVAL.
      {"x = [1]; y = x; x = [2]; return [x, y];", "List([List([Number(2)]), List([Number(1)])])"},
      {"x = [1]; x = [x, x]; return x;", "List([List([Number(1)]), List([Number(1)])])"},
      {"x = [1]; y = x; if false { x = 2; } return [x, y];", "List([List([Number(1)]), List([Number(1)])])"},
      {"x = [1]; y = x; if true { x = 2; } return [x, y];", "List([Number(2), List([Number(1)])])"},
      {"t = TIMEINTERVAL; query_bucket(\"none\"); TIMEINTERVAL = 1; return t;",
       "BucketNotFound(\"Failed to find bucket 'none'\")"},
  };
  FakeDatastore store;
  for (const auto& c : cases) EXPECT_EQ(run_text(c.program, store), c.expected) << c.program;
}

// Copies of a list of events share the events' data: a transform that changes one copy's
// data leaves the other copies as they were.
TEST(Interpreter, CopiesOfEventsKeepTheirData) {
  FakeDatastore store;
  store.add_bucket("b", "host", {testing::event_at(0, 5, {{"app", "a"}}), testing::event_at(5, 5, {{"app", "a"}})});
  const std::string rules = R"([[["A"], {"type": "regex", "regex": "a"}]])";
  EXPECT_EQ(run_text("x = query_bucket(\"b\"); y = categorize(x, " + rules + "); z = split_url_events(x); return [x, y];",
                     store),
            "List([List([Event(Event { id: None, timestamp: 2000-01-01T00:00:00Z, duration: TimeDelta { secs: 5, "
            "nanos: 0 }, data: {\"app\": String(\"a\")} }), Event(Event { id: None, timestamp: 2000-01-01T00:00:05Z, "
            "duration: TimeDelta { secs: 5, nanos: 0 }, data: {\"app\": String(\"a\")} })]), List([Event(Event { "
            "id: None, timestamp: 2000-01-01T00:00:00Z, duration: TimeDelta { secs: 5, nanos: 0 }, data: {\"$category\": "
            "Array [String(\"A\")], \"app\": String(\"a\")} }), Event(Event { id: None, timestamp: "
            "2000-01-01T00:00:05Z, duration: TimeDelta { secs: 5, nanos: 0 }, data: {\"$category\": "
            "Array [String(\"A\")], \"app\": String(\"a\")} })])])");
}

TEST(Interpreter, BuiltinsAreFreshInEveryRun) {
  FakeDatastore store;
  EXPECT_EQ(run_text("print = 1; return print;", store), "Number(1)");
  std::string program;
  for (const auto& name : functions::builtin_names()) program += "x = " + name + ";";
  EXPECT_EQ(functions::builtin_names().size(), 23u);
  EXPECT_EQ(run_text(program + "return print;", store), "Function(print)");
}

TEST(Interpreter, TimeBudget) {
  FakeDatastore store;
  store.add_bucket("b", "host", {testing::event_at(0, 1)});
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(outcome(run("x = 1; return x;", store, past)),
            "TimeBudgetExceeded(\"query stopped before statement 1 of 2" + kBudgetTail + "\")");
  EXPECT_EQ(outcome(run("", store, past)), "EmptyQuery");

  // A built-in that outlasts the deadline completes; the run stops before the next statement.
  // The deadline lies well after the program's start, and a read returns only once it has
  // passed (after the first `skip` reads of the run).
  auto soon = [&](size_t skip = 0) {
    store.calls.clear();
    store.slow_from = skip;
    store.slow_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    return store.slow_until;
  };
  EXPECT_EQ(outcome(run("e = query_bucket(\"b\"); return e;", store, soon())),
            "TimeBudgetExceeded(\"query stopped before statement 2 of 2" + kBudgetTail + "\")");
  EXPECT_EQ(outcome(run("if true { e = query_bucket(\"b\"); return e; }", store, soon())),
            "TimeBudgetExceeded(\"query stopped before the next statement of an if block" + kBudgetTail + "\")");
  // Copies of a variable inside one statement.
  EXPECT_EQ(outcome(run("e = query_bucket(\"b\"); return concat(query_bucket(\"b\"), query_bucket(\"b\"), e);",
                        store, soon(1))),
            "TimeBudgetExceeded(\"query stopped before a copy of e" + kBudgetTail + "\")");
  // Long-running built-ins test the budget while they work.
  EXPECT_EQ(outcome(run("return categorize(query_bucket(\"b\"), [[[\"a\"], {\"type\": \"none\"}]]);", store, soon())),
            "TimeBudgetExceeded(\"query stopped before the end of categorize" + kBudgetTail + "\")");
  EXPECT_EQ(outcome(run("return filter_keyvals_regex(query_bucket(\"b\"), \"k\", \"a\");", store, soon())),
            "TimeBudgetExceeded(\"query stopped before the end of filter_keyvals_regex" + kBudgetTail + "\")");
  store.slow_from.reset();
  EXPECT_EQ(outcome(run("return sum_durations(query_bucket(\"b\"));", store,
                        std::chrono::steady_clock::now() + std::chrono::seconds(60))),
            "Number(1)");
}

// The deadline passes while categorize works through its list: the program's only statement
// starts well in time, and its rules over the whole list would take more than five minutes
// even in a Release build, far longer than the test may run, so only the check between the
// slices of the list can end it.
TEST(Interpreter, TimeBudgetInsideBuiltin) {
  // Each event holds data of its own, so no outcome is shared between them, and its title makes
  // the rule backtrack until the engine's match limit ends the attempt (milliseconds each).
  std::vector<models::Event> events;
  for (int i = 0; i < 100'000; ++i)
    events.push_back(testing::event_at(0, 1, {{"title", std::string(40, 'a') + "!" + std::to_string(i)}}));
  FakeDatastore store;
  store.add_bucket("b", "host", std::move(events));
  const std::string rules = "[[[\"c\"], {\"type\": \"regex\", \"regex\": \"(a|aa)+$\"}], [[\"none\"], {\"type\": \"none\"}]]";
  auto r = run("return categorize(query_bucket(\"b\"), " + rules + ");", store,
               std::chrono::steady_clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(r ? "finished" : r.error().fmt(),
            "TimeBudgetExceeded(\"query stopped before the end of categorize" + kBudgetTail + "\")");
}

// Programs nested or chained 100,000 deep neither overflow the stack nor stall.
TEST(Interpreter, DeepProgramsAndValues) {
  FakeDatastore store;
  constexpr int n = 100'000;
  std::string chain = "return 1";
  for (int i = 0; i < n; ++i) chain += " + 1";
  EXPECT_EQ(run_text(chain + ";", store), "Number(100001)");
  const std::string too_deep = "InvalidType(\"query nested deeper than 1000 levels\")";
  EXPECT_EQ(run_text("return " + std::string(n, '[') + std::string(n, ']') + ";", store), too_deep);
  std::string calls = "return ";
  for (int i = 0; i < n; ++i) calls += "concat(";
  EXPECT_EQ(run_text(calls + std::string(n, ')') + ";", store), too_deep);
  EXPECT_EQ(run_text("return 1 + " + std::string(n, '(') + "1" + std::string(n, ')') + ";", store), "Number(2)");
  std::string ifs;
  for (int i = 0; i < n; ++i) ifs += "if true {";
  EXPECT_EQ(run_text(ifs + std::string(n, '}'), store), too_deep);

  // Values grown one level per statement stop at the value depth limit.
  std::string grow = "x = 1;";
  for (int i = 0; i < 1200; ++i) grow += "x = [x];";
  EXPECT_EQ(run_text(grow + "return 1;", store), "InvalidType(\"value nested deeper than 1000 levels\")");
  // The deepest allowed value can be copied, compared, shown and dropped.
  std::string deepest = "x = 1;";
  for (int i = 0; i < 998; ++i) deepest += "x = [x];";
  auto r = run(deepest + "y = x; return [x == y, contains([y], x)];", store);
  EXPECT_EQ(outcome(r), "List([Bool(true), Bool(true)])");
}

TEST(Interpreter, SizeLimits) {
  FakeDatastore store;
  store.add_bucket("b", "host", std::vector<models::Event>(5, testing::event_at(0, 1)));
  // Events are counted by their data: three with long titles of their own outweigh five without.
  store.add_bucket("big", "host",
                   {testing::event_at(0, 1, {{"title", std::string(1000, 't')}}),
                    testing::event_at(1, 1, {{"title", std::string(1000, 'u')}}),
                    testing::event_at(2, 1, {{"title", std::string(1000, 'v')}})});
  Limits small;
  small.value_bytes = 2000;
  small.environment_bytes = 6000;
  const std::string too_large = "InvalidType(\"value larger than the limit of 2000 bytes\")";
  EXPECT_EQ(outcome(run("s = \"0123456789\"; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s; "
                        "s = s + s; s = s + s; return 1;",
                        store, std::nullopt, small)),
            too_large);
  EXPECT_EQ(outcome(run("x = [1, 2, 3, 4]; x = [x, x, x, x]; x = [x, x, x, x]; return 1;", store, std::nullopt,
                        small)),
            too_large);
  EXPECT_EQ(outcome(run("x = [1, 2, 3, 4]; x = x + x; x = x + x; x = x + x; x = x + x; return 1;", store,
                        std::nullopt, small)),
            too_large);
  EXPECT_EQ(outcome(run("e = query_bucket(\"b\"); return sum_durations(concat(e, e));", store, std::nullopt, small)),
            "Number(10)");
  EXPECT_EQ(outcome(run("e = query_bucket(\"big\"); return concat(e, e);", store, std::nullopt, small)),
            too_large);
  EXPECT_EQ(outcome(run("a = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]; b = a; c = a; d = a; e = a; f = a; g = a; "
                        "return 1;",
                        store, std::nullopt, small)),
            "InvalidType(\"variables larger than the limit of 6000 bytes\")");
  // Replacing a variable frees its share of the budget.
  EXPECT_EQ(outcome(run("a = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]; a = a; a = a; a = a; a = a; a = a; a = a; "
                        "a = a; return 1;",
                        store, std::nullopt, small)),
            "Number(1)");
}

// Runs share one budget: what another run holds counts against this one, each run gives back
// all it took, and the per-query limits still come first.
TEST(Interpreter, SharedMemoryBudget) {
  FakeDatastore store;
  const std::string doubling =
      "x = [1, 2, 3, 4]; x = x + x; x = x + x; x = x + x; x = x + x; x = x + x; x = x + x; return 1;";
  const std::string over = "InvalidType(\"running queries together larger than the limit of 100000 bytes\")";
  MemoryBudget budget(100000);
  Limits limits;
  limits.shared = &budget;
  EXPECT_EQ(outcome(run(doubling, store, std::nullopt, limits)), "Number(1)");
  EXPECT_EQ(budget.held(), 0u);

  // Another run holds most of the budget: a program that grows no longer fits, whichever way it
  // grows; one that does not still runs (the built-ins take about 2 KB).
  ASSERT_TRUE(budget.take(96000));
  EXPECT_EQ(outcome(run("x = [1, 2]; return x;", store, std::nullopt, limits)), "List([Number(1), Number(2)])");
  const std::vector<std::string> growing = {
      doubling,
      "x = [1, 2, 3, 4]; x = [x, x, x, x]; x = [x, x, x, x]; x = [x, x, x, x]; return 1;",
      "s = \"0123456789\"; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s; "
      "s = s + s; s = s + s; return 1;",
      "a = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]; b = a; c = a; d = a; e = a; f = a; g = a; h = a; i = a; "
      "j = a; k = a; l = a; m = a; n = a; o = a; p = a; q = a; r = a; return 1;",
  };
  for (const auto& program : growing) {
    EXPECT_EQ(outcome(run(program, store, std::nullopt, limits)), over) << program;
    EXPECT_EQ(budget.held(), 96000u) << program;
  }
  budget.give_back(96000);
  for (const auto& program : growing) EXPECT_EQ(outcome(run(program, store, std::nullopt, limits)), "Number(1)");
  EXPECT_EQ(budget.held(), 0u);

  // A value over one query's own limit is refused as before, whatever the budget.
  limits.value_bytes = 2000;
  EXPECT_EQ(outcome(run(doubling, store, std::nullopt, limits)),
            "InvalidType(\"value larger than the limit of 2000 bytes\")");
  EXPECT_EQ(budget.held(), 0u);
}

// The default limits (1 GiB), against a value of 832 MiB. A variable is counted before it is
// copied, so the run holds about 1.7 GiB at most.
TEST(Interpreter, DefaultSizeLimits) {
  FakeDatastore store;
  Environment env;
  auto run_in_env = [&](std::string_view program) {
    Lexer lexer(program);
    auto parsed = parse(lexer);
    if (!parsed) return parsed.error().text();
    for (auto& statement : parsed->statements) {
      auto r = interpret::interpret_expr(env, store, *statement, std::nullopt);
      if (!r) return r.error().fmt();
    }
    return std::string("done");
  };
  // A string of 13 * 2^23 bytes (104 MiB), 8 times in a list.
  std::string grow = "s = \"0123456789abc\";";
  for (int i = 0; i < 23; ++i) grow += "s = s + s;";
  ASSERT_EQ(run_in_env(grow + "x = [s, s, s, s, s, s, s, s];"), "done");
  EXPECT_EQ(run_in_env("y = [x, x];"), "InvalidType(\"value larger than the limit of 1073741824 bytes\")");
  EXPECT_EQ(run_in_env("y = x;"), "InvalidType(\"variables larger than the limit of 1073741824 bytes\")");
  env.clear();

  // A month of window events at one per 5 s fits with room for a categorized copy.
  const char* const titles[] = {"main.cpp - project", "Docs - Firefox", "build", "general", "Playlist"};
  ValueList sample;
  for (const char* title : titles) sample.emplace_back(testing::event_at(0, 5, {{"app", "code"}, {"title", title}}));
  const uint64_t month = value_footprint(DataType(sample)).bytes * (30 * 86400 / 5 / std::size(titles));
  EXPECT_LT(2 * month, kDefaultQueryMemoryBytes);
}

}  // namespace
}  // namespace hl::query
