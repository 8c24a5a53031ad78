/*
 * Pins how a query value prints, compares, converts to JSON, passes the typed getters and is sized
 * in memory, and how a query error prints. Small helpers build the values, and many checks compare
 * whole strings, since error messages embed the printed form of the value they refuse. Conversions
 * between event lists and vectors share spare storage while a scope object lives, so one test
 * opens that scope, runs several sizes through it and closes it before its last check.
 */
#include "hl/query/datatype.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "query_fixture.h"

namespace hl::query {
namespace {

using testing::event_at;

DataType list(std::initializer_list<DataType> items) { return DataType(ValueList(items)); }
DataType num(double n) { return DataType(n); }
// Spelling out std::string matters: a bare pointer converts to bool by a built-in conversion,
// which overload resolution ranks above a conversion to a class.
DataType str(const char* s) { return DataType(std::string(s)); }

TEST(DataType, TextForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(DataType().to_string(), "None()");
  EXPECT_EQ(DataType(true).to_string(), "Bool(true)");
  EXPECT_EQ(num(5).to_string(), "Number(5)");
  EXPECT_EQ(num(2.5).to_string(), "Number(2.5)");
  EXPECT_EQ(num(1e21).to_string(), "Number(1000000000000000000000)");
  EXPECT_EQ(num(nan).to_string(), "Number(NaN)");
  EXPECT_EQ(num(-inf).to_string(), "Number(-inf)");
  EXPECT_EQ(str("a \"b\"").to_string(), "String(a \"b\")");
  EXPECT_EQ(list({}).to_string(), "List([])");
  EXPECT_EQ(list({num(1), str("x")}).to_string(), "List([Number(1), String(x)])");
  ValueDict d;
  d.emplace("k\"", num(1));
  // Dict keys print quoted with inner quotes escaped, unlike a String value, whose text prints as
  // it is.
  EXPECT_EQ(DataType(std::move(d)).to_string(), "Dict({\"k\\\"\": Number(1)})");
  EXPECT_EQ(DataType(Function{"print", nullptr, nullptr}).to_string(), "Function(print)");
  auto e = event_at(0, 1.5, {{"app", "x"}});
  EXPECT_EQ(DataType(e).to_string(), "Event(" + e.debug_string() + ")");
}

TEST(DataType, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(num(0.0).eq(num(-0.0)));
  EXPECT_FALSE(num(nan).eq(num(nan)));
  // Different kinds are simply unequal here; the language's == operator reports an error for the
  // same pair.
  EXPECT_FALSE(num(1).eq(str("1")));
  EXPECT_TRUE(list({num(1), str("a")}).eq(list({num(1), str("a")})));
  EXPECT_FALSE(list({num(1)}).eq(list({num(1), num(1)})));
  // A function equals nothing, so neither does a list holding one, not even its copy.
  DataType with_fn = list({DataType(Function{"print", nullptr, nullptr})});
  DataType copy = with_fn;
  EXPECT_FALSE(with_fn.eq(copy));
  // Events compare without their ids.
  auto a = event_at(0, 1, {{"k", 1}});
  auto b = a;
  b.id = 7;
  EXPECT_TRUE(DataType(a).eq(DataType(b)));
  // The edit must stay in b: had it reached a as well, both would hold 1.0 and still be equal. The
  // integer 1 and the float 1.0 count as different JSON values.
  b.data.edit()["k"] = 1.0;
  EXPECT_FALSE(DataType(a).eq(DataType(b)));
}

TEST(DataType, JsonConversionAndChecks) {
  auto nested = list({str("a"), list({DataType(true), DataType()})}).to_json_value();
  ASSERT_TRUE(nested);
  EXPECT_EQ(models::to_json_text(*nested), "[\"a\",[true,null]]");
  auto dict = DataType(ValueDict{}).to_json_value();
  // A dict is refused even when empty, and the message carries its printed form.
  ASSERT_FALSE(dict);
  EXPECT_EQ(dict.error().fmt(),
            "InvalidFunctionParameters(\"Query2 support for parsing values is limited, does not support parsing "
            "Dict({})\")");
  EXPECT_FALSE(num(std::numeric_limits<double>::infinity()).to_json_value());

  EXPECT_TRUE(get_event_list(list({}))->empty());
  EXPECT_TRUE(get_string_list(list({}))->empty());
  EXPECT_TRUE(get_json_value_list(list({}))->empty());
  EXPECT_EQ(get_event_list(list({DataType(event_at(0, 1)), num(1)})).error().text(),
            "Expected function parameter of type List of Events, list contains Number(1)");
  EXPECT_EQ(get_event_list(str("x")).error().text(), "Expected function parameter of type List, got String(x)");
  EXPECT_EQ(get_string_list(list({num(2)})).error().text(),
            "Expected function parameter of type String, list contains Number(2)");
  EXPECT_EQ(get_string(num(3)).error().text(), "Expected function parameter of type String, list contains Number(3)");
  EXPECT_EQ(get_json_value_list(list({num(1), DataType(ValueDict{})})).error().kind(),
            QueryError::Kind::InvalidFunctionParameters);
}

TEST(DataType, SharedEventDataCountsOnce) {
  const models::Event one = event_at(0, 1, {{"title", std::string(1000, 'x')}});
  ValueList shared, own;
  for (int i = 0; i < 100; ++i) {
    shared.emplace_back(one);
    models::Event copy = one;
    copy.data = one.data.get();  // an object of its own
    own.emplace_back(std::move(copy));
  }
  const uint64_t shared_bytes = value_footprint(DataType(std::move(shared))).bytes;
  const uint64_t own_bytes = value_footprint(DataType(std::move(own))).bytes;
  EXPECT_GT(own_bytes, 100 * 1000u);
  // Each title is 1000 bytes. Counting the shared one once saves 99 copies, so the gap must exceed
  // 99,000 bytes; counting it per event would leave the two totals about equal.
  EXPECT_LT(shared_bytes, own_bytes - 99 * 1000u);
}

// The conversions between Lists of events and the transforms' vectors reuse the storage of
// the lists they emptied: what comes out is what went in, whatever the sizes met before.
TEST(DataType, EventListConversionsKeepTheirItems) {
  // Start time and data both carry the index, so a stale or misplaced item breaks the comparison.
  auto events = [](int from, int n) {
    std::vector<models::Event> out;
    for (int i = 0; i < n; ++i) out.push_back(event_at(from + i, 1, {{"n", from + i}}));
    return out;
  };
  // An optional lets the scope end in mid-test, so the last check runs after it is gone.
  std::optional<SpareListScope> scope(std::in_place);
  for (const auto& [from, n] : std::vector<std::pair<int, int>>{{0, 300}, {1000, 3}, {2000, 0}, {3000, 500}, {4000, 1}}) {
    const auto in = events(from, n);
    DataType value = event_list_value(in);
    ASSERT_EQ(value.as_list()->size(), in.size());
    auto back = get_event_list(std::move(value));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in) << from;
    // A list that fails part of the way leaves nothing behind for the next conversion.
    auto bad = event_list_value(events(from, n));
    // The number goes last, so n good events precede the item that fails; with n = 0 it is the
    // first item.
    bad.as_list()->push_back(num(1));
    EXPECT_EQ(get_event_list(std::move(bad)).error().text(),
              "Expected function parameter of type List of Events, list contains Number(1)");
  }
  // A small list never takes the storage of a large one.
  auto large = get_event_list(event_list_value(events(0, 1000)));
  (void)event_list_value(std::move(*large));
  auto small = get_event_list(event_list_value(events(0, 3)));
  EXPECT_LT(small->capacity(), 100u);
  scope.reset();
  EXPECT_EQ(*get_event_list(event_list_value(events(7, 2))), events(7, 2));
}

// The estimate follows a change made in place to data held alone.
TEST(DataType, FootprintFollowsDataChangedInPlace) {
  DataType v(event_at(0, 1, {{"title", "short"}}));
  const uint64_t before = value_footprint(v).bytes;
  v.as_event()->data.edit()["title"] = std::string(1000, 'x');
  // An estimate remembered from the first call would still equal the old figure.
  EXPECT_GE(value_footprint(v).bytes, before + 1000);
}

TEST(QueryError, TextForm) {
  EXPECT_EQ(QueryError::empty_query().fmt(), "EmptyQuery");
  EXPECT_EQ(QueryError::time_interval_error("TIMEINTERVAL not defined!").fmt(),
            "TimeIntervalError(\"TIMEINTERVAL not defined!\")");
  EXPECT_EQ(QueryError::time_budget_exceeded("x").fmt(), "TimeBudgetExceeded(\"x\")");
  EXPECT_EQ(QueryError::parsing_error("a \"q\"\n\\\t\x01\xc3\xa9").fmt(),
            "ParsingError(\"a \\\"q\\\"\\n\\\\\\t\\u{1}\xc3\xa9\")");
}

}  // namespace
}  // namespace hl::query
