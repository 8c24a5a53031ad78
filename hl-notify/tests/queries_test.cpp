// The canonical query text.
#include <gtest/gtest.h>

#include "hl/notify/categories.h"
#include "hl/notify/queries.h"

namespace hl::notify {
namespace {

// Compares rendered query text with literal strings, so a changed space, newline or statement
// order fails a test. Each test starts from a parameter set, varies the form, rules or filters,
// and passes it to `render_canonical_query`. Nothing is sent to a server here: the checks cover
// the text alone, including which statements are left out. Whole-string comparisons pin complete
// queries, while substring searches pin single fragments of longer ones.
std::vector<ClassRule> two_rules() {
  return {{{"Work"}, {"regex", "Google Docs|libreoffice|ReText", false}}, {{"Work", "Image"}, {"regex", "Gimp|Inkscape", false}}};
}

// Fills only the classes and the form, so the AFK filter and the bucket and category lists keep
// their defaults. Tests that need something else change the returned copy.
CanonicalQueryParams desktop(std::optional<std::string> pattern) {
  CanonicalQueryParams p;
  p.classes = two_rules();
  p.form = DesktopQuery{"hl-watcher-window_myhost", "hl-watcher-afk_myhost", std::move(pattern)};
  return p;
}

// Shared by two checks: the rules rendered alone, and the same text embedded in the `categorize`
// call. Here a space follows each comma and colon.
constexpr std::string_view kRules =
    R"([[["Work"], {"type": "regex", "regex": "Google Docs|libreoffice|ReText", "ignore_case": false}], [["Work", "Image"], {"type": "regex", "regex": "Gimp|Inkscape", "ignore_case": false}]])";

TEST(CanonicalQuery, DesktopFormWithAndWithoutPattern) {
  EXPECT_EQ(render_class_rules(two_rules()), kRules);
  const std::string head =
      "events = flood(query_bucket(find_bucket(\"hl-watcher-window_myhost\")));\n"
      "not_afk = flood(query_bucket(find_bucket(\"hl-watcher-afk_myhost\")));\n"
      "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n";
  const std::string pattern =
      "not_treat_as_afk = filter_keyvals_regex(events, \"app\", \"zoom\");\n"
      "not_afk = period_union(not_afk, not_treat_as_afk);\n"
      "not_treat_as_afk = filter_keyvals_regex(events, \"title\", \"zoom\");\n"
      "not_afk = period_union(not_afk, not_treat_as_afk);\n";
  const std::string tail = "events = filter_period_intersect(events, not_afk);\nevents = categorize(events, " +
                           std::string(kRules) + ");";
  // The pattern's statements must stand between the AFK filter and the intersection: they widen
  // `not_afk` with matching windows, and the intersection then cuts `events` by the result.
  EXPECT_EQ(render_canonical_query(desktop("zoom")), head + pattern + tail);
  EXPECT_EQ(render_canonical_query(desktop(std::nullopt)), head + tail);

  // Turning the AFK filter off also drops the pattern `zoom`, since it only serves to widen
  // `not_afk`. With no classes there is no `categorize` either, leaving one statement without a
  // trailing newline.
  CanonicalQueryParams off = desktop("zoom");
  off.filter_afk = false;
  off.classes.clear();
  EXPECT_EQ(render_canonical_query(off), "events = flood(query_bucket(find_bucket(\"hl-watcher-window_myhost\")));");
}

TEST(CanonicalQuery, TextsAreEscapedOrLeftOut) {
  CanonicalQueryParams p = desktop(R"(a"b\d)");
  p.form = DesktopQuery{R"(win"dow)", "afk", R"(a"b\d)"};
  // Covers one special case per rule: a quote beside a backslash, a regex ending in a backslash, a
  // type without a regex, and an empty category path.
  p.classes = {{{R"(Q"uote)"}, {"regex", R"(\d+"x)", true}},
               {{"Trail"}, {"regex", "ends\\", false}},
               {{"None"}, {"none", "ignored", false}},
               {{}, {"regex", "x", false}}};
  const std::string text = render_canonical_query(p);
  EXPECT_NE(text.find(R"(find_bucket("win\"dow"))"), std::string::npos) << text;
  // Only the quote gains a backslash; the one in `\d` stays single.
  EXPECT_NE(text.find(R"(filter_keyvals_regex(events, "app", "a\"b\d"))"), std::string::npos) << text;
  // The `None` rule follows `Q"uote` directly, which shows that the rule between them was removed
  // together with its separator. `None` loses its regex text, and the empty path stays as `[]`.
  EXPECT_NE(text.find(R"([[["Q\"uote"], {"type": "regex", "regex": "\d+\"x", "ignore_case": true}], )"
                      R"([["None"], {"type": "none", "ignore_case": false}], [[], {"type": "regex", "regex": "x", "ignore_case": false}]])"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Trail"), std::string::npos);

