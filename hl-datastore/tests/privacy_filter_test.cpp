// Privacy filters: reading and checking a rule list, matching, and applying drop and redact.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hl/datastore/datastore.h"
#include "hl/datastore/privacy.h"
#include "hl/transform/regex.h"
#include "privacy_filter.h"

namespace hl::datastore {
namespace {

using models::Event;
using models::Json;

// Parses a list that the test expects to be valid. EXPECT is used because the function returns a
// value, which gtest's ASSERT macros do not allow; on a parse error the failure is recorded and
// the test goes on with an empty rule list.
PrivacyRules rules_of(const std::string& text) {
  auto parsed = privacy_filters_parse(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return std::make_shared<const LoadedPrivacyRules>(parsed ? std::move(*parsed) : PrivacyRuleList{});
}

// Builds an event with a fixed id, time and duration around the given data, so a test can check
// that filtering leaves those fields alone. Tests that store the event must clear the id first.
Event event_with(Json data) {
  Event e;
  e.id = 7;
  e.timestamp = models::DateTime::from_parts(1'700'000'000, 0);
  e.duration = models::Duration::from_secs(5);
  e.data = std::move(data);
  return e;
}

// The counterpart for lists that must be refused. If the text parses after all, the failure is
// recorded and an empty string comes back, which then fails the callers' message checks too.
std::string parse_error(const std::string& text) {
  auto parsed = privacy_filters_parse(text);
  EXPECT_FALSE(parsed) << text;
  return parsed ? std::string() : parsed.error();
}

TEST(PrivacyRuleList, AcceptsObjectAndArrayForms) {
  // The array form is positional: enabled, bucket prefix, field, pattern, action, replacement. An
  // action may be a plain string or an object with one key holding null, and the unknown key
  // `comment` is accepted whatever is nested in it.
  auto parsed = privacy_filters_parse(R"([
    {"enabled": true, "field": "title", "pattern": "x", "action": "drop", "comment": {"a": [1, {"b": 2}]}},
    [false, "hl-", "a.b", "y", {"redact": null}, "***"],
    {"enabled": true, "bucket_prefix": null, "field": "t", "pattern": "z", "action": {"drop": null},
     "replacement": null}
  ])");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 3u);
  const PrivacyFilterRule& second = (*parsed)[1];
  EXPECT_FALSE(second.enabled);
  EXPECT_EQ(second.bucket_prefix, "hl-");
  EXPECT_EQ(second.action, PrivacyFilterAction::Redact);
  EXPECT_EQ(second.replacement, "***");
  // The dotted field is split once at parsing, so "a.b" is held as the two steps "a" and "b".
  EXPECT_EQ(second.path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*parsed)[2].action, PrivacyFilterAction::Drop);
  // An explicit null prefix reads the same as a missing one: no prefix at all, not an empty
  // string.
  EXPECT_FALSE((*parsed)[2].bucket_prefix);
}

TEST(PrivacyRuleList, RefusesMalformedListsNamingLineAndColumn) {
  struct Case {
    std::string text;
    std::string expected;  // a part of the message
  };
  // Expected texts that give a position stop at the word "column", so the tests pin the line but
  // not the exact column. The array form needs exactly six elements, so 5 and 7 are both refused,
  // although the object form may leave out the prefix and the replacement.
  const std::vector<Case> cases = {
      {R"({"enabled": true})", "invalid type: map, expected a sequence at line 1 column"},
      {R"([5])", "invalid type: integer `5`, expected struct PrivacyFilterRule"},
      {R"([{"enabled": true, "enabled": false, "field": "t", "pattern": "x", "action": "drop"}])",
       "duplicate field `enabled`"},
      {R"([{"field": "t", "pattern": "x", "action": "drop"}])", "missing field `enabled`"},
      {R"([{"enabled": true, "field": "t", "pattern": "x", "action": "Drop"}])",
       "unknown variant `Drop`, expected `drop` or `redact`"},
      {R"([{"enabled": true, "field": "t", "pattern": "x", "action": 1}])",
       "invalid type: integer `1`, expected variant identifier"},
      {R"([{"enabled": "yes", "field": "t", "pattern": "x", "action": "drop"}])",
       "invalid type: string \"yes\", expected a boolean"},
      {R"([[true, null, "t", "x", "drop"]])", "invalid length 5, expected struct PrivacyFilterRule with 6 elements"},
      {R"([[true, null, "t", "x", "drop", null, [7]]])",
       "invalid length 7, expected struct PrivacyFilterRule with 6 elements"},
      {"[]\n x", "trailing characters at line 2 column"},
      {"[{\"enabled\": true,\n  \"pattern\": 3}]", "invalid type: integer `3`, expected a string at line 2 column"},
      {"[", "Failed to parse privacy filter rules: "},
  };
  for (const Case& c : cases) {
    std::string message = parse_error(c.text);
    // Errors in the JSON or in its shape carry this prefix. Errors about the content of a
    // well-formed rule do not, as the whole-message comparisons in the next test show.
    EXPECT_TRUE(message.starts_with("Failed to parse privacy filter rules: ")) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.text << "\n -> " << message;
  }
}

TEST(PrivacyRuleList, EveryRuleIsCheckedDisabledOnesIncluded) {
  struct Case {
    std::string rule;
    std::string message;
  };
  // Patterns are quoted in escaped form: a"b appears as a\"b, and x\d appears as x\\d. An empty
  // replacement is treated like a missing one.
  const std::vector<Case> cases = {
      {R"({"enabled": false, "field": "t", "pattern": "a\"b", "action": "redact"})",
       "Redact rule with pattern \"a\\\"b\" is missing `replacement` — add a non-empty replacement string or use "
       "action=drop"},
      {R"({"enabled": false, "field": "t", "pattern": "x", "action": "redact", "replacement": ""})",
       "Redact rule with pattern \"x\" is missing `replacement` — add a non-empty replacement string or use "
       "action=drop"},
      {R"({"enabled": false, "pattern": "x", "action": "redact", "replacement": "r"})",
       "Redact rule with pattern \"x\" is missing `field` — specify which data field to redact (e.g. \"title\")"},
      {R"({"enabled": false, "pattern": "x\\d", "action": "drop"})",
       "Drop rule with pattern \"x\\\\d\" is missing `field` — without a field path the pattern is never evaluated "
       "and every event in the matching bucket is dropped (specify a dotted field path, e.g. \"title\")"},
  };
  const std::string good = R"({"enabled": true, "field": "t", "pattern": "ok", "action": "drop"})";
  for (const Case& c : cases) {
    // The bad rule comes second, after a valid one, so checking must go on past the first rule.
    // The comparison is for equality, so the message stands without a prefix or a position.
    EXPECT_EQ(parse_error("[" + good + "," + c.rule + "]"), c.message);
    // Validation has to give the same message as parsing, since a caller may use it to judge a
    // list before storing it.
    auto validated = validate_privacy_filters("[" + c.rule + "]");
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error(), c.message);
  }
  EXPECT_TRUE(validate_privacy_filters("[" + good + "]"));
  EXPECT_TRUE(validate_privacy_filters("[]"));
}

