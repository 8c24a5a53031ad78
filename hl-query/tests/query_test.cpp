/*
 * Runs whole programs through query(), from source text to result. The first test checks how parse
 * failures are returned and logged, using a fake store and a sink that collects warnings. The
 * second fills an in-memory datastore with window and afk events, runs a full report over one day,
 * and checks totals, order, categories and the cutting of events to the period.
 */
#include "hl/query/query.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "hl/datastore/datastore.h"
#include "hl/models/log.h"
#include "query_fixture.h"

namespace hl::query {
namespace {

using testing::event_at;
using testing::one_day;

// Keeps warnings alone, as "target: message", so records of other levels cannot upset the count
// the test makes. The lines are copies and outlive the record; the lock guards the vector if
// several threads log.
class WarnSink : public hl::log::Sink {
 public:
  void write(const hl::log::Record& r) override {
    std::lock_guard lk(mu);
    if (r.level == hl::log::Level::Warn) lines.push_back(std::string(r.target) + ": " + std::string(r.message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Query, ParseErrorsBecomeParsingErrorAndAreLogged) {
  testing::FakeDatastore store;
  auto sink = std::make_shared<WarnSink>();
  hl::log::add_sink(sink);
  auto r = query("x = 1;\nreturn x", one_day(), store, std::nullopt);
  auto s = query("x = 1);", one_day(), store, std::nullopt);
  // Removed before the first assertion, since a failing ASSERT returns at once and would leave the
  // sink registered for later tests.
  hl::log::remove_sink(sink);
  ASSERT_FALSE(r);
  // fmt() adds the variant name and escapes the inner quotes, whereas text() below gives the bare
  // message.
  EXPECT_EQ(r.error().fmt(), "ParsingError(\"(None, \\\"expected `Assign`, `Equals`, `LParen`, `Minus`, "
                             "`Percent`, `Plus`, `Semi`, `Slash`, or `Star`\\\")\")");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "(Some((RParen, Span { lo: 5, hi: 6, line: 1 })), \"expected `Equals`, `Minus`, `Percent`, `Plus`, "
            "`Semi`, `Slash`, or `Star`\")");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[1], "hl_query: ParsingError: " + s.error().text());
  // The parser accepts an empty text as a program without statements, so this error comes from
  // query() and not from a failed parse.
  EXPECT_EQ(query("", one_day(), store, std::nullopt).error().fmt(), "EmptyQuery");
}

// The canonical desktop query against a real in-memory datastore.
TEST(Query, AgainstTheDatastore) {
  auto ds = datastore::Datastore::spawn_worker(datastore::DatastoreMethod::memory(), {});
  for (const char* id : {"window_host", "afk_host"}) {
    models::Bucket b;
    b.id = id;
    b.type = id[0] == 'w' ? "currentwindow" : "afkstatus";
    b.client = "test";
    b.hostname = "host";
    ASSERT_TRUE(ds.create_bucket(b));
  }
  // One window event starts an hour before the period and reaches 10 s into it.
  ASSERT_TRUE(ds.insert_events("window_host", {event_at(-3600, 3610, {{"app", "Term"}, {"title", "sh"}}),
                                               event_at(10, 20, {{"app", "Code"}, {"title", "a.cpp"}}),
                                               event_at(30, 10, {{"app", "Term"}, {"title", "sh"}}),
                                               event_at(50, 30, {{"app", "Code"}, {"title", "a.cpp"}})}));
  // Presence covers seconds 0 to 60, so the Code event running from 50 to 80 counts for just 10 s.
  ASSERT_TRUE(ds.insert_events("afk_host", {event_at(0, 60, {{"status", "not-afk"}}),
                                            event_at(60, 100, {{"status", "afk"}})}));
  const std::string program =
      "events = flood(query_bucket(find_bucket(\"window_\")));\n"
      "not_afk = flood(query_bucket(find_bucket(\"afk_\")));\n"
      "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);\n"
      "events = filter_period_intersect(events, not_afk);\n"
      "events = merge_events_by_keys(events, [\"app\", \"title\"]);\n"
      "events = categorize(events, [[[\"Work\"], {\"type\": \"regex\", \"regex\": \"Code\"}]]);\n"
      "events = sort_by_duration(events);\n"
      "return {\"events\": events, \"duration\": sum_durations(events), \"period\": TIMEINTERVAL};";
  auto r = query(program, one_day(), ds, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().fmt();
  const auto& dict = *r->as_dict();
  // The counted stretches are 0 to 10, 10 to 30, 30 to 40 and 50 to 60, which add up to 50. The
  // gap from 40 to 50 stays uncounted even after flood.
  EXPECT_EQ(dict.at("duration").to_string(), "Number(50)");
  EXPECT_EQ(dict.at("period").to_string(), "String(2000-01-01T00:00:00+00:00/2000-01-02T00:00:00+00:00)");
  const auto& events = *dict.at("events").as_list();
  // Merging by app and title leaves Code with 20 + 10 = 30 s and Term with 10 + 10 = 20 s. The
  // longer comes first, and Term does not match the regex.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].as_event()->data["$category"], models::Json({"Work"}));
  EXPECT_EQ(events[1].as_event()->data["$category"], models::Json({"Uncategorized"}));

  // query_bucket cuts events to the period: the early one starts at the period's start.
  auto cut = query("return limit_events(sort_by_timestamp(query_bucket(\"window_host\")), 1);", one_day(), ds,
                   std::nullopt);
  ASSERT_TRUE(cut);
  const auto& first = *(*cut->as_list())[0].as_event();
  EXPECT_EQ(models::format_datetime(first.timestamp), "2000-01-01T00:00:00Z");
  // The event began 3600 s before the period and lasted 3610 s, so 10 s remain after the cut.
  EXPECT_EQ(*first.duration.secs_f64(), 10);
  EXPECT_EQ(query("return query_bucket(\"nope\");", one_day(), ds, std::nullopt).error().fmt(),
            "BucketNotFound(\"Failed to find bucket 'nope'\")");
  ds.close();
}

}  // namespace
}  // namespace hl::query