  // A pattern with no literal form leaves its statements out; the rest stands.
  p.form = DesktopQuery{"w", "a", "trailing\\"};
  EXPECT_EQ(render_canonical_query(p).find("not_treat_as_afk"), std::string::npos);
}

TEST(CanonicalQuery, BrowserBlocksAndSingleBucket) {
  CanonicalQueryParams p = desktop(std::nullopt);
  p.classes.clear();
  // The first id contains both `firefox` and `chrome`, so the same bucket must feed both browser
  // blocks, Firefox first.
  p.browser_buckets = {"hl-watcher-web-firefox-chrome", "hl-watcher-web-other"};
  const std::string text = render_canonical_query(p);
  const size_t firefox = text.find("events_firefox = flood(query_bucket(\"hl-watcher-web-firefox-chrome\"));");
  const size_t chrome = text.find("events_chrome = flood(query_bucket(\"hl-watcher-web-firefox-chrome\"));");
  ASSERT_NE(firefox, std::string::npos) << text;
  ASSERT_NE(chrome, std::string::npos) << text;
  EXPECT_LT(firefox, chrome);
  EXPECT_NE(text.find(R"(window_chrome = filter_keyvals(events, "app", ["Google Chrome","Google-chrome","chrome.exe",)"
                      R"("google-chrome-stable","Chromium","Chromium-browser","Chromium-browser-chromium","chromium.exe",)"
                      R"("Google-chrome-beta","Google-chrome-unstable","Brave-browser"]);)"),
            std::string::npos);
  // Audible browser time has to join `not_afk` before the intersection, or sound playing without
  // input would be cut away as AFK time.
  EXPECT_NE(text.find("audible_events = filter_keyvals(browser_events, \"audible\", [true]);\n"
                      "not_afk = period_union(not_afk, audible_events);\n"
                      "events = filter_period_intersect(events, not_afk);"),
            std::string::npos);

  CanonicalQueryParams single;
  single.classes = {two_rules()[0]};
  single.filter_categories = {{"Work"}, {"Media", "Social Media"}};
  single.form = SingleBucketQuery{"b"};
  // The single-bucket form has no AFK statements and merges by app before categorising. The
  // category filter comes last because it reads the `$category` that `categorize` sets. Its list
  // is written without spaces, unlike the rules.
  EXPECT_EQ(render_canonical_query(single),
            "events = flood(query_bucket(find_bucket(\"b\")));\n"
            "events = merge_events_by_keys(events, [\"app\"]);\n"
            "events = categorize(events, [[[\"Work\"], {\"type\": \"regex\", \"regex\": \"Google Docs|libreoffice|ReText\", "
            "\"ignore_case\": false}]]);\n"
            "events = filter_keyvals(events, \"$category\", [[\"Work\"],[\"Media\",\"Social Media\"]]);");
}

}  // namespace
}  // namespace hl::notify