// Wraps a pattern in a list of one rule. Going through Json escapes backslashes and quotes
// correctly, and the rule can stay disabled because patterns are checked either way.
std::string drop_rule(const std::string& pattern) {
  Json rule = {{"enabled", false}, {"field", "t"}, {"pattern", pattern}, {"action", "drop"}};
  return Json::array({rule}).dump();
}

TEST(PrivacyPatterns, TheLinearEngineRefusesWhatOnlyTheClassificationEngineAccepts) {
  // Lookahead, lookbehind and backreferences. Each pattern is first shown to compile in the
  // classification engine, so the refusal that follows comes from the engine used for filters and
  // not from a typing error.
  for (std::string pattern : {"foo(?=bar)", "foo(?!bar)", "(?<=a)b", "(?<!a)b", "(a)\\1"}) {
    EXPECT_TRUE(transform::Regex::compile(pattern)) << pattern;
    std::string message = parse_error(drop_rule(pattern));
    // The message quotes the pattern with its backslashes escaped, so only the first three
    // characters are compared; none of these patterns has a backslash that early.
    EXPECT_TRUE(message.starts_with("Rule with pattern \"" + pattern.substr(0, 3)) &&
                message.find("has an invalid regex: ") != std::string::npos)
        << message;
  }
  // The empty pattern is valid here and matches any string, as a later test shows.
  for (std::string pattern : {"", "(?i)secret", "^a.c$", "[a-z]+\\d{2}", "\\p{Greek}"})
    EXPECT_TRUE(privacy_filters_parse(drop_rule(pattern))) << pattern;
}

