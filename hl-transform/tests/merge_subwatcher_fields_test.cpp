#include "hl/transform/merge_subwatcher_fields.h"

#include <gtest/gtest.h>

#include "event_fixture.h"

namespace hl::transform {
namespace {

using namespace test_events;
using models::Json;

// One piece of the result: span in seconds and data.
struct Piece {
  int64_t start_s, dur_s;
  Json data;
};

void expect_pieces(const std::vector<models::Event>& out, const std::vector<Piece>& expected,
                   std::optional<int64_t> id = 1) {
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spans({out[i]}), std::vector<Span>{span_s(expected[i].start_s, expected[i].dur_s)});
    EXPECT_TRUE(models::json_equal(out[i].data, expected[i].data)) << out[i].data->dump();
    EXPECT_EQ(out[i].id, id);
  }
}

std::vector<models::Event> merge(std::vector<models::Event> base, std::vector<models::Event> sub,
                                 std::string_view conflict = "base_wins",
                                 const std::vector<std::string>& fields = {"url", "title"}) {
  auto r = merge_subwatcher_fields(std::move(base), std::move(sub), fields, conflict);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<models::Event>{};
}

const Json kBase = {{"app", "browser"}};
Json with_url(const char* url) { return {{"app", "browser"}, {"url", url}}; }

TEST(MergeSubwatcherFields, RefusesAnUnknownConflictFirst) {
  for (const char* bad : {"Base_wins", "SUB_WINS", "", "sub_wins "}) {
    for (bool empty_inputs : {false, true}) {
      auto r = merge_subwatcher_fields(empty_inputs ? std::vector<models::Event>{} : std::vector{evs(0, 10, kBase)},
                                       empty_inputs ? std::vector<models::Event>{} : std::vector{evs(0, 10, kBase)},
                                       empty_inputs ? std::vector<std::string>{} : std::vector<std::string>{"url"},
                                       bad);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), std::string("conflict must be 'base_wins' or 'sub_wins', got ") + bad);
    }
  }
}

TEST(MergeSubwatcherFields, NothingToMergeReturnsBaseUnchanged) {
  const std::vector<models::Event> base = {evs(20, 5, kBase, 1), evs(0, 10, kBase, 2)};
  const std::vector<models::Event> sub = {evs(0, 30, {{"url", "u"}})};
  EXPECT_EQ(ids(merge(base, {})), (std::vector<std::optional<int64_t>>{1, 2}));
  EXPECT_EQ(ids(merge(base, sub, "sub_wins", {})), (std::vector<std::optional<int64_t>>{1, 2}));
  EXPECT_TRUE(merge({}, sub).empty());
}

TEST(MergeSubwatcherFields, CutsAtSubBoundaries) {
  struct Case {
    const char* name;
    std::vector<models::Event> sub;
    std::vector<Piece> expected;  // of the base event 0 s..10 s with id 1
  };
  const Case cases[] = {
      {"one sub inside", {evs(3, 2, {{"url", "a"}})}, {{0, 3, kBase}, {3, 2, with_url("a")}, {5, 5, kBase}}},
      {"touching at the start", {evs(-5, 5, {{"url", "a"}})}, {{0, 10, kBase}}},
      {"touching at the end", {evs(10, 5, {{"url", "a"}})}, {{0, 10, kBase}}},
      {"zero-length sub", {evs(5, 0, {{"url", "a"}})}, {{0, 10, kBase}}},
      {"negative sub", {evs(5, -2, {{"url", "a"}})}, {{0, 10, kBase}}},
      {"sub covering all", {evs(-5, 50, {{"url", "a"}})}, {{0, 10, with_url("a")}}},
      {"unlisted fields only: pieces join again", {evs(3, 2, {{"other", 1}})}, {{0, 10, kBase}}},
      {"nested: the later, shorter sub wins inside",
       {evs(1, 8, {{"url", "outer"}}), evs(4, 2, {{"url", "inner"}})},
       {{0, 1, kBase}, {1, 3, with_url("outer")}, {4, 2, with_url("inner")}, {6, 3, with_url("outer")}, {9, 1, kBase}}},
      {"same start: the one that ends later wins",
       {evs(2, 3, {{"url", "short"}}), evs(2, 6, {{"url", "long"}})},
       {{0, 2, kBase}, {2, 6, with_url("long")}, {8, 2, kBase}}},
      {"same start and end: the first listed wins",
       {evs(2, 3, {{"url", "first"}}), evs(2, 3, {{"url", "second"}})},
       {{0, 2, kBase}, {2, 3, with_url("first")}, {5, 5, kBase}}},
      {"neighbouring subs with equal fields join",
       {evs(2, 3, {{"url", "a"}}), evs(5, 3, {{"url", "a"}, {"x", 1}})},
       {{0, 2, kBase}, {2, 6, with_url("a")}, {8, 2, kBase}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_pieces(merge({evs(0, 10, kBase, 1)}, c.sub), c.expected);
  }
  // A base event without length never takes part.
  expect_pieces(merge({evs(5, 0, kBase, 1)}, {evs(0, 10, {{"url", "a"}})}), {{5, 0, kBase}});
}

TEST(MergeSubwatcherFields, ConflictPolicy) {
  const Json base_data = {{"app", "browser"}, {"title", "base"}};
  const Json sub_data = {{"title", "sub"}, {"url", nullptr}};
  expect_pieces(merge({evs(0, 10, base_data, 1)}, {evs(0, 10, sub_data)}, "base_wins"),
                {{0, 10, {{"app", "browser"}, {"title", "base"}, {"url", nullptr}}}});
  expect_pieces(merge({evs(0, 10, base_data, 1)}, {evs(0, 10, sub_data)}, "sub_wins"),
                {{0, 10, {{"app", "browser"}, {"title", "sub"}, {"url", nullptr}}}});
}

TEST(MergeSubwatcherFields, FollowsBaseInputOrder) {
  // Base not in time order; one sub event feeds both, and a later sub the second.
  auto out = merge({evs(20, 10, kBase, 1), evs(0, 10, kBase, 2)},
                   {evs(5, 20, {{"url", "a"}}), evs(27, 10, {{"url", "b"}})});
  ASSERT_EQ(out.size(), 5u);
  expect_pieces({out[0], out[1], out[2]}, {{20, 5, with_url("a")}, {25, 2, kBase}, {27, 3, with_url("b")}}, 1);
  expect_pieces({out[3], out[4]}, {{0, 5, kBase}, {5, 5, with_url("a")}}, 2);
}

}  // namespace
}  // namespace hl::transform
