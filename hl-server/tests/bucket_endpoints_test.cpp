// Bucket and event endpoints over HTTP: creation rules, time parameters, inserts,
// heartbeats and deletions, with what they leave in the store.
#include <gtest/gtest.h>

#include "endpoints/bucket.h"
#include "rest_fixture.h"

namespace hl::server::testing {
namespace {

// Adds two readers to the shared REST fixture: one parses an answer's body, the other asks the
// store directly, so that a test can check what a request left behind without relying on another
// endpoint.
class BucketEndpoints : public RestFixture {
 protected:
  // A body that does not parse is reported with its text but does not end the test; the caller
  // goes on with a default Json, so its own comparison usually fails as well.
  Json json(const HttpAnswer& a) {
    auto j = models::parse_json(a.body);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : Json();
  }
  // Both time bounds are left open, so every event of the bucket counts. The result is
  // dereferenced unchecked: call this only for a bucket that exists.
  int64_t count(const std::string& bucket) { return *ds->get_event_count(bucket, std::nullopt, std::nullopt); }
};

// The id in the path wins over the one in the body: the first bucket is posted as "b" to the path
// of "a", and only "a" can be found afterwards.
TEST_F(BucketEndpoints, CreateTakesThePathIdAndTheLocalHostMarker) {
  ASSERT_EQ(post("/api/0/buckets/a", R"({"id":"b","type":"t","client":"c","hostname":"h"})").status, 200);
  EXPECT_EQ(json(get("/api/0/buckets/a"))["id"], "a");
  EXPECT_EQ(get("/api/0/buckets/b").status, 404);

  // The marker "!local" is replaced by the server's own host name. The device_id sent along is
  // overwritten with the server's, while the unrelated key k stays.
  ASSERT_EQ(post("/api/0/buckets/l", R"({"type":"t","client":"c","hostname":"!local","data":{"device_id":"x","k":1}})").status,
            200);
  Json local = json(get("/api/0/buckets/l"));
  EXPECT_EQ(local["hostname"], "test-host");
  EXPECT_EQ(local["data"], (Json{{"device_id", "dev-1"}, {"k", 1}}));

  // The marker is matched case-sensitively: "!LOCAL" is kept as an ordinary host name, and no
  // device_id is added to the data.
  ASSERT_EQ(post("/api/0/buckets/u", R"({"type":"t","client":"c","hostname":"!LOCAL"})").status, 200);
  EXPECT_EQ(json(get("/api/0/buckets/u"))["hostname"], "!LOCAL");
  EXPECT_EQ(json(get("/api/0/buckets/u"))["data"], Json::object());

  // An empty listing is "{}", two characters long, so anything longer holds at least one bucket.
  EXPECT_EQ(get("/api/0/buckets").body.size() > 2, true);
  EXPECT_EQ(del("/api/0/buckets/a").status, 200);
  EXPECT_EQ(get("/api/0/buckets/a").status, 404);
  EXPECT_EQ(del("/api/0/buckets/a").body, R"({"message":"The requested bucket 'a' does not exist"})");
}

// Ids that are not UTF-8 would be read with U+FFFD in place of each fault, so that %FF and %80
// would name one bucket: every bucket route refuses them.
TEST_F(BucketEndpoints, IdsThatAreNotUtf8AreRefused) {
  const std::string bucket = R"({"type":"t","client":"c","hostname":"h"})";
  const std::string events = R"([{"timestamp":"2024-01-01T00:00:00Z","duration":1,"data":{}}])";
  // Four ways to break UTF-8: a byte that never occurs in it, a continuation byte without a lead,
  // a lead byte cut off at the end, and an encoded surrogate (U+D800).
  for (const std::string id : {"%FF", "%80", "a%C3", "%ED%A0%80"}) {
    HttpAnswer a = post("/api/0/buckets/" + id, bucket);
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_EQ(a.body, R"({"message":"The bucket id is not valid UTF-8"})") << id;
    EXPECT_EQ(post("/api/0/buckets/" + id + "/events", events).status, 400) << id;
    // The heartbeat route takes a single event, so the array's brackets are cut off. The body is
    // then well formed and the id is the only thing left to refuse.
    EXPECT_EQ(post("/api/0/buckets/" + id + "/heartbeat?pulsetime=1", events.substr(1, events.size() - 2)).status,
              400)
        << id;
    EXPECT_EQ(get("/api/0/buckets/" + id + "/events").status, 400) << id;
    EXPECT_EQ(get("/api/0/buckets/" + id + "/export").status, 400) << id;
    EXPECT_EQ(del("/api/0/buckets/" + id).status, 400) << id;
  }
  // None of the refused requests may have created a bucket, under the given id or a repaired one.
  EXPECT_EQ(json(get("/api/0/buckets")), Json::object());
  // Percent-encoded UTF-8 is an id like any other.
  ASSERT_EQ(post("/api/0/buckets/%C3%A9", bucket).status, 200);
  EXPECT_EQ(json(get("/api/0/buckets/%C3%A9"))["id"], "\u00e9");
}

TEST_F(BucketEndpoints, HostNamesWithWhiteSpaceAreRefusedForNewBuckets) {
  struct Case {
    std::string hostname_json;  // as written in the body
    std::string shown;          // in the message; empty: accepted
  };
  // Refused names come back quoted, with tabs and invisible characters escaped. "a\\tb" is a JSON
  // escape that becomes a tab only when the body is parsed. "!local " with its trailing space is
  // not the marker and is refused like any other name. In the last refused row the plain space is
  // reason enough; the characters after it show how the message escapes them.
  const std::vector<Case> cases = {
      {"two words", R"("two words")"},
      {"a\\tb", R"("a\tb")"},
      {"!local ", R"("!local ")"},
      {"nb\u00a0sp", R"("nb\u{a0}sp")"},
      {"ideo\u3000space", R"("ideo\u{3000}space")"},
      {"a b\u200b\ue000\u0301", R"("a b\u{200b}\u{e000}\u{301}")"},  // format, private use, mark
      {"", ""},
      {"plain-name", ""},
  };
  // Each case gets a bucket id of its own, since posting to an existing bucket would answer 304
  // before the host name mattered.
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "w" + std::to_string(n++);
    HttpAnswer a = post("/api/0/buckets/" + id, R"({"type":"t","client":"c","hostname":")" + c.hostname_json + R"("})");
    if (c.shown.empty()) {
      EXPECT_EQ(a.status, 200) << c.hostname_json;
      continue;
    }
    EXPECT_EQ(a.status, 400) << c.hostname_json;
    auto msg = models::parse_json(a.body);
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["message"], "Invalid hostname " + c.shown + ": hostname may not contain whitespace") << a.body;
    EXPECT_EQ(get("/api/0/buckets/" + id).status, 404);
  }
  // An existing bucket wins: 304.
  create_bucket("exists");
  // The same host name gets 400 for a new bucket, so this 304 shows that existence is decided
  // first.
  EXPECT_EQ(post("/api/0/buckets/exists", R"({"type":"t","client":"c","hostname":"two words"})").status, 304);
  EXPECT_FALSE(endpoints::contains_white_space("caf\u00e9-\U0001F600"));
}