TEST(PrivacyPatterns, NestingAndSizeLimits) {
  auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  // The limit is exact: 250 open groups pass and 251 fail.
  EXPECT_TRUE(compile_privacy_pattern(nested(250)));
  auto too_deep = compile_privacy_pattern(nested(251));
  ASSERT_FALSE(too_deep);
  // The list parser passes the compile error on behind its own text, so the reason stays visible
  // to whoever entered the rule.
  EXPECT_NE(parse_error(drop_rule(nested(251))).find("has an invalid regex: exceeds the nesting limit"),
            std::string::npos);
  // Escaped parentheses and parentheses inside a class do not nest.
  std::string flat;
  // Each round adds two opening parentheses, 600 in total, yet the depth stays 0. A counter that
  // overlooked escapes or classes would go past 250 and refuse the pattern.
  for (int i = 0; i < 300; ++i) flat += "\\([(]";
  EXPECT_TRUE(compile_privacy_pattern(flat));
  // The limit applies to the compiled size, not to the repeat count: a thousand repeats of the
  // large Unicode letter class exceed 10 MiB (10 * 1024 * 1024 bytes), while a thousand repeats of
  // [a-z] fit.
  auto huge = compile_privacy_pattern("\\pL{1000}");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "compiled pattern exceeds the size limit of 10485760 bytes");
  EXPECT_TRUE(compile_privacy_pattern("[a-z]{1000}"));
}

TEST(PrivacyApply, DropAndRedactFollowDottedPathsIntoNestedObjects) {
  // A redact rule replaces the whole value, not just the matched part: "my bank account" becomes
  // "[hidden]". Sibling keys such as `url` are untouched.
  PrivacyRules rules = rules_of(R"([
    {"enabled": true, "field": "browser.tab.title", "pattern": "bank", "action": "redact", "replacement": "[hidden]"},
    {"enabled": true, "field": "a.b", "pattern": "secret", "action": "drop"}
  ])");
  struct Case {
    Json data;
    std::optional<Json> expected;  // nullopt: dropped
  };
  // Rules act only where the path leads through objects to a string. In the case with "secret" as
  // both key and value, a.b is itself an object, so neither is looked at.
  const std::vector<Case> cases = {
      {{{"browser", {{"tab", {{"title", "my bank account"}, {"url", "x"}}}}}},
       Json{{"browser", {{"tab", {{"title", "[hidden]"}, {"url", "x"}}}}}}},
      {{{"a", {{"b", "top secret"}}}}, std::nullopt},
      // The dotted text as one key is not the path.
      {{{"a.b", "top secret"}}, Json{{"a.b", "top secret"}}},
      // Values that are not strings, and arrays on the way, are left alone.
      {{{"a", {{"b", 42}}}}, Json{{"a", {{"b", 42}}}}},
      {{{"a", {{"b", Json::array({"secret"})}}}}, Json{{"a", {{"b", Json::array({"secret"})}}}}},
      {{{"a", {{"b", {{"secret", "secret"}}}}}}, Json{{"a", {{"b", {{"secret", "secret"}}}}}}},
      {{{"a", Json::array({{{"b", "secret"}}})}}, Json{{"a", Json::array({{{"b", "secret"}}})}}},
      {{{"a", nullptr}}, Json{{"a", nullptr}}},
  };
  for (const Case& c : cases) {
    auto out = privacy_filters_apply(rules, "hl-watcher-window", event_with(c.data));
    if (!c.expected) {
      EXPECT_FALSE(out) << c.data.dump();
      continue;
    }
    ASSERT_TRUE(out) << c.data.dump();
    // Comparing the dumped text covers the entire data object, so a change to a neighbouring key
    // would show up too.
    EXPECT_EQ(out->data->dump(), c.expected->dump());
    EXPECT_EQ(out->id, 7);
    EXPECT_EQ(out->duration, models::Duration::from_secs(5));
  }
}

