/*
 * Checks how events get a category from ranked classes and tags from tag rules, and that neither a
 * shared memo nor a stop test that lets the call finish changes the outcome. Small builders turn
 * literals into events, rules and classes; table cases then go through categorize or tag, and the
 * "$category" or "$tags" value written to the data is compared. The memo tests first compute
 * results without a memo and use them as the truth for calls that share one, in sequence and
 * across threads. The last test covers building regex rules, their errors and the sharing of
 * compiled patterns.
 */
#include "hl/transform/classify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hl::transform {
namespace {

using models::DateTime;
using models::Duration;
using models::Event;
using models::Json;

// Timestamp and duration both follow from the id (id 3 gives 3 s after the epoch and a length of 3
// s), so a test can work out an event's expected fields from its id alone.
Event event_with(Json data, int64_t id = 1) {
  return Event{id, DateTime::from_unix_nanos(id * 1'000'000'000), Duration::from_secs(id), std::move(data)};
}

Rule regex_rule(std::string_view pattern, bool ignore_case = false,
                std::optional<std::vector<std::string>> keys = std::nullopt) {
  // A pattern that does not compile fails the test but does not end it: the rule that never
  // matches takes its place, so the missing result is not dereferenced.
  auto r = RegexRule::create(pattern, ignore_case, std::move(keys));
  EXPECT_TRUE(r.has_value()) << pattern;
  return r ? Rule::regex(std::move(*r)) : Rule::none();
}

CategoryClass cls(std::vector<std::string> name, Rule rule, std::optional<int64_t> priority = std::nullopt) {
  return CategoryClass{priority, std::move(name), std::move(rule)};
}

// Runs one event through categorize. at() throws if the result is empty or has no "$category",
// which GoogleTest reports as a failure of the calling test.
Json category_of(std::vector<CategoryClass> classes, Json data) {
  std::vector<Event> events;
  events.push_back(event_with(std::move(data)));
  auto out = categorize(std::move(events), classes);
  return out.at(0).data.at("$category");
}

TEST(Categorize, RankAndTies) {
  // Holds both "GitHub" and "Firefox", so in most cases below two classes match and rank alone
  // decides. nlohmann::json reads a brace list of pairs that start with a string as an object and
  // other lists as arrays, so {"Work", "Code"} is a category of two names.
  const Json title = {{"title", "GitHub - Firefox"}};
  struct Case {
    const char* what;
    std::vector<CategoryClass> classes;
    Json expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no classes", {}, {"Uncategorized"}});
  cases.push_back({"nothing matches", {cls({"Work"}, regex_rule("Slack"))}, {"Uncategorized"}});
  // The nameless class matches and has by far the higher priority, so it would win if its name
  // were not looked at.
  cases.push_back({"empty name is never chosen",
                   {cls({"Work"}, regex_rule("Firefox")), cls({}, regex_rule("GitHub"), 1000)},
                   {"Work"}});
  cases.push_back(
      {"same depth: the later wins", {cls({"A"}, regex_rule("GitHub")), cls({"B"}, regex_rule("Firefox"))}, {"B"}});
  cases.push_back({"deeper wins wherever it stands",
                   {cls({"Work", "Code"}, regex_rule("GitHub")), cls({"Web"}, regex_rule("Firefox"))},
                   {"Work", "Code"}});
  // These cases fix the scale between the two kinds of rank: priority 25 lies between two names
  // and three, and priority 20 ties with two names.
  cases.push_back({"priority 25 beats depth 2",
                   {cls({"P"}, regex_rule("Git"), 25), cls({"D", "2"}, regex_rule("Fire"))},
                   {"P"}});
  cases.push_back({"priority 25 loses to depth 3",
                   {cls({"D", "3", "x"}, regex_rule("Fire")), cls({"P"}, regex_rule("Git"), 25)},
                   {"D", "3", "x"}});
  // This case and the next hold the same two classes in opposite order. As the ranks tie, position
  // alone must change the winner.
  cases.push_back({"priority equal to depth rank: later wins (priority last)",
                   {cls({"D", "2"}, regex_rule("Fire")), cls({"P"}, regex_rule("Git"), 20)},
                   {"P"}});
  cases.push_back({"priority equal to depth rank: later wins (depth last)",
                   {cls({"P"}, regex_rule("Git"), 20), cls({"D", "2"}, regex_rule("Fire"))},
                   {"D", "2"}});
  cases.push_back({"zero priority ranks below any depth",
                   {cls({"Z"}, regex_rule("Git"), 0), cls({"A"}, regex_rule("Fire"))},
                   {"A"}});
  // "Uncategorized" stands for no match at all, not for a low rank, so a class below zero is still
  // chosen when it is alone.
  cases.push_back({"negative priority still matches when alone", {cls({"N"}, regex_rule("Git"), -5)}, {"N"}});
  // Catches a comparison by subtraction, where INT64_MAX - INT64_MIN overflows, and an unsigned
  // one, where INT64_MIN would be the larger.
  cases.push_back({"signed comparison of extreme priorities",
                   {cls({"Max"}, regex_rule("Git"), INT64_MAX), cls({"Min"}, regex_rule("Fire"), INT64_MIN)},
                   {"Max"}});
  // The classes that must not match have three names and "Low" has one, so a single false match
  // would change the winner.
  cases.push_back({"None and empty patterns never match",
                   {cls({"Low"}, regex_rule("Fire")), cls({"None", "x", "y"}, Rule::none()),
                    cls({"Empty", "x", "y"}, regex_rule("")), cls({"EmptyI", "x", "y"}, regex_rule("", true))},
                   {"Low"}});
  cases.push_back({"case flag", {cls({"CS"}, regex_rule("github")), cls({"CI"}, regex_rule("github", true), 1)},
                   {"CI"}});
  for (auto& c : cases) {
    EXPECT_EQ(category_of(std::move(c.classes), title), c.expected) << c.what;
  }
}

// Each case gives one rule and one data object and says whether the rule must match. The same
// table runs through categorize and tag, so the two cannot drift apart in what they search.
TEST(Categorize, WhichValuesAreSearched) {
  struct Case {
    const char* what;
    Rule rule;
    Json data;
    bool match;
  };
  std::vector<Case> cases;
  cases.push_back({"any top-level string", regex_rule("needle"), {{"a", 1}, {"b", "hay needle"}}, true});
  // Both the integer and the floating-point form would contain "42" if numbers were turned into
  // text.
  cases.push_back({"numbers are not searched", regex_rule("42"), {{"n", 42}, {"f", 42.0}}, false});
  cases.push_back({"nested values are not searched",
                   regex_rule("needle"),
                   {{"obj", {{"x", "needle"}}}, {"arr", {"needle"}}},
                   false});
  cases.push_back({"booleans and null are not searched", regex_rule("true|null"), {{"b", true}, {"z", nullptr}}, false});
  cases.push_back({"select_keys: only the listed keys",
                   regex_rule("needle", false, std::vector<std::string>{"title"}),
                   {{"app", "needle"}, {"title", "hay"}},
                   false});
  cases.push_back({"select_keys: any listed key",
                   regex_rule("needle", false, std::vector<std::string>{"missing", "num", "obj", "title"}),
                   {{"num", 1}, {"obj", {{"t", "needle"}}}, {"title", "a needle"}},
                   true});
  // The pattern has an alternative for the number and one for the nested strings, so turning any
  // of these values into text would show up as a match.
  cases.push_back({"select_keys: non-string values are passed over",
                   regex_rule("1|needle", false, std::vector<std::string>{"num", "arr", "obj", "nul"}),
                   {{"num", 1}, {"arr", {"needle"}}, {"obj", {{"t", "needle"}}}, {"nul", nullptr}},
                   false});
  // The old value is searched before the new category replaces it. The next case has it as an
  // array, the form categorize itself writes, so an earlier result does not feed into a later one.
  cases.push_back({"a string $category is searched", regex_rule("^Old$"), {{"$category", "Old"}}, true});
  cases.push_back({"an array $category is not", regex_rule("^Old$"), {{"$category", {"Old"}}}, false});
  cases.push_back({"search, not whole-text match", regex_rule("b"), {{"t", "abc"}}, true});
  for (auto& c : cases) {
    std::vector<CategoryClass> classes;
    // The rule is copied, not moved, because the tag half below needs it again.
    classes.push_back(cls({"Hit"}, c.rule));
    Json expected = c.match ? Json{"Hit"} : Json{"Uncategorized"};
    EXPECT_EQ(category_of(std::move(classes), c.data), expected) << c.what;
    // tag applies the same matching.
    std::vector<TagRule> tags;
    tags.push_back({"t", c.rule});
    std::vector<Event> events;
    events.push_back(event_with(c.data));
    // Without a match the key is still written, with an empty array; tags have no counterpart to
    // "Uncategorized".
    Json expected_tags = c.match ? Json{"t"} : Json::array();
    EXPECT_EQ(tag(std::move(events), tags).at(0).data.at("$tags"), expected_tags) << c.what;
  }
}

TEST(Categorize, EveryEventKeepsItsFieldsAndGetsItsOwnCategory) {
  std::vector<CategoryClass> classes;
  classes.push_back(cls({"Web"}, regex_rule("Firefox")));
  classes.push_back(cls({"Chat"}, regex_rule("Slack")));
  std::vector<Event> events;
  // Equal data objects share a result; objects differing in any string must not.
  const Json datas[] = {
      {{"app", "Firefox"}},
      {{"app", "Slack"}},
      {{"app", "Firefox"}},
      {{"app", "Other"}, {"title", "Slack"}},
      {{"app", "Other"}},
      {{"app", "Other"}, {"$category", {"Stale"}}},
  };
  int64_t id = 1;
  for (const auto& d : datas) events.push_back(event_with(d, id++));
  auto out = categorize(std::move(events), classes);
  const Json expected[] = {{"Web"}, {"Chat"}, {"Web"}, {"Chat"}, {"Uncategorized"}, {"Uncategorized"}};
  ASSERT_EQ(out.size(), std::size(datas));
  for (size_t i = 0; i < out.size(); ++i) {
    // Ids were given out from 1 in list order, so position i must hold id i + 1; this also shows
    // that the order is kept.
    const auto n = static_cast<int64_t>(i + 1);
    EXPECT_EQ(out[i].id, n);
    EXPECT_EQ(out[i].timestamp, DateTime::from_unix_nanos(n * 1'000'000'000));
    EXPECT_EQ(out[i].duration, Duration::from_secs(n));
    EXPECT_EQ(out[i].data.at("$category"), expected[i]) << i;
    EXPECT_EQ(out[i].data.at("app"), datas[i].at("app"));
    // The data grows by one member, except where "$category" was there before and is overwritten.
    EXPECT_EQ(out[i].data.size(), datas[i].size() + (datas[i].contains("$category") ? 0 : 1));
  }
  EXPECT_TRUE(categorize({}, classes).empty());
}

TEST(Categorize, EngineFailureCountsAsNoMatch) {
  std::vector<CategoryClass> classes;
  classes.push_back(cls({"Fallback"}, regex_rule("a")));
  classes.push_back(cls({"Pathological", "deep"}, regex_rule("(a|aa)+$")));
  // The 40 letters can be split into "a" and "aa" in 165,580,141 ways, and the '!' stops each of
  // them from reaching the end, which exhausts a backtracking matcher. The class with this pattern
  // is the deeper one, so it would beat "Fallback" if a failure counted as a match.
  Json data = {{"t", std::string(40, 'a') + "!"}};
  EXPECT_EQ(category_of(std::move(classes), data), Json{"Fallback"});
}

// Each pair of class lists differs in one way that changes the outcome for `data`; the second
// list, run on the memo the first filled, must still get its own outcome.
TEST(CategorizeMemo, ClassesThatDifferInAnyWayShareNothing) {
  const Json data = {{"app", "Code"}, {"title", "code review"}};
  // Both rules match the title and the ranks tie, so the base list gives "Web", the later class.
  // Most variants below weaken or remove that second class and so give "Work".
  auto base = [] {
    std::vector<CategoryClass> c;
    c.push_back(cls({"Work"}, regex_rule("code")));
    c.push_back(cls({"Web"}, regex_rule("review")));
    return c;
  };
  auto with_second = [&](std::vector<std::string> name, Rule rule, std::optional<int64_t> priority = std::nullopt) {
    auto c = base();
    c[1] = cls(std::move(name), std::move(rule), priority);
    return c;
  };
  struct Case {
    const char* what;
    std::vector<CategoryClass> first, second;
  };
  std::vector<Case> cases;
  cases.push_back({"names", base(), with_second({"Web", "Page"}, regex_rule("review"))});
  cases.push_back({"priority", base(), with_second({"Web"}, regex_rule("review"), 5)});
  // "review" stands only in the title, so limiting the rule to "app" makes it miss.
  cases.push_back({"selected keys", base(), with_second({"Web"}, regex_rule("review", false, std::vector<std::string>{"app"}))});
  cases.push_back({"case flag", with_second({"Web"}, regex_rule("REVIEW")), with_second({"Web"}, regex_rule("REVIEW", true))});
  cases.push_back({"pattern", base(), with_second({"Web"}, regex_rule("nothing"))});
  cases.push_back({"none rule", base(), with_second({"Web"}, Rule::none())});
  auto swapped = base();
  std::swap(swapped[0], swapped[1]);
  cases.push_back({"order", base(), swapped});
  for (const auto& c : cases) {
    const Json alone_first = category_of(c.first, data);
    const Json alone_second = category_of(c.second, data);
    // Guards the test itself: if both lists gave the same category, an outcome wrongly taken from
    // the other list would go unnoticed.
    ASSERT_NE(alone_first, alone_second) << c.what;
    CategorizeMemo memo;
    // The first list runs again at the end, to show that the second list's outcome did not replace
    // its own in the memo.
    for (const auto* classes : {&c.first, &c.second, &c.first}) {
      std::vector<Event> events;
      events.push_back(event_with(data));
      auto out = categorize(std::move(events), *classes, &memo);
      EXPECT_EQ(out.at(0).data.at("$category"), classes == &c.first ? alone_first : alone_second) << c.what;
    }
  }
}

// Outcomes by object and by text across calls and threads: each event keeps its own data
// (number forms included) and gets the category the same call without a memo gives.
TEST(CategorizeMemo, CallsAndThreadsSharingOneGetWhatEachGetsAlone) {
  std::vector<CategoryClass> classes;
  classes.push_back(cls({"Work"}, regex_rule("code|term")));
  classes.push_back(cls({"Work", "Docs"}, regex_rule("Docs", false, std::vector<std::string>{"title"})));
  classes.push_back(cls({"Web"}, regex_rule("firefox", true)));
  // Two objects differ only in 1 against 1.0, which nlohmann::json compares as equal, and two hold
  // the same members written in a different order.
  const std::vector<Json> datas = {
      {{"app", "code"}, {"title", "main.cpp"}},
      {{"app", "Firefox"}, {"title", "Docs"}},
      {{"app", "Firefox"}, {"title", "News"}},
      {{"app", "term"}, {"n", 1}},
      {{"app", "term"}, {"n", 1.0}},
      {{"app", "other"}, {"n", 1}},
      {{"title", "News"}, {"app", "Firefox"}},
      {{"app", "other"}, {"$category", {"Stale"}}},
  };
  // A list in which some events share data objects and others hold equal data of their own.
  auto events = [&] {
    std::vector<Event> out;
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < datas.size(); ++i) {
        out.push_back(event_with(datas[i], static_cast<int64_t>(out.size() + 1)));
        // The middle round adds each event twice, with the same id and a copy of the same data.
        // The list has 3 * 8 + 8 = 32 events.
        if (round == 1) out.push_back(out.back());
      }
    }
    return out;
  };
  std::vector<std::string> alone;
  // Results are compared as JSON text because comparing Json values would not tell 1 from 1.0.
  for (const auto& e : categorize(events(), classes)) alone.push_back(e.to_json_text());

  auto texts = [](const std::vector<Event>& out) {
    std::vector<std::string> t;
    for (const auto& e : out) t.push_back(e.to_json_text());
    return t;
  };
  CategorizeMemo memo;
  // events() builds new data objects for every call, so from the second call on the memo can
  // recognise them only by their text.
  for (int call = 0; call < 3; ++call) EXPECT_EQ(texts(categorize(events(), classes, &memo)), alone) << call;
  // The same data objects again: found by object.
  auto again = events();
  // `again` is passed by copy and stays unchanged, so the second call gets the very objects the
  // first one saw.
  EXPECT_EQ(texts(categorize(again, classes, &memo)), alone);
  EXPECT_EQ(texts(categorize(again, classes, &memo)), alone);
  EXPECT_GT(memo.bytes(), 0u);

  // A new memo, so that the threads also compete to fill it instead of only reading what is there.
  CategorizeMemo threads_memo;
  std::vector<std::vector<std::string>> got(8);
  {
    std::vector<std::thread> threads;
    // Each thread writes to its own slot, and `got` is not resized while they run, so the slots
    // need no lock.
    for (auto& g : got) {
      threads.emplace_back([&] {
        // Fresh data objects, found by their texts, and one list's objects, found as objects.
        for (int call = 0; call < 20; ++call) g = texts(categorize(call % 2 ? events() : again, classes, &threads_memo));
      });
    }
    // The joins must come before `got` is read, and before the vector goes away: destroying a
    // thread that is still joinable ends the program.
    for (auto& t : threads) t.join();
  }
  for (const auto& g : got) EXPECT_EQ(g, alone);

  // A memo that can keep nothing keeps nothing and changes nothing.
  CategorizeMemo full(0);
  // Run twice, because a wrongly kept outcome could only show in the second call.
  EXPECT_EQ(texts(categorize(events(), classes, &full)), alone);
  EXPECT_EQ(texts(categorize(events(), classes, &full)), alone);
  EXPECT_EQ(full.bytes(), 0u);
  // A small limit may let the memo keep some outcomes or none; what counts is that the limit holds
  // and the results stay right.
  CategorizeMemo small(1000);
  EXPECT_EQ(texts(categorize(events(), classes, &small)), alone);
  EXPECT_LE(small.bytes(), 1000u);
}

// The stop test is asked at the start and between texts being classified, never again for
// texts the memo knows; a call that is stopped gives nothing.
TEST(Categorize, StopsWhenAsked) {
  std::vector<CategoryClass> classes;
  classes.push_back(cls({"Work"}, regex_rule("code")));
  std::vector<Event> events;
  // The running "n" makes all 100 texts different, so no outcome is shared and there is room to
  // ask between them.
  for (int i = 0; i < 100; ++i) events.push_back(event_with({{"app", i % 2 ? "code" : "other"}, {"n", i}}, i + 1));
  const auto alone = categorize(events, classes);
  int asked = 0;
  auto stop_after = [&](int n) {
    // Says no n times and then yes. The count lives outside the function, so a test can read how
    // often it was asked; it has to be set back to 0 before each new count.
    return std::function<bool()>([&asked, n] { return ++asked > n; });
  };
  EXPECT_FALSE(categorize(events, classes, nullptr, stop_after(0)).has_value());
  EXPECT_EQ(asked, 1);
  asked = 0;
  EXPECT_FALSE(categorize(events, classes, nullptr, stop_after(3)).has_value());
  // Three times no and then yes makes four questions; a fifth would mean the call went on after
  // being told to stop.
  EXPECT_EQ(asked, 4);
  asked = 0;
  auto done = categorize(events, classes, nullptr, stop_after(1000));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, alone);
  EXPECT_GT(asked, 1);

  CategorizeMemo memo;
  // Fills the memo with every text, so the call below has nothing left to classify and asks just
  // once, at its start.
  ASSERT_TRUE(categorize(events, classes, &memo, stop_after(1000)).has_value());
  asked = 0;
  done = categorize(events, classes, &memo, stop_after(1000));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, alone);
  EXPECT_EQ(asked, 1);
}

TEST(Tag, CollectsSortedUniqueNames) {
  std::vector<TagRule> tags;
  tags.push_back({"a", regex_rule("x")});
  tags.push_back({"B", regex_rule("y")});
  tags.push_back({"a", regex_rule("y")});  // same name, matches too
  tags.push_back({"", regex_rule("z")});
  tags.push_back({"never", Rule::none()});
  tags.push_back({"never2", regex_rule("")});
  // Looks in two keys that both match in the first case, and must still give its name once.
  tags.push_back({"twice", regex_rule("x", false, std::vector<std::string>{"p", "q"})});
  struct Case {
    Json data;
    Json expected;
  };
  const Case cases[] = {
      {{{"p", "x"}, {"q", "xy"}}, {"B", "a", "twice"}},
      {{{"p", "z"}}, {""}},
      {{{"p", "none"}, {"$tags", {"old"}}}, Json::array()},
      {{{"other", "x"}}, {"a"}},
  };
  std::vector<Event> events;
  for (const auto& c : cases) events.push_back(event_with(c.data));
  auto out = tag(std::move(events), tags);
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].data.at("$tags"), cases[i].expected) << i;
}