TEST_F(BucketEndpoints, TimeParametersAndTheirMessages) {
  create_bucket("b");
  // The events start at 01:00 and 03:00 and last a minute each, so a bound at 02:00 separates them
  // cleanly.
  store("b", {event("2024-01-01T01:00:00Z", 60), event("2024-01-01T03:00:00Z", 60)});
  struct Case {
    std::string query;
    int status;
    std::string result;  // the count, or the start of the message
  };
  // The plus sign of an offset is sent as %2B because a bare one in a query is commonly read as a
  // space. When both bounds are bad, the start is the one reported. A start after the end is no
  // error but an empty range.
  const std::vector<Case> cases = {
      {"", 200, "2"},
      {"?start=2024-01-01T00:00:00-02:00", 200, "1"},  // 02:00Z
      {"?start=2024-01-01T00:00:00%2B00:00&end=2024-01-01T02:00:00Z", 200, "1"},
      {"?start=yesterday", 400, "Failed to parse starttime, datetime needs to be in rfc3339 format: "},
      {"?end=2024-01-01", 400, "Failed to parse endtime, datetime needs to be in rfc3339 format: premature end of input"},
      {"?end=2024-01-01T00:00:00Zjunk", 400, "Failed to parse endtime, datetime needs to be in rfc3339 format: trailing input"},
      {"?start=x&end=y", 400, "Failed to parse starttime, datetime needs to be in rfc3339 format: "},
      {"?start=1500-01-01T00:00:00Z", 400, "starttime 1500-01-01T00:00:00Z is outside the supported range (1677-2262)"},
      {"?end=2300-01-01T00:00:00Z", 400, "endtime 2300-01-01T00:00:00Z is outside the supported range (1677-2262)"},
      {"?start=2024-01-02T00:00:00Z&end=2024-01-01T00:00:00Z", 200, "0"},
  };
  ScopedLogCapture logs;
  for (const Case& c : cases) {
    // Both routes must read the parameters alike: the count route answers with a bare number, the
    // list route with an array of that many events.
    for (const std::string path : {"/events/count", "/events"}) {
      HttpAnswer a = get("/api/0/buckets/b" + path + c.query);
      EXPECT_EQ(a.status, c.status) << path << c.query;
      if (c.status == 400) {
        std::string message = json(a)["message"];
        // Only the beginning is compared, so cases that end in ": " leave the parser's own reason
        // open.
        EXPECT_EQ(message.substr(0, c.result.size()), c.result) << c.query;
        EXPECT_TRUE(logs->contains(c.result));
      } else if (path == "/events/count") {
        EXPECT_EQ(a.body, c.result) << c.query;
      } else {
        EXPECT_EQ(json(a).size(), std::stoul(c.result)) << c.query;
      }
    }
  }
  // limit: unreadable counts as absent.
  for (const std::string limit : {"-1", "abc", "1.5"}) EXPECT_EQ(json(get("/api/0/buckets/b/events?limit=" + limit)).size(), 2u);
  // Zero is a readable limit and gives an empty list, unlike the values above, which lift the
  // limit.
  EXPECT_EQ(get("/api/0/buckets/b/events?limit=0").body, "[]");
  // A limit keeps the newest events: of the two, the one from 03:00 is returned.
  Json newest = json(get("/api/0/buckets/b/events?limit=1"));
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["timestamp"], "2024-01-01T03:00:00Z");
  EXPECT_EQ(get("/api/0/buckets/none/events/count").status, 404);
}