// \d, \w and \s mean what they mean in Unicode text, inside classes and out: a rule meant for
// digits must not let other scripts' digits through. Literal forms stay literal.
TEST(PrivacyApply, ShorthandClassesAreUnicodeAware) {
  struct Case {
    std::string pattern, text;
    bool matches;
  };
  // The shorthand is widened only where it is really a shorthand: after an escaped backslash or
  // between \Q and \E the letters stay literal. In "[]\\d]" the first ] is a member of the class,
  // so the class goes on and its \d must still be widened. Note that \d and \D both match U+0663,
  // while [^\d] does not.
  const std::vector<Case> cases = {
      {"\\d+", "\u0663\u0664\u0665", true},          // Arabic-Indic digits
      {"^\\d{3}$", "\u0967\u0968\u0969", true},       // Devanagari digits
      {"[\\d]", "\uFF17", true},                       // a full-width digit
      {"[^\\d]", "\u0663", false},
      {"^\\w+$", "\u00e9t\u00e9", true},
      {"^[\\w.-]+$", "\u0434\u043e\u043c.\u4e2d", true},
      {"a\\sb", "a\u3000b", true},                     // ideographic space
      {"a\\sb", "a\u00a0b", true},
      {"a\\sb", "a\vb", true},
      {"^\\D$", "\u0663", true},                       // negations keep their wider ASCII form
      {"\\\\d", "\\d", true},                           // an escaped backslash and a letter
      {"\\\\d", "5", false},
      {"\\Q\\d\\E", "\\d", true},
      {"\\Q\\d\\E", "5", false},
      {"[[:digit:]]", "7", true},
      {"[]\\d]", "]", true},
      {"[]\\d]", "\u0663", true},
      {"\\d", "abc", false},
  };
  for (const Case& c : cases) {
    Json rule = {{"enabled", true}, {"field", "t"}, {"pattern", c.pattern}, {"action", "drop"}};
    PrivacyRules rules = rules_of(Json::array({rule}).dump());
    // Both through the index and rule by rule.
    Json data = {{"t", c.text}};
    // The first check takes the loaded rules with their index, the second the bare rule list. The
    // event gets its own copy of the data, because the keep function may edit what it is given.
    EXPECT_EQ(!privacy_filters_apply(rules, "b", event_with(data)).has_value(), c.matches) << c.pattern;
    EXPECT_EQ(!privacy_filters_keep(rules->rules, "b", data), c.matches) << c.pattern;
  }
}

TEST(PrivacyApply, RulesRunInOrderOnTheValueAsLeftByEarlierRules) {
  struct Case {
    std::string rules;
    std::string title;
    std::optional<std::string> expected;
  };
  // An empty third member means that the event is dropped; a string is the title that must remain.
  // In the chain "bank" becomes "R1" and then "R2", so each rule has to read the current value
  // rather than the one that came in.
  const std::vector<Case> cases = {
      // Case-sensitive by default; "(?i)" folds case.
      {R"([{"enabled": true, "field": "title", "pattern": "secret", "action": "drop"}])", "a secret plan", {}},
      {R"([{"enabled": true, "field": "title", "pattern": "secret", "action": "drop"}])", "Secret plan",
       "Secret plan"},
      {R"([{"enabled": true, "field": "title", "pattern": "(?i)secret", "action": "drop"}])", "Secret plan", {}},
      // An empty pattern matches every string, the empty one too.
      {R"([{"enabled": true, "field": "title", "pattern": "", "action": "drop"}])", "", {}},
      // A disabled rule does nothing.
      {R"([{"enabled": false, "field": "title", "pattern": "", "action": "drop"}])", "x", "x"},
      // The second redact sees the first one's replacement.
      {R"([{"enabled": true, "field": "title", "pattern": "bank", "action": "redact", "replacement": "R1"},
          {"enabled": true, "field": "title", "pattern": "R1", "action": "redact", "replacement": "R2"}])",
       "bank", "R2"},
      // A drop rule that matched only the text before redaction lets the event through.
      {R"([{"enabled": true, "field": "title", "pattern": "bank", "action": "redact", "replacement": "***"},
          {"enabled": true, "field": "title", "pattern": "bank", "action": "drop"}])",
       "my bank", "***"},
  };
  for (const Case& c : cases) {
    // A missing result is how a drop is reported, so it has to be tested before the data is read.
    auto out = privacy_filters_apply(rules_of(c.rules), "b", event_with({{"title", c.title}}));
    if (!c.expected) {
      EXPECT_FALSE(out) << c.rules << " / " << c.title;
    } else {
      ASSERT_TRUE(out) << c.rules;
      EXPECT_EQ(out->data["title"], *c.expected) << c.rules;
    }
  }
}

