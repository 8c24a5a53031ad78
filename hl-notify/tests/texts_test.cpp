// Durations, summaries, labels, scores, and the grouping of time per category.
#include <gtest/gtest.h>

#include "hl/notify/categories.h"
#include "hl/notify/texts.h"

namespace hl::notify {
namespace {

using models::Json;

// Checks the pure functions behind the notices: those that turn seconds, category totals and
// scores into text, and those that read the server's JSON answers and the classes setting. Inputs
// are written in the tests, so no server, clock or files are involved. In production order an
// answer becomes a `TimeMap` of seconds per category, is regrouped, and is then turned into a
// summary or a score message. The cases sit mostly on boundaries such as exact limits, empty maps
// and malformed entries.
TEST(Texts, FormatDuration) {
  // Units that are zero are skipped, and seconds appear only below one minute: 3630 is an hour and
  // 30 s and gives `1h`. 90061 is 86400 + 3600 + 60 + 1, so one of each unit with the last second
  // dropped. Negative input counts as zero.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"}, {59, "59s"}, {60, "1m"}, {90, "1m"}, {3630, "1h"}, {3661, "1h 1m"}, {86400, "1d"}, {90061, "1d 1h 1m"},
      {172800, "2d"}, {-5, "0s"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_duration(secs), text) << secs;
}

TEST(Texts, SummariesPickTheLargestAboveTwoPercent) {
  // 110 active minutes: Work 65, Media 40, Comms exactly 2 %, Games below.
  TimeMap day{{"All", 6600}, {"Work > Programming", 3000}, {"Work", 900}, {"Media > Video", 2400}, {"Comms", 132}, {"Games", 10}};
  auto summary = checkin_summary(day);
  // The check-in adds children to their top-level category: 3000 + 900 s is 65 minutes of Work.
  // Comms has 132 of 6600 s, exactly 2 %, and is left out because the share must be above the
  // limit.
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary_message(summary), "- \U0001F4BC Work: 1h 5m\n- \U0001F4F1 Media: 40m");

  TimeMap five{{"All", 1000}, {"A", 100}, {"B", 200}, {"C", 300}, {"D", 150}, {"E", 250}};
  auto four = checkin_summary(five);
  // At most four entries, largest first: C, E, B, D. A is dropped despite its 10 % share.
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[0].first, "\U0001F4CA C");
  EXPECT_EQ(four[3].first, "\U0001F4CA D");
  // A total of zero gives no shares to compare, so the summary is empty even though Work has time.
  EXPECT_TRUE(checkin_summary(TimeMap{{"All", 0}, {"Work", 10}}).empty());

  auto detailed = detailed_summary(group_times(day, CategoryGrouping::Hierarchy));
  // Parents and children are separate rows here: Work, its child, Media and its child. Comms and
  // Games fall under the same 2 % limit.
  ASSERT_EQ(detailed.size(), 4u);
  EXPECT_EQ(detailed[0], (SummaryEntry{"\U0001F4BC Work", "1h 5m"}));
  // The child gets the general emoji, since its full path is not one of the known names.
  EXPECT_EQ(detailed[1], (SummaryEntry{"\U0001F4CA Work > Programming", "50m"}));
}

TEST(Texts, EmojiMatchesWholeNamesInAnyCase) {
  // Case is ignored only for the lookup; the label keeps the spelling it was given.
  EXPECT_EQ(category_emoji("WORK"), "\U0001F4BC WORK");
  EXPECT_EQ(category_emoji("work"), "\U0001F4BC work");
  EXPECT_EQ(category_emoji("Writing"), "\u270D\uFE0F Writing");
  // A known name inside a longer one, as `Media` here or `Work` in `Workshop`, does not count as a
  // match.
  EXPECT_EQ(category_emoji("Social Media"), "\U0001F4CA Social Media");
  EXPECT_EQ(category_emoji("Workshop"), "\U0001F4CA Workshop");
}

TEST(Texts, ProductivityScore) {
  auto rules = [](std::vector<std::pair<CategoryPath, Json>> list) {
    std::vector<ClassSetting> out;
    for (auto& [name, data] : list) out.push_back(ClassSetting{std::nullopt, name, {"regex", "x", false}, data});
    return out;
  };
  // Covers a number, a number given as a string, and a second rule for the same path whose 9 must
  // not replace the first rule's 2.
  auto with = rules({{{"Work"}, Json{{"score", 2}}}, {{"Media"}, Json{{"score", "-1.5"}}}, {{"Work"}, Json{{"score", 9}}}});
  EXPECT_EQ(extract_score({"Work", "Programming"}, with), 2.0);  // inherited, first rule only
  EXPECT_EQ(extract_score({"Media"}, with), -1.5);
  // A category that no rule covers scores zero instead of failing.
  EXPECT_EQ(extract_score({"Other"}, with), 0.0);
  // 3 h of work (+6), 1 h of media (-1.5): +4.5, 75 % productive.
  TimeMap day{{"All", 14400}, {"Work > Programming", 10800}, {"Media", 3600}};
  EXPECT_EQ(productivity_message(day, with), "+4.5 (75.0% productive)");
  // A rule without a score leaves its time neutral, which is neither positive nor productive, so
  // both figures are zero. With no time at all there is no message.
  EXPECT_EQ(productivity_message(day, rules({{{"Work"}, Json::object()}})), "+0.0 (0.0% productive)");
  EXPECT_EQ(productivity_message(TimeMap{{"All", 0}}, with), std::nullopt);
}