TEST_F(BucketEndpoints, OneEventRouteAndIdParsing) {
  create_bucket("b");
  auto stored = store("b", {event("2024-01-01T00:00:00Z", 1)});
  const std::string id = std::to_string(*stored[0].id);
  EXPECT_EQ(json(get("/api/0/buckets/b/events/" + id + "?anything=1"))["id"], *stored[0].id);
  // "count" stands where an event id would, yet is answered as a route of its own; other text
  // there, such as "abc", is refused as an unreadable id.
  EXPECT_EQ(get("/api/0/buckets/b/events/count").body, "1");
  EXPECT_EQ(get("/api/0/buckets/b/events/abc").body, R"({"message":"Unprocessable Entity"})");
  EXPECT_EQ(get("/api/0/buckets/b/events/99999").status, 404);
  EXPECT_EQ(del("/api/0/buckets/b/events/abc").status, 422);
  // Deleting an event that is not there succeeds with an empty body; only a missing bucket gives
  // 404.
  HttpAnswer missing = del("/api/0/buckets/b/events/99999");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(del("/api/0/buckets/none/events/1").status, 404);
  EXPECT_EQ(del("/api/0/buckets/b/events/" + id).status, 200);
  EXPECT_EQ(count("b"), 0);
}

TEST_F(BucketEndpoints, InsertRefusesNegativeDurationsAndReplacesById) {
  create_bucket("b");
  EXPECT_EQ(post("/api/0/buckets/b/events", "[]").body, "[]");
  // The bucket is looked up even when there is nothing to insert.
  EXPECT_EQ(post("/api/0/buckets/none/events", "[]").status, 404);

  // The bad event sits between two good ones, so the count of 0 below proves that the batch is
  // refused as a whole, with nothing stored before the fault.
  const std::string three = "[" + event_json("2024-01-01T00:00:00Z", 1) + "," + event_json("2024-01-01T00:01:00Z", -1.5) +
                            "," + event_json("2024-01-01T00:02:00Z", 1) + "]";
  HttpAnswer refused = post("/api/0/buckets/b/events", three);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"message":"Invalid event: duration must be non-negative, got -1.5s"})");
  EXPECT_EQ(count("b"), 0);

  HttpAnswer ok = post("/api/0/buckets/b/events", "[" + event_json("2024-01-01T00:00:00Z", 1, R"({"v":1})") + "]");
  ASSERT_EQ(ok.status, 200);
  int64_t id = json(ok)[0]["id"].get<int64_t>();
  // Posting an event with an id already stored overwrites it: the id stays, the count stays 1 and
  // the data becomes the new one.
  HttpAnswer replaced = post("/api/0/buckets/b/events",
                             R"([{"id":)" + std::to_string(id) + R"(,"timestamp":"2024-01-02T00:00:00Z","duration":2,"data":{"v":2}}])");
  EXPECT_EQ(json(replaced)[0]["id"], id);
  EXPECT_EQ(count("b"), 1);
  EXPECT_EQ(json(get("/api/0/buckets/b/events/" + std::to_string(id)))["data"], (Json{{"v", 2}}));

  struct Case {
    double secs;
    std::string shown;
  };
  // Seconds are cut to milliseconds, not rounded, and trailing zeros are dropped: -1234.5678 shows
  // as -1234.567, and -0.0004 as 0 without a sign.
  for (const Case& c : std::vector<Case>{{-1.5, "-1.5"}, {-2, "-2"}, {-0.0004, "0"}, {-1234.5678, "-1234.567"}})
    EXPECT_EQ(endpoints::negative_duration_message(event("2024-01-01T00:00:00Z", c.secs)),
              "Invalid event: duration must be non-negative, got " + c.shown + "s");
}

