// The query endpoint over HTTP: result forms, errors, the time budget, the cache parameter
// and the writes after which a cached answer must equal a fresh one.
#include <gtest/gtest.h>

#include "endpoints/query.h"
#include "rest_fixture.h"

namespace hl::server::testing {
namespace {

const std::string kPeriod = "2020-01-01T00:00:00+00:00/2020-01-02T00:00:00+00:00";
// The backslashes stay in the raw string and serve as JSON escapes, so the server reads
// query_bucket("b"). The definition has to stay below kPeriod, because variables of one file are
// initialized in the order they are written.
const std::string kEventsQuery = R"({"query":["RETURN = query_bucket(\"b\");"],"timeperiods":[")" + kPeriod + R"("]})";

// The program becomes the single element of the "query" list, and to_json_text does the escaping,
// so callers write query text as it is.
std::string body(const std::string& program, const std::vector<std::string>& periods) {
  Json j{{"query", Json::array({program})}, {"timeperiods", periods}};
  return models::to_json_text(j);
}

// The clock is read at each call, so the returned time is secs before the moment of the call.
std::string ago(int64_t secs) {
  return models::format_datetime(DateTime::now().checked_sub(models::Duration::from_secs(secs)).value());
}

class QueryEndpoint : public RestFixture {};

TEST_F(QueryEndpoint, ResultFormsPerPeriod) {
  // The answer is a list with one result per period, so no periods give an empty list.
  EXPECT_EQ(post("/api/0/query", body("RETURN = 1;", {})).body, "[]");
  EXPECT_EQ(post("/api/0/query", body(R"(RETURN = {"b": 1, "a": 2};)", {kPeriod, kPeriod})).body,
            R"([{"a":2.0,"b":1.0},{"a":2.0,"b":1.0}])");
  // print yields the empty value, which is written as an empty list, once for each period.
  EXPECT_EQ(post("/api/0/query", body(R"(RETURN = print("x");)", {kPeriod, kPeriod})).body, "[[],[]]");
  // Query numbers are doubles and keep a fraction in the answer: 0 becomes 0.0 and 3 becomes 3.0.
  EXPECT_EQ(post("/api/0/query", body(R"(RETURN = [0, 3, "t\"", true];)", {kPeriod})).body, R"([[0.0,3.0,"t\"",true]])");
  // Lines are joined with line feeds.
  EXPECT_EQ(post("/api/0/query", R"({"query":["a = 2;","RETURN = a * 2;"],"timeperiods":[")" + kPeriod + R"("]})").body,
            "[4.0]");

  create_bucket("b");
  auto stored = store("b", {event("2020-01-01T10:00:00Z", 5, Json{{"app", "x"}})});
  // The datastore assigns the id, so the expected text is put together from what store returned.
  EXPECT_EQ(post("/api/0/query", kEventsQuery).body,
            "[[{\"id\":" + std::to_string(*stored[0].id) +
                R"(,"timestamp":"2020-01-01T10:00:00Z","duration":5.0,"data":{"app":"x"}}]])");
}

TEST_F(QueryEndpoint, ErrorsAnswerTheirStatusAndStopTheRequest) {
  ScopedLogCapture logs;
  HttpAnswer syntax = post("/api/0/query", body("RETURN = ;", {kPeriod}));
  EXPECT_EQ(syntax.status, 400);
  // The 27 characters are the JSON head (12), "ParsingError(" (13) and the escaped quote (2). What
  // the parser says after that is left open.
  EXPECT_EQ(syntax.body.substr(0, 27), R"({"message":"ParsingError(\")") << syntax.body;
  // The answer does not have to name the period, but the log has to, next to the same error.
  EXPECT_TRUE(logs->contains("for timeperiod " + kPeriod + ": ParsingError("));

  // An error in the second of three periods: only that error; the first result is cached.
  const std::string p1 = "2020-01-01T00:00:00+00:00/2020-01-02T00:00:00+00:00";
  const std::string p2 = "2020-01-02T00:00:00+00:00/2020-01-03T00:00:00+00:00";
  const std::string p3 = "2020-01-03T00:00:00+00:00/2020-01-04T00:00:00+00:00";
  create_bucket("b");
  // Days 1 and 3 have 5 seconds of events each and day 2 has none. The division gives 10 / 5 = 2.0
  // for p1 and fails for p2.
  store("b", {event("2020-01-01T10:00:00Z", 5), event("2020-01-03T10:00:00Z", 5)});
  const std::string divide = R"(RETURN = 10 / sum_durations(query_bucket("b"));)";
  HttpAnswer failed = post("/api/0/query", body(divide, {p1, p2, p3}));
  EXPECT_EQ(failed.status, 400);
  // The delimiter x is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(failed.body, R"x({"message":"MathError(\"Tried to divide by zero!\")"})x");
  // Only p1 is kept. p3 would have succeeded, but it comes after the failure, so no result of it
  // may be in the cache.
  EXPECT_EQ(cache().size(), 1u);
  EXPECT_EQ(post("/api/0/query", body(divide, {p1})).body, "[2.0]");
  EXPECT_EQ(post("/api/0/query", body(R"(RETURN = query_bucket("nope");)", {p1})).status, 400);
  EXPECT_EQ(post("/api/0/query", body("", {p1})).body, R"({"message":"EmptyQuery"})");

  // A query that returns a function cannot be written: 500, logged, nothing cached, the
  // server goes on.
  HttpAnswer fn = post("/api/0/query", body("RETURN = query_bucket;", {p1}), {kJson, "Accept: application/json"});
  EXPECT_EQ(fn.status, 500);
  EXPECT_NE(fn.body.find("\"Internal Server Error\""), std::string::npos) << fn.body;
  EXPECT_TRUE(logs->contains("Query function was unevaluated and was attempted to be serialized, panic!"));
  // The one entry is still the result of p1 from the division.
  EXPECT_EQ(cache().size(), 1u);
  EXPECT_EQ(get("/api/0/info").status, 200);
}

TEST_F(QueryEndpoint, TimeBudgetAnswers503) {
  HLConfig c = HLConfig::defaults_for("default");
  // With a budget of 0 the deadline has passed by the first check, which comes before period 1. A
  // request without periods meets the check before the response is built, hence the two different
  // messages.
  c.query_timeout_secs = 0;
  restart(c);
  HttpAnswer a = post("/api/0/query", body("RETURN = 1;", {kPeriod, kPeriod}));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"message":"query stopped before timeperiod 1 of 2: time budget exceeded"})");
  EXPECT_EQ(post("/api/0/query", body("RETURN = 1;", {})).body,
            R"({"message":"query stopped before building the response: time budget exceeded"})");

  // Adding this many seconds to the present cannot be represented. If the sum wrapped around, the
  // deadline would lie in the past and the query would get a 503.
  c.query_timeout_secs = UINT64_MAX;  // no representable deadline: none
  restart(c);
  EXPECT_EQ(post("/api/0/query", body("RETURN = 1;", {kPeriod})).body, "[1.0]");
}