TEST(PrivacyApply, BucketPrefixIsByteWiseAndCaseSensitive) {
  PrivacyRules rules =
      rules_of(R"([{"enabled": true, "bucket_prefix": "hl-watcher-web", "field": "url", "pattern": "x", "action": "drop"}])");
  auto dropped = [&](const std::string& bucket) {
    return !privacy_filters_apply(rules, bucket, event_with({{"url", "x"}}));
  };
  // The bucket id has to start with the prefix: the exact name and a longer one match, while
  // "hl-watcher" is shorter than the prefix and does not.
  EXPECT_TRUE(dropped("hl-watcher-web"));
  EXPECT_TRUE(dropped("hl-watcher-web-firefox"));
  EXPECT_FALSE(dropped("AW-watcher-web"));
  EXPECT_FALSE(dropped("hl-watcher"));
  // An empty prefix is the start of any id, so such a rule applies to every bucket, just as one
  // without a prefix does.
  PrivacyRules every = rules_of(R"([{"enabled": true, "bucket_prefix": "", "field": "url", "pattern": "x", "action": "drop"}])");
  EXPECT_FALSE(privacy_filters_apply(every, "anything", event_with({{"url", "x"}})));
}

TEST(PrivacyApply, ListsKeepOrderAndPreviewMarksDroppedEntries) {
  PrivacyRules rules = rules_of(R"([{"enabled": true, "field": "n", "pattern": "drop", "action": "drop"}])");
  std::vector<Event> events = {event_with({{"n", "one"}}), event_with({{"n", "drop me"}}), event_with({{"n", "three"}})};
  // The preview returns one entry per input event and leaves a gap where one would be dropped, so
  // positions still match the input. It has to run before the filter, which shortens the same
  // vector in place.
  auto preview = privacy_filters_preview(rules, "b", events);
  ASSERT_EQ(preview.size(), 3u);
  EXPECT_TRUE(preview[0] && !preview[1] && preview[2]);
  privacy_filters_filter(rules, "b", events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data["n"], "one");
  EXPECT_EQ(events[1].data["n"], "three");
}