// An id that would take the row id sequence to its end is refused with 400, and every bucket
// goes on storing events.
TEST_F(BucketEndpoints, IdsOutsideWhatTheStoreHandsOutAreRefused) {
  create_bucket("t");
  create_bucket("u");
  // The largest signed 64-bit value, 2^53 and a negative id; insert and heartbeat must both refuse
  // each of them.
  for (const char* id : {"9223372036854775807", "9007199254740992", "-1"}) {
    SCOPED_TRACE(id);
    const std::string body = std::string(R"({"id":)") + id + R"(,"timestamp":"2024-01-01T00:00:00Z","duration":1,"data":{}})";
    HttpAnswer insert = post("/api/0/buckets/t/events", "[" + body + "]");
    EXPECT_EQ(insert.status, 400) << insert.body;
    EXPECT_EQ(post("/api/0/buckets/t/heartbeat?pulsetime=0", body).status, 400);
  }
  EXPECT_EQ(count("t"), 0);
  // These events carry no id, so the store has to hand out the next one, in the other bucket as
  // well as in the one that was refused.
  EXPECT_EQ(post("/api/0/buckets/u/events", "[" + event_json("2024-01-01T00:00:00Z", 1) + "]").status, 200);
  EXPECT_EQ(post("/api/0/buckets/t/heartbeat?pulsetime=0", event_json("2024-01-01T00:00:00Z", 1)).status, 200);
}