TEST(RegexRule, BuildingAndItsErrors) {
  // An empty key list is an error and not the same as std::nullopt, which searches all top-level
  // strings.
  auto empty_keys = RegexRule::create("x", false, std::vector<std::string>{});
  ASSERT_FALSE(empty_keys.has_value());
  EXPECT_EQ(empty_keys.error().kind, RegexError::Kind::Parse);
  EXPECT_EQ(empty_keys.error().position, 0u);
  EXPECT_EQ(empty_keys.error().message, "select_keys must not be empty");

  auto bad = RegexRule::create("(unclosed", true, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, RegexError::Kind::Parse);

  // The ignore_case flag and a leading "(?i)" must lead to one and the same compiled regex. The
  // pointers are compared, so two equal but separate regexes would fail. The key lists differ on
  // purpose: they belong to the rule and do not prevent sharing.
  auto flagged = RegexRule::create("rule-share", true, std::nullopt);
  auto prefixed = RegexRule::create("(?i)rule-share", false, std::vector<std::string>{"title"});
  auto plain = RegexRule::create("rule-share", false, std::nullopt);
  ASSERT_TRUE(flagged && prefixed && plain);
  EXPECT_EQ(flagged->regex().get(), prefixed->regex().get());
  EXPECT_NE(flagged->regex().get(), plain->regex().get());
  EXPECT_FALSE(flagged->select_keys().has_value());
  EXPECT_EQ(prefixed->select_keys(), std::vector<std::string>{"title"});
  EXPECT_FALSE(flagged->empty_pattern());
  auto empty = RegexRule::create("", true, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty_pattern());
}

}  // namespace
}  // namespace hl::transform