// The index that skips events no pattern matches must not change any result.
TEST(PrivacyApply, TheIndexGivesTheResultOfTheRulesOneByOne) {
  // The rules feed each other, so an index that judged the incoming text alone would go wrong. In
  // bucket "web-1" the title "bank" matches just the first rule, becomes "R", and is then dropped
  // by the second. In "window" an a.b of "x" becomes "bank" and is dropped by the last rule.
  PrivacyRules rules = rules_of(R"([
    {"enabled": true, "field": "title", "pattern": "bank", "action": "redact", "replacement": "R"},
    {"enabled": true, "field": "title", "pattern": "^R$", "action": "drop", "bucket_prefix": "web"},
    {"enabled": false, "field": "title", "pattern": "a", "action": "drop"},
    {"enabled": true, "field": "a.b", "pattern": "x|y", "action": "redact", "replacement": "bank"},
    {"enabled": true, "field": "a.b", "pattern": "bank", "action": "drop", "bucket_prefix": "win"}
  ])");
  std::mt19937 rng(3);
  // The words include the texts that patterns look for, the replacements, an empty string and one
  // word that matches nothing, so both skipped and filtered events occur.
  const char* words[] = {"bank", "R", "a", "x", "y", "", "zz"};
  for (int i = 0; i < 2000; ++i) {
    Json data = Json::object();
    // About a third of the events have no title, and likewise for a.b, so absent paths are
    // covered. Joining two words also yields "RR", which ^R$ must not match.
    if (rng() % 3) data["title"] = std::string(words[rng() % 7]) + words[rng() % 7];
    if (rng() % 3) data["a"] = {{"b", std::string(words[rng() % 7])}};
    std::string bucket = rng() % 2 ? "web-1" : "window";
    // Both calls edit the data in place, so each gets its own copy and `data` stays intact for the
    // failure message.
    Json one_by_one = data, indexed = data;
    bool kept_one_by_one = privacy_filters_keep(rules->rules, bucket, one_by_one);
    bool kept_indexed = privacy_filters_keep(*rules, bucket, indexed);
    ASSERT_EQ(kept_indexed, kept_one_by_one) << data.dump() << " " << bucket;
    // Contents are compared for kept events alone; what a drop leaves behind in the data is not
    // part of the promise.
    if (kept_indexed) {
      ASSERT_EQ(indexed.dump(), one_by_one.dump()) << data.dump();
    }
  }
}

TEST(PrivacyApply, SnapshotsShareOneCompiledPattern) {
  PrivacyRules rules = rules_of(R"([{"enabled": true, "field": "t", "pattern": "x", "action": "drop"},
                                    {"enabled": true, "field": "other", "pattern": "y", "action": "drop"}])");
  // Copying the list copies the pointer to the slot for the compiled pattern, not the slot itself,
  // so a pattern compiled through one copy is there for the other.
  PrivacyRuleList copy = rules->rules;
  // Parsing has already checked the pattern, yet the slot is still empty: it is filled when the
  // rule first meets a value to test.
  EXPECT_EQ(rules->rules[0].compiled->get(), nullptr);
  EXPECT_FALSE(privacy_filters_apply(rules, "b", event_with({{"t", "x"}})));
  ASSERT_NE(copy[0].compiled->get(), nullptr);
  // A rule whose path is absent never compiles.
  EXPECT_EQ(copy[1].compiled->get(), nullptr);
}

}  // namespace
}  // namespace hl::datastore