TEST_F(QueryEndpoint, MemoryLimitFollowsTheConfiguration) {
  // A string of 2^21 bytes: within the default 1 GiB, over a limit of 1 MiB.
  std::string grow = R"(s = "ab";)";
  // Each step doubles the string: from 2 bytes, twenty steps give 2 * 2^20 = 2,097,152 bytes.
  for (int i = 0; i < 20; ++i) grow += "s = s + s;";
  const std::string program = grow + "RETURN = 1;";
  EXPECT_EQ(post("/api/0/query", body(program, {kPeriod})).body, "[1.0]");

  HLConfig c = HLConfig::defaults_for("default");
  c.query_memory_mib = 1;
  restart(c);
  HttpAnswer a = post("/api/0/query", body(program, {kPeriod}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"x({"message":"InvalidType(\"variables larger than the limit of 1048576 bytes\")"})x");

  // The bound on all running queries together is answered in the same form.
  c = HLConfig::defaults_for("default");
  c.query_memory_total_mib = 1;
  restart(c);
  a = post("/api/0/query", body(program, {kPeriod}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            R"x({"message":"InvalidType(\"running queries together larger than the limit of 1048576 bytes\")"})x");
  // What the refused run held went back: a small query still runs.
  EXPECT_EQ(post("/api/0/query", body("RETURN = 1;", {kPeriod})).body, "[1.0]");
}

// Many periods run side by side; the answer and what the cache keeps are those of running them
// one after another.
TEST_F(QueryEndpoint, ManyPeriodsAnswerAsOneAfterAnother) {
  create_bucket("b");
  const int64_t day0 = 1'577'836'800;  // 2020-01-01
  auto day = [&](int d) {
    return models::format_datetime(DateTime::from_parts(day0 + int64_t{d} * 86400, 0));
  };
  std::vector<Event> events;
  std::vector<std::string> periods;
  for (int d = 0; d < 40; ++d) {
    periods.push_back(day(d) + "/" + day(d + 1));
    // Day d holds one event of d + 1 seconds, so each answer is different and a result in the
    // wrong place would show. Days 12 and 25 stay empty for the division below.
    if (d != 12 && d != 25) events.push_back(event(day(d).substr(0, 10) + "T10:00:00Z", d + 1));
  }
  store("b", events);
  const std::string sum = R"(RETURN = sum_durations(query_bucket("b"));)";
  std::vector<std::string> all(periods.begin(), periods.end());
  // The higher index goes first. Erasing 12 first would move day 25 to index 24.
  all.erase(all.begin() + 25);
  all.erase(all.begin() + 12);
  std::string expected = "[";
  for (int d = 0; d < 40; ++d) {
    // The expected list runs 1.0 to 12.0, 14.0 to 25.0 and 27.0 to 40.0.
    if (d == 12 || d == 25) continue;
    if (expected.size() > 1) expected += ",";
    expected += std::to_string(d + 1) + ".0";
  }
  expected += "]";
  // Without cache=false these 38 results would be stored and the count of 12 below would no longer
  // hold.
  EXPECT_EQ(post("/api/0/query?cache=false", body(sum, all)).body, expected);

  // Days 12 and 25 have no events: the first of them answers, and only the 12 days before it
  // are stored.
  const std::string divide = R"(RETURN = 10 / sum_durations(query_bucket("b"));)";
  HttpAnswer failed = post("/api/0/query", body(divide, periods));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"x({"message":"MathError(\"Tried to divide by zero!\")"})x");
  // Both empty days give the same message, so this count shows which one answered. Days 0 to 11
  // are stored, and results of later days that were computed alongside are not.
  EXPECT_EQ(cache().size(), 12u);

  // A run that fits the server-wide bound alone but not beside another one: every period
  // still answers.
  std::string grow = R"(s = "ab";)";
  // Seventeen doublings give 2 * 2^17 = 262,144 bytes. Four such strings alone fill the bound of
  // 1,048,576 bytes, so runs side by side get in each other's way while a single one fits.
  for (int i = 0; i < 17; ++i) grow += "s = s + s;";
  HLConfig c = HLConfig::defaults_for("default");
  c.query_memory_total_mib = 1;
  restart(c);
  std::string ones = "[";
  for (int d = 0; d < 40; ++d) ones += d ? ",1.0" : "1.0";
  ones += "]";
  EXPECT_EQ(post("/api/0/query?cache=false", body(grow + "RETURN = 1;", periods)).body, ones);
}

TEST_F(QueryEndpoint, CacheParameterAndPeriodAge) {
  struct Case {
    std::string param;
    bool cached;
  };
  // The words false, no and off turn the cache off, in either case of letters. An unknown word and
  // a parameter without a value leave it on.
  const std::vector<Case> cases = {{"", true},        {"?cache=false", false}, {"?cache=no", false},
                                   {"?cache=off", false}, {"?cache=FALSE", false}, {"?cache=maybe", true},
                                   {"?cache=true", true}, {"?cache", true}};
  for (const Case& c : cases) {
    // All cases send the same query and period, so an entry left by an earlier case would be
    // counted for the next one.
    cache().invalidate_all();
    ASSERT_EQ(post("/api/0/query" + c.param, body("RETURN = 1;", {kPeriod})).status, 200);
    EXPECT_EQ(cache().size(), c.cached ? 1u : 0u) << c.param;
  }
  cache().invalidate_all();
  // Ended 601 s ago: cacheable; 599 s ago: computed afresh every time.
  post("/api/0/query", body("RETURN = 1;", {ago(7200) + "/" + ago(601)}));
  EXPECT_EQ(cache().size(), 1u);
  post("/api/0/query", body("RETURN = 1;", {ago(7200) + "/" + ago(599)}));
  // The one entry is that of the request before. This period has another text and would have added
  // a second entry.
  EXPECT_EQ(cache().size(), 1u);

  // The server-wide switch turns the cache off.
  HLConfig off = HLConfig::defaults_for("default");
  off.query_cache = false;
  restart(off);
  post("/api/0/query", body("RETURN = 1;", {kPeriod}));
  EXPECT_EQ(cache().size(), 0u);
}

// Over both kinds of datastore: a file's range reads run beside its worker.
class QueryCacheAfterWrites : public RestFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The folders are set up by naming their fixture directly, and the server is then started
    // here, because the datastore depends on the parameter: true puts it in a file under local,
    // false takes the default of start.
    FoldersFixture::SetUp();
    if (GetParam()) {
      start(HLConfig::defaults_for("default"), datastore::DatastoreMethod::file(local / "events.db"));
    } else {
      start(HLConfig::defaults_for("default"));
    }
  }
};
INSTANTIATE_TEST_SUITE_P(Datastores, QueryCacheAfterWrites, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST_P(QueryCacheAfterWrites, CachedAnswersStayEqualToFreshOnesAfterEveryWrite) {
  create_bucket("b");
  auto seed = store("b", {event("2020-01-01T10:00:00Z", 60, Json{{"v", 1}}), event("2020-01-01T12:00:00Z", 60)});
  const int64_t seed_id = *seed[0].id;
  auto cached = [&] { return post("/api/0/query", kEventsQuery).body; };
  // A request with cache=false also stores nothing, so fresh can be called at any point without
  // changing what cached will find.
  auto fresh = [&] { return post("/api/0/query?cache=false", kEventsQuery).body; };

  struct Write {
    std::string name;
    std::function<void()> run;
  };
  // The writes run in this order on one bucket, each on what the earlier ones left. Deleting
  // seed[1] has to come before the bucket is deleted, for example. The insert ending at the period
  // start adds 60 s to 23:59:00 and so touches midnight, which is enough to appear in the answer.
  // Replacing by id moves the first seed event to 2021: the new time is outside the period, but
  // the old one was inside, so the old place has to count too.
  const std::vector<Write> writes = {
      {"insert inside the period",
       [&] { post("/api/0/buckets/b/events", "[" + event_json("2020-01-01T13:00:00Z", 1) + "]"); }},
      {"insert ending exactly at the period start",
       [&] { post("/api/0/buckets/b/events", "[" + event_json("2019-12-31T23:59:00Z", 60) + "]"); }},
      {"insert replacing by id from outside the period",
       [&] {
         post("/api/0/buckets/b/events", R"([{"id":)" + std::to_string(seed_id) +
                                             R"(,"timestamp":"2021-06-01T00:00:00Z","duration":1,"data":{}}])");
       }},
      {"heartbeat",
       [&] { post("/api/0/buckets/b/heartbeat?pulsetime=5", event_json("2020-01-01T14:00:00Z", 0, R"({"h":1})")); }},
      {"delete one", [&] { del("/api/0/buckets/b/events/" + std::to_string(*seed[1].id)); }},
      {"bulk delete",
       [&] {
         // The first index is the period and the second the event. The id comes from a fresh
         // answer, so it belongs to an event that still exists.
         auto events = models::parse_json(fresh()).value();
         post("/api/0/buckets/b/events/delete", R"({"ids":[)" + std::to_string(events[0][0]["id"].get<int64_t>()) + "]}");
       }},
      {"import",
       [&] {
         post("/api/0/import", R"({"buckets":{"b":{"id":"b","type":"t","client":"c","hostname":"h","events":[)" +
                                   event_json("2020-01-01T15:00:00Z", 1) + "]}}}");
       }},
      {"bucket delete and create",
       [&] {
         del("/api/0/buckets/b");
         create_bucket("b");
       }},
      {"bucket create of another bucket",
       [&] {
         // This event goes in through the datastore and not over HTTP. The request that follows
         // creates a different bucket, and the answer for b must be right after the two together.
         ds->request(datastore::command::InsertEvents{"b", {event("2020-01-01T16:00:00Z", 1)}});
         create_bucket("other");
       }},
  };
  for (const Write& w : writes) {
    // This call fills the cache, or finds the entry stored after the previous write, so that every
    // write starts with an answer that could go stale.
    std::string before = cached();
    ASSERT_EQ(before, cached()) << "a second run answers from the cache";
    ASSERT_EQ(cache().size(), 1u);
    w.run();
    EXPECT_EQ(cached(), fresh()) << w.name;
    // If a write changed nothing, a stale entry would equal the fresh answer and the comparison
    // above would prove nothing.
    EXPECT_NE(fresh(), before) << w.name << ": the write must change the answer";
  }
}

TEST(QueryValues, JsonFormOfValues) {
  using endpoints::json_write_datatype;
  using query::DataType;
  auto write = [](const DataType& v) {
    std::string out;
    // On failure the text written so far is dropped and only the error is compared.
    auto r = json_write_datatype(v, out);
    return r ? out : "error: " + r.error().text;
  };
  // JSON has no form for NaN, so null stands in for it.
  EXPECT_EQ(write(DataType(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(write(DataType(-0.5)), "-0.5");
  EXPECT_EQ(write(DataType(1e21)), "1e21");
  // The byte FF occurs nowhere in valid UTF-8, so the value is refused and not written into the
  // JSON.
  EXPECT_EQ(write(DataType(std::string("\xff"))), "error: string is not valid UTF-8");
  query::ValueDict d;
  d["\xC3\xA9"] = DataType(1.0);
  d["z"] = DataType(query::ValueList{DataType(), DataType(false)});
  // Keys are in byte order: z is 7A and comes before the two-byte letter that begins with C3,
  // whatever the order of insertion. The default DataType is written as an empty list.
  EXPECT_EQ(write(DataType(d)), "{\"z\":[[],false],\"\xC3\xA9\":1.0}");
}

}  // namespace
}  // namespace hl::server::testing