TEST(TimePerCategory, AnswersAreReadAndGrouped) {
  Json answer = Json::parse(R"({"duration": 1000, "cat_events": [
      {"duration": 600, "data": {"$category": ["Work", "Programming"]}},
      {"duration": 300, "data": {"$category": ["Work"]}},
      {"duration": 50, "data": {"$category": "Media > Video"}},
      {"duration": 20, "data": {"$category": null}},
      {"duration": 10, "data": {"$category": []}},
      {"duration": 5, "data": {}},
      {"duration": -5, "data": {"$category": ["Bad"]}},
      {"duration": 1e300, "data": {"$category": ["Bad"]}},
      "not an event"]})");
  TimeMap leaf = read_time_answer(answer);
  // Null and empty categories go to `Unknown`, 20 + 10 = 30. Events are skipped when they have no
  // category key, a negative or unrepresentably large duration, or are not objects. `All` is the
  // answer's own 1000, not the sum of 980.
  EXPECT_EQ(leaf, (TimeMap{{"All", 1000}, {"Work > Programming", 600}, {"Work", 300}, {"Media > Video", 50}, {"Unknown", 30}}));
  // `Work` is 600 + 300. `All` is carried over and not added up again.
  EXPECT_EQ(group_times(leaf, CategoryGrouping::TopLevel),
            (TimeMap{{"All", 1000}, {"Work", 900}, {"Media", 50}, {"Unknown", 30}}));
  // Each parent gets its own time plus that of its children, and is created if missing, as `Media`
  // is here. The rows therefore overlap and must not be summed.
  EXPECT_EQ(group_times(leaf, CategoryGrouping::Hierarchy),
            (TimeMap{{"All", 1000}, {"Work > Programming", 600}, {"Work", 900}, {"Media > Video", 50}, {"Media", 50}, {"Unknown", 30}}));
  EXPECT_EQ(read_time_answer(Json::object()), (TimeMap{{"All", 0}}));
  // Without a usable total the categories are summed.
  EXPECT_EQ(read_time_answer(Json{{"duration", -1}, {"cat_events", {Json{{"duration", 7}, {"data", {{"$category", "A"}}}}}}}),
            (TimeMap{{"All", 7}, {"A", 7}}));

  // Activity needs more than 10 seconds; exactly 10 is still none. An answer without a numeric
  // duration gives `nullopt`, which keeps an unreadable answer apart from an inactive user.
  EXPECT_EQ(read_activity_answer(Json{{"duration", 10.0}}), false);
  EXPECT_EQ(read_activity_answer(Json{{"duration", 10.5}}), true);
  EXPECT_EQ(read_activity_answer(Json::object()), std::nullopt);
  EXPECT_EQ(read_activity_answer(Json{{"duration", "10"}}), std::nullopt);
}

TEST(TimePerCategory, ClassesSetting) {
  // An entry may be an object or a list in the order id, name, rule. The second entry shows that
  // the id may be null, and that the data and a `none` rule's regex may be left out.
  auto ok = read_classes(Json::parse(R"([{"id": 3, "name": ["Work"], "rule": {"type": "regex", "regex": "a"}, "data": {"score": 1}},
                                         [null, ["Media"], {"type": "none"}]])"));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ(ok->at(0).id, 3);
  // `ignore_case` was not given and is read as false.
  EXPECT_EQ(ok->at(0).rule, (CategorySpec{"regex", "a", false}));
  EXPECT_EQ(ok->at(1).name, CategoryPath{"Media"});
  // One bad entry fails the whole list, and the error names its first problem. 2147483648 is one
  // more than the largest 32-bit signed integer, and `1.0` is refused because it is written as a
  // floating point number, although its value is whole.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"name": ["x"]})", "invalid type: map, expected a sequence"},
      {R"([{"name": ["x"]}])", "missing field `rule`"},
      {R"([{"rule": {"type": "regex"}}])", "missing field `name`"},
      {R"([{"name": ["x"], "rule": {}}])", "missing field `type`"},
      {R"([{"id": 2147483648, "name": ["x"], "rule": {"type": "regex"}}])", "invalid value: integer `2147483648`, expected i32"},
      {R"([{"id": 1.0, "name": ["x"], "rule": {"type": "regex"}}])", "invalid type: floating point `1`, expected i32"},
  };
  for (const auto& [text, error] : bad) {
    auto r = read_classes(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
}

}  // namespace
}  // namespace hl::notify