namespace hl::datastore {
namespace {

// Starts a worker on an in-memory store with one bucket and hands it over open; the tests below
// close it when they are done.
Datastore memory_store_with(const std::string& bucket_id) {
  Datastore ds = Datastore::spawn_worker(DatastoreMethod::memory(), {});
  Bucket b;
  b.id = bucket_id;
  b.type = "currentwindow";
  EXPECT_TRUE(ds.create_bucket(b));
  return ds;
}

// Through the worker: the list in force changes only with a valid setting.
TEST(PrivacyWorker, ABadListKeepsThePreviousRulesInForce) {
  Datastore ds = memory_store_with("hl-watcher-window");
  // Inserts one event per title and returns the titles in the reply, which shows what passed the
  // filter in force. An empty result could also come from a failed insert, so the success check
  // inside is what makes it proof of a drop.
  auto titles_stored = [&](std::vector<std::string> titles) {
    std::vector<Event> events;
    int64_t i = 0;
    for (const std::string& t : titles) {
      Event e = event_with({{"title", t}});
      // The helper gives each event the id 7; clearing it leaves the choice of id to the store, so
      // the events do not share one.
      e.id.reset();
      // Starts are 100 seconds apart and each event lasts 5, so events of one call do not overlap.
      e.timestamp = models::DateTime::from_parts(1'700'000'000 + 100 * i++, 0);
      events.push_back(e);
    }
    auto stored = ds.insert_events("hl-watcher-window", events);
    EXPECT_TRUE(stored) << stored.error().debug_string();
    std::vector<std::string> out;
    for (const Event& e : stored ? *stored : std::vector<Event>{}) out.push_back(e.data["title"]);
    return out;
  };
  const std::string drop_bank = R"([{"enabled": true, "field": "title", "pattern": "bank", "action": "drop"}])";
  ASSERT_TRUE(ds.set_key_value("settings.privacy_filters", drop_bank));
  // No reload is called here: writing the setting is enough to put the new list in force.
  EXPECT_EQ(titles_stored({"one", "my bank", "three"}), (std::vector<std::string>{"one", "three"}));
  EXPECT_TRUE(titles_stored({"bank", "bank"}).empty());

  // A list whose only bad rule is disabled is refused as a whole; the drop rule stays.
  const std::string bad =
      R"js([{"enabled": false, "field": "title", "pattern": "(?=x)", "action": "drop"}])js";
  // The lookahead is what the filter engine refuses. Storing the text still succeeds, and so does
  // the reload, so neither result tells a caller that the list was rejected; validation does.
  ASSERT_FALSE(validate_privacy_filters(bad));
  ASSERT_TRUE(ds.set_key_value("settings.privacy_filters", bad));
  ASSERT_TRUE(ds.reload_privacy_filters());
  // "bank" is still dropped after both the write and the explicit reload, so the refused list has
  // replaced nothing.
  EXPECT_EQ(titles_stored({"bank"}), std::vector<std::string>{});

  // "[]" clears the list; so does deleting the setting.
  ASSERT_TRUE(ds.set_key_value("settings.privacy_filters", "[]"));
  EXPECT_EQ(titles_stored({"bank"}), std::vector<std::string>{"bank"});
  // The drop rule is put back first, as otherwise the deletion would have no rule to clear and the
  // check below would prove nothing.
  ASSERT_TRUE(ds.set_key_value("settings.privacy_filters", drop_bank));
  ASSERT_TRUE(ds.delete_key_value("settings.privacy_filters"));
  EXPECT_EQ(titles_stored({"bank"}), std::vector<std::string>{"bank"});
  ds.close();
}

TEST(PrivacyWorker, DroppedHeartbeatsAreAnsweredWithoutStoring) {
  Datastore ds = memory_store_with("b");
  ASSERT_TRUE(ds.set_key_value(
      "settings.privacy_filters",
      R"([{"enabled": true, "field": "title", "pattern": "bank", "action": "redact", "replacement": "***"},
          {"enabled": true, "field": "title", "pattern": "secret", "action": "drop"}])"));
  // The bucket is still empty, so there is no last event to answer with. The reply is the
  // heartbeat itself, sharing the same data object and having no id, since nothing was stored.
  Event dropped = event_with({{"title", "secret"}});
  dropped.id.reset();
  auto reply = ds.heartbeat("b", dropped, 60);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data.get(), dropped.data.get());
  EXPECT_FALSE(reply->id);

  Event first = event_with({{"title", "bank one"}});
  first.id.reset();
  auto stored = ds.heartbeat("b", first, 60);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data["title"], "***");
  // A redacted heartbeat merges with the last event holding the same redacted data.
  Event second = first;
  // The raw titles "bank one" and "bank two" differ, but both become "***", so the merge has to
  // compare data after the filter has run. The second beat starts 5 seconds after the first one
  // ends, well within the 60 given.
  second.data.edit()["title"] = "bank two";
  second.timestamp = models::DateTime::from_parts(1'700'000'010, 0);
  auto merged = ds.heartbeat("b", second, 60);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->id, stored->id);
  // A dropped heartbeat now gets the cached last event back.
  Event later = dropped;
  later.timestamp = models::DateTime::from_parts(1'700'000'020, 0);
  auto answer = ds.heartbeat("b", later, 60);
  ASSERT_TRUE(answer);
  // Unlike the first dropped heartbeat, this one finds a last event and is answered with its id
  // instead of its own data.
  EXPECT_EQ(answer->id, stored->id);
  // Four heartbeats leave one row: two were dropped, one was stored and one was merged into it.
  EXPECT_EQ(*ds.get_event_count("b", {}, {}), 1);
  ds.close();
}

}  // namespace
}  // namespace hl::datastore
