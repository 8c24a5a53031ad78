#include <gtest/gtest.h>

#include "event_fixture.h"
#include "hl/transform/chunk.h"
#include "hl/transform/filter_keyvals.h"
#include "hl/transform/merge.h"
#include "hl/transform/sort.h"

namespace hl::transform {
namespace {

using namespace test_events;
using models::Json;

// Events 1..6 hold under "v": 1, 1.0, "1", nothing, [1], "x".
std::vector<models::Event> mixed_values() {
  return {evs(0, 1, {{"v", 1}}, 1),       evs(1, 1, {{"v", 1.0}}, 2),
          evs(2, 1, {{"v", "1"}}, 3),     evs(3, 1, {{"other", 1}}, 4),
          evs(4, 1, {{"v", Json::array({1})}}, 5),     evs(5, 1, {{"v", "x"}}, 6)};
}

TEST(FilterKeyvals, ExactValuesAndTheirComplement) {
  struct Case {
    const char* name;
    std::vector<Json> vals;
    std::vector<std::optional<int64_t>> kept;
  };
  const Case cases[] = {
      {"no values", {}, {}},
      {"integer 1 matches neither 1.0 nor \"1\"", {1}, {1}},
      {"float 1.0", {1.0}, {2}},
      {"string \"1\"", {"1"}, {3}},
      {"array", {Json::array({1})}, {5}},
      {"several values", {"x", 1}, {1, 6}},
      {"null matches no missing key", {nullptr}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(filter_keyvals(mixed_values(), "v", c.vals)), c.kept);
    // exclude_keyvals keeps exactly the others, the event without the key included.
    std::vector<std::optional<int64_t>> rest;
    for (int64_t id = 1; id <= 6; ++id) {
      if (std::find(c.kept.begin(), c.kept.end(), id) == c.kept.end()) rest.push_back(id);
    }
    EXPECT_EQ(ids(exclude_keyvals(mixed_values(), "v", c.vals)), rest);
  }
  // Keys compare exactly.
  EXPECT_TRUE(filter_keyvals(mixed_values(), "V", {1}).empty());
}

TEST(FilterKeyvalsRegex, StringValuesOnly) {
  auto re = Regex::compile("1|x");
  ASSERT_TRUE(re);
  // The number 1 and the array [1] have matching digits but are not strings.
  EXPECT_EQ(ids(filter_keyvals_regex(mixed_values(), "v", **re)), (std::vector<std::optional<int64_t>>{3, 6}));
  auto search = Regex::compile("ell");
  std::vector<models::Event> titles = {evs(0, 1, {{"title", "Hello"}}, 1), evs(1, 1, {{"title", "Bye"}}, 2)};
  EXPECT_EQ(ids(filter_keyvals_regex(titles, "title", **search)), std::vector<std::optional<int64_t>>{1});
}

TEST(FilterKeyvalsRegex, EngineFailureDropsTheEventAndWarns) {
  auto re = Regex::compile("(a+)+$");
  ASSERT_TRUE(re);
  LogCapture logs;
  std::vector<models::Event> events = {evs(0, 1, {{"t", std::string(40, 'a') + "!"}}, 1),
                                       evs(1, 1, {{"t", "aaa"}}, 2)};
  EXPECT_EQ(ids(filter_keyvals_regex(events, "t", **re)), std::vector<std::optional<int64_t>>{2});
  ASSERT_EQ(logs.messages("hl_transform::filter_keyvals"),
            std::vector<std::string>{"Failed to run regex: match limit exceeded"});
  EXPECT_EQ(logs.lines().at(0).level, log::Level::Warn);
}

TEST(ChunkEventsByKey, SumsRunsOfEqualValues) {
  // x (10 s), none, x (5 s), y (3 s), x (1 s): the event without the key does not end the run.
  std::vector<models::Event> in = {evs(0, 10, {{"k", "x"}}, 1), evs(10, 7, {{"other", "x"}}, 2),
                                   evs(100, 5, {{"k", "x"}}, 3), evs(105, 3, {{"k", "y"}}, 4),
                                   evs(108, 1, {{"k", "x"}}, 5)};
  auto out = chunk_events_by_key(in, "k");
  EXPECT_EQ(spans(out), (std::vector<Span>{span_s(0, 15), span_s(105, 3), span_s(108, 1)}));
  EXPECT_EQ(ids(out), (std::vector<std::optional<int64_t>>{1, 4, 5}));
  // 1 and 1.0 are different values, so they make separate runs.
  auto kinds = chunk_events_by_key({evs(0, 1, {{"k", 1}}), evs(1, 1, {{"k", 1.0}}), evs(2, 1, {{"k", 1.0}})}, "k");
  EXPECT_EQ(spans(kinds), (std::vector<Span>{span_s(0, 1), span_s(1, 2)}));
}

TEST(MergeEventsByKeys, GroupsByValueTexts) {
  struct Case {
    const char* name;
    std::vector<models::Event> in;
    std::vector<std::string> keys;
    std::vector<Span> expected;  // first member's timestamp, summed duration
  };
  const Case cases[] = {
      {"one key", {evs(0, 10, {{"app", "x"}}, 1), evs(10, 5, {{"app", "y"}}, 2), evs(20, 1, {{"app", "x"}}, 3)},
       {"app"}, {span_s(0, 11), span_s(10, 5)}},
      {"no keys", {evs(0, 10, {{"app", "x"}}, 1)}, {}, {}},
      {"an event lacking a key is left out",
       {evs(0, 10, {{"app", "x"}, {"title", "t"}}, 1), evs(10, 5, {{"app", "x"}}, 2)}, {"app", "title"},
       {span_s(0, 10)}},
      {"string \"1\", integer 1 and float 1.0 differ",
       {evs(0, 1, {{"v", "1"}}), evs(1, 2, {{"v", 1}}), evs(2, 4, {{"v", 1.0}}), evs(3, 8, {{"v", 1}})}, {"v"},
       {span_s(0, 1), span_s(1, 10), span_s(2, 4)}},
      {"(1, 5.5) and (1.5, 5) are different groups",
       {evs(0, 1, {{"a", 1}, {"b", 5.5}}), evs(1, 2, {{"a", 1.5}, {"b", 5}}), evs(2, 4, {{"a", 1}, {"b", 5.5}})},
       {"a", "b"}, {span_s(0, 5), span_s(1, 2)}},
      {"key order matters for the tuple, not the data",
       {evs(0, 1, {{"a", "x"}, {"b", "y"}}), evs(1, 2, {{"a", "y"}, {"b", "x"}})}, {"a", "b"},
       {span_s(0, 1), span_s(1, 2)}},
      {"objects and arrays group by content",
       {evs(0, 1, {{"o", {{"p", 1}, {"q", {1, 2}}}}}), evs(1, 2, {{"o", {{"q", {1, 2}}, {"p", 1}}}})}, {"o"},
       {span_s(0, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = merge_events_by_keys(c.in, c.keys);
    EXPECT_EQ(spans(out), c.expected);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_FALSE(out[i].id.has_value());
  }
  // The group event carries its first member's data.
  auto out = merge_events_by_keys({evs(0, 1, {{"app", "x"}, {"n", 1}}), evs(1, 1, {{"app", "x"}, {"n", 2}})}, {"app"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(models::json_equal(out[0].data, Json({{"app", "x"}, {"n", 1}})));
}

TEST(Sort, StableByTimestampAndByDuration) {
  auto by_duration = sort_by_duration({evs(0, 5, Json::object(), 1), evs(1, 10, Json::object(), 2), evs(2, 5, Json::object(), 3), evs(3, -1, Json::object(), 4)});
  EXPECT_EQ(ids(by_duration), (std::vector<std::optional<int64_t>>{2, 1, 3, 4}));
  auto by_time = sort_by_timestamp({evs(5, 1, Json::object(), 1), evs(0, 9, Json::object(), 2), evs(5, 0, Json::object(), 3), ev(5 * kSec - 1, 1, Json::object(), 4)});
  EXPECT_EQ(ids(by_time), (std::vector<std::optional<int64_t>>{2, 4, 1, 3}));
  EXPECT_TRUE(sort_by_timestamp({}).empty());
  // Lists already in order, or in reverse order, with and without equal keys.
  struct Case {
    const char* name;
    std::vector<int64_t> starts;  // of events with ids 1, 2, ...
    std::vector<std::optional<int64_t>> expected;
  };
  const Case cases[] = {
      {"ascending", {1, 2, 2, 3}, {1, 2, 3, 4}},
      {"strictly descending", {4, 3, 2, 1}, {4, 3, 2, 1}},
      {"descending with a tie keeps the tie's order", {3, 2, 2, 1}, {4, 2, 3, 1}},
      {"all equal", {7, 7, 7}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<models::Event> in;
    for (size_t i = 0; i < c.starts.size(); ++i) in.push_back(evs(c.starts[i], 1, Json::object(), int64_t(i + 1)));
    EXPECT_EQ(ids(sort_by_timestamp(in)), c.expected);
    // The same order by duration, longest first, from durations given in reverse.
    for (auto& e : in) e.duration = models::Duration::from_secs(100 - e.timestamp.unix_secs());
    EXPECT_EQ(ids(sort_by_duration(in)), c.expected);
  }
  EXPECT_EQ(ids(sort_by_duration({evs(0, 1, Json::object(), 9)})), std::vector<std::optional<int64_t>>{9});
}

}  // namespace
}  // namespace hl::transform