TEST_F(BucketEndpoints, HeartbeatsMergeAndRefuseNegativeValues) {
  create_bucket("b");
  const std::string hb = "/api/0/buckets/b/heartbeat?pulsetime=";
  EXPECT_EQ(post(hb + "-1", event_json("2024-01-01T00:00:00Z", 0)).body,
            R"({"message":"Invalid pulsetime: must be non-negative, got -1"})");
  EXPECT_EQ(json(post(hb + "-0.5", event_json("2024-01-01T00:00:00Z", 0)))["message"],
            "Invalid pulsetime: must be non-negative, got -0.5");
  // A heartbeat event of negative duration is refused like an insert.
  EXPECT_EQ(post(hb + "10", event_json("2024-01-01T00:00:00Z", -3)).body,
            R"({"message":"Invalid event: duration must be non-negative, got -3s"})");
  // None of the refused heartbeats above may have stored an event.
  EXPECT_EQ(count("b"), 0);
  EXPECT_EQ(post("/api/0/buckets/none/heartbeat?pulsetime=1", event_json("2024-01-01T00:00:00Z", 0)).status, 404);

  // Equal data within the pulse time: one event that grows.
  ASSERT_EQ(post(hb + "0", event_json("2024-01-01T00:00:00Z", 0, R"({"app":"x"})")).status, 200);
  // The gap is measured from the end of the stored event. This heartbeat comes 5 s after it and
  // stretches it to 00:05; the next starts 7 s later, within the 10 allowed, and lasts 1 s, so the
  // event runs from 00:00 to 00:13.
  ASSERT_EQ(post(hb + "10", event_json("2024-01-01T00:00:05Z", 0, R"({"app":"x"})")).status, 200);
  HttpAnswer merged = post(hb + "10", event_json("2024-01-01T00:00:12Z", 1, R"({"app":"x"})"));
  EXPECT_EQ(json(merged)["duration"], 13.0);
  EXPECT_EQ(json(merged)["timestamp"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(count("b"), 1);
  // Other data, or beyond the pulse time: a new event.
  post(hb + "10", event_json("2024-01-01T00:00:14Z", 0, R"({"app":"y"})"));
  // The data equals the previous event's, but 46 s have passed and only 1 is allowed. With the
  // merged "x" event and the first "y" that makes three.
  post(hb + "1", event_json("2024-01-01T00:01:00Z", 0, R"({"app":"y"})"));
  EXPECT_EQ(count("b"), 3);
}

TEST_F(BucketEndpoints, BulkDeleteLimitsAndCounts) {
  create_bucket("b");
  auto stored = store("b", {event("2024-01-01T00:00:00Z", 1), event("2024-01-01T00:01:00Z", 1)});
  const std::string kept = std::to_string(*stored[0].id), gone = std::to_string(*stored[1].id);

  // Builds a request with one id repeated n times, so the limit is seen to apply to the entries
  // sent, not to distinct ids: 10001 are refused, 10000 still pass.
  auto ids = [](size_t n) {
    std::string s = R"({"ids":[)";
    for (size_t i = 0; i < n; ++i) s += (i ? ",777777" : "777777");
    return s + "]}";
  };
  HttpAnswer too_many = post("/api/0/buckets/b/events/delete", ids(10001));
  EXPECT_EQ(too_many.status, 413);
  // The raw string needs a delimiter because the message itself contains a closing parenthesis
  // followed by a quote.
  EXPECT_EQ(too_many.body, R"x({"message":"Too many ids in bulk delete request: 10001 (max 10000)"})x");
  EXPECT_EQ(post("/api/0/buckets/b/events/delete", ids(10000)).status, 200);

  EXPECT_EQ(post("/api/0/buckets/b/events/delete", R"({"ids":[99998,99999]})").body, "0");
  // The answer counts events removed, not ids sent: one id given twice and one that matches
  // nothing make 1. The unknown field is ignored.
  EXPECT_EQ(post("/api/0/buckets/b/events/delete", R"({"ids":[)" + gone + "," + gone + R"(,99],"other":true})").body, "1");
  EXPECT_EQ(count("b"), 1);
  EXPECT_EQ(post("/api/0/buckets/none/events/delete", R"({"ids":[1]})").status, 404);
  // A repeated "ids" key is refused rather than letting one of the two lists win.
  EXPECT_EQ(post("/api/0/buckets/b/events/delete", R"({"ids":[1],"ids":[2]})").status, 422);
  EXPECT_EQ(json(get("/api/0/buckets/b/events"))[0]["id"].get<int64_t>(), *stored[0].id) << kept;
}

}  // namespace
}  // namespace hl::server::testing
