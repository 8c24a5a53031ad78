// Settings endpoints over HTTP: the key limit, stored forms, null versus absent, and the
// privacy filter list that writes check and the datastore reloads.
#include <gtest/gtest.h>

#include "rest_fixture.h"

namespace hl::server::testing {
namespace {

// Exercises the settings routes through real HTTP requests and, where a response alone would not
// settle the matter, reads or plants rows directly in the datastore through ds. Each test starts
// from a store with no settings, which the exact list comparisons depend on. Within a test the
// steps build on one another: later expectations count on rows that earlier requests stored,
// replaced or deleted.
class SettingsEndpoints : public RestFixture {};

TEST_F(SettingsEndpoints, KeysUpTo127BytesAreAccepted) {
  const std::string ok(127, 'k'), too_long(128, 'k');
  std::string two_byte;
  // A limit counted in characters would see 64 here and let the key through; refusing it shows
  // that bytes are counted.
  for (int i = 0; i < 64; ++i) two_byte += "\xC3\xA9";  // 128 bytes in 64 characters
  EXPECT_EQ(post("/api/0/settings/" + ok, "1").status, 201);
  EXPECT_EQ(get("/api/0/settings/" + ok).body, "1");
  for (const std::string& key : {too_long, two_byte}) {
    for (const std::string method : {"GET", "POST", "DELETE"}) {
      // The POST body is valid JSON, so the 400 can only come from the key.
      HttpAnswer a = http(port, method, "/api/0/settings/" + key, {kJson}, method == "POST" ? "1" : "");
      EXPECT_EQ(a.status, 400) << method;
      EXPECT_EQ(a.body, R"({"message":"Too long key"})") << method;
    }
  }
  // The body guard runs before the key check.
  EXPECT_EQ(post("/api/0/settings/" + too_long, "{").status, 400);
  // The 38 characters are the JSON opening (12), "Bad Request: " (13) and "parse error: " (13);
  // the parser's own detail after them is left open.
  EXPECT_EQ(post("/api/0/settings/" + too_long, "{").body.substr(0, 38), R"({"message":"Bad Request: parse error: )");
  // An exact match also proves that none of the refused posts left a row behind.
  EXPECT_EQ(get("/api/0/settings").body, "{\"" + ok + "\":1}");
}

TEST_F(SettingsEndpoints, ValuesComeBackCompactAndNullIsNotAbsence) {
  EXPECT_EQ(get("/api/0/settings").body, "{}");
  EXPECT_EQ(get("/api/0/settings/never").body, "null");
  EXPECT_EQ(del("/api/0/settings/never").status, 200);

  // Covers three normalisations at once: the repeated "b" keeps its last value, 3, keys come back
  // sorted, and 2.50 becomes 2.5.
  EXPECT_EQ(post("/api/0/settings/obj", R"({ "b": 1, "a": [1, 2.50], "b": 3 })").status, 201);
  EXPECT_EQ(get("/api/0/settings/obj").body, R"({"a":[1,2.5],"b":3})");
  // The compact form is what gets stored, not something produced on reading.
  EXPECT_EQ(*ds->get_key_value("settings.obj"), R"({"a":[1,2.5],"b":3})");
  EXPECT_EQ(post("/api/0/settings/nul", "null").status, 201);
  EXPECT_EQ(get("/api/0/settings/nul").body, "null");
  EXPECT_EQ(post("/api/0/settings/Obj", "\"case\"").status, 201);

  auto list = models::parse_json(get("/api/0/settings").body);
  ASSERT_TRUE(list);
  // Only the list tells a stored null from a missing key, since a single GET answers null for
  // both. It also shows "obj" and "Obj" as separate keys.
  EXPECT_EQ(*list, (Json{{"obj", {{"a", {1, 2.5}}, {"b", 3}}}, {"nul", nullptr}, {"Obj", "case"}}));

  HttpAnswer deleted = del("/api/0/settings/obj");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(get("/api/0/settings/obj").body, "null");
  // "Obj" is still stored, so this relies on the search being case-sensitive.
  EXPECT_EQ(get("/api/0/settings").body.find("\"obj\""), std::string::npos);

  // Rows outside "settings." are not settings.
  ASSERT_TRUE(ds->set_key_value("other.x", "1"));
  EXPECT_EQ(get("/api/0/settings").body.find("other"), std::string::npos);
  // Text that is not JSON (only another writer can leave it) fails internally.
  ASSERT_TRUE(ds->set_key_value("settings.broken", "{nope"));
  EXPECT_EQ(get("/api/0/settings/broken").status, 500);
  // One unreadable row fails the whole list, so these checks must come last in the test.
  EXPECT_EQ(get("/api/0/settings").status, 500);
}

TEST_F(SettingsEndpoints, PrivacyFilterListsAreCheckedStoredAndApplied) {
  create_bucket("b");
  const std::string redact =
      R"([{"enabled":true,"bucket_prefix":null,"field":"title","pattern":"secret","action":"redact","replacement":"***"}])";
  ASSERT_EQ(post("/api/0/settings/privacy_filters", redact).status, 201);
  HttpAnswer first = post("/api/0/buckets/b/events", "[" + event_json("2024-01-01T00:00:00Z", 1, R"({"title":"a secret"})") + "]");
  // The pattern matches only part of "a secret", yet the whole title is replaced: the result is
  // "***", not "a ***".
  EXPECT_NE(first.body.find(R"("title":"***")"), std::string::npos) << first.body;

  // A list the datastore cannot load is refused, and the rules in force stay.
  struct Case {
    std::string value, message_start;
  };
  // In order: not a list, a regular expression with an unclosed group, and an unknown action. The
  // empty start leaves the second message's wording open, so for it only the non-empty check
  // counts.
  const std::vector<Case> bad = {
      {R"({"not":"a list"})", "Failed to parse privacy filter rules: "},
      {R"([{"enabled":true,"field":"title","pattern":"(","action":"drop"}])", ""},
      {R"([{"enabled":true,"field":"title","pattern":"x","action":"hide"}])", "Failed to parse privacy filter rules: "},
  };
  for (const Case& c : bad) {
    HttpAnswer a = post("/api/0/settings/privacy_filters", c.value);
    EXPECT_EQ(a.status, 400) << c.value;
    auto msg = models::parse_json(a.body);
    ASSERT_TRUE(msg) << a.body;
    std::string text = (*msg)["message"];
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, c.message_start.size()), c.message_start) << text;
    auto stored = models::parse_json(get("/api/0/settings/privacy_filters").body);
    ASSERT_TRUE(stored);
    // Still the rule posted at the top, so a refused list did not overwrite the stored one.
    EXPECT_EQ((*stored)[0]["action"], "redact");
  }
  // Another key in other case is an ordinary setting: stored, no reload.
  EXPECT_EQ(post("/api/0/settings/Privacy_filters", R"({"not":"a list"})").status, 201);

  ASSERT_EQ(post("/api/0/settings/privacy_filters",
                 R"([{"enabled":true,"field":"title","pattern":"secret","action":"drop"}])").status,
            201);
  // The empty array means the event was dropped; had the earlier redact rule still applied, it
  // would come back with "***".
  EXPECT_EQ(post("/api/0/buckets/b/events", "[" + event_json("2024-01-02T00:00:00Z", 1, R"({"title":"secret 2"})") + "]").body,
            "[]");
  ASSERT_EQ(del("/api/0/settings/privacy_filters").status, 200);
  HttpAnswer after = post("/api/0/buckets/b/events", "[" + event_json("2024-01-03T00:00:00Z", 1, R"({"title":"secret 3"})") + "]");
  // Deleting the key must also reload the filters, or the drop rule would still swallow this
  // event.
  EXPECT_NE(after.body.find(R"("title":"secret 3")"), std::string::npos) << after.body;
}

}  // namespace
}  // namespace hl::server::testing
