// Imports over HTTP: creation with fresh ids, the merge into existing buckets with its
// de-duplication and id rules, privacy rules, failures, and the multipart form.
#include <gtest/gtest.h>

#include "endpoints/import.h"
#include "rest_fixture.h"

namespace hl::server::testing {
namespace {

// {"buckets":{"<id>":{...,"events":[<events>]}}}
std::string document(const std::string& id, const std::string& events, const std::string& extra = "") {
  return R"({"buckets":{")" + id + R"(":{"id":")" + id + R"(","type":"t","client":"c","hostname":"h")" + extra +
         R"(,"events":)" + events + "}}}";
}

std::string with_id(int64_t id, std::string_view start, double secs, const std::string& data = "{}") {
  return fmt::format(R"({{"id":{},"timestamp":"{}","duration":{},"data":{}}})", id, start, secs, data);
}

class ImportEndpoints : public RestFixture {
 protected:
  std::vector<Event> events(const std::string& bucket) {
    return ds->get_events(bucket, std::nullopt, std::nullopt, std::nullopt).value_or(std::vector<Event>{});
  }
  HttpAnswer import(const std::string& doc) { return post("/api/0/import", doc); }
  HttpAnswer form(const std::vector<std::pair<std::string, std::string>>& parts, bool as_file = true) {
    std::string body;
    for (const auto& [name, value] : parts) {
      body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (as_file && name == "buckets") body += "; filename=\"export.json\"\r\nContent-Type: application/json";
      body += "\r\n\r\n" + value + "\r\n";
    }
    body += "--XyZ--\r\n";
    return post("/api/0/import", body, {"Content-Type: multipart/form-data; boundary=XyZ"});
  }
};

TEST_F(ImportEndpoints, CreatesBucketsWithFreshIdsAndMergesOnTheSecondImport) {
  const std::string doc = document("imp", "[" + with_id(900, "2024-01-01T00:00:00Z", 1) + "," +
                                              with_id(901, "2024-01-01T00:01:00Z", 1, R"({"a":{"x":1,"y":2}})") +
                                              R"(,null,1,"text",{"timestamp":"bad"}])");
  HttpAnswer first = import(doc);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  auto stored = events("imp");
  ASSERT_EQ(stored.size(), 2u);
  for (const Event& e : stored) EXPECT_LT(*e.id, 900);

  ScopedLogCapture logs;
  EXPECT_EQ(import(doc).status, 200);
  EXPECT_EQ(logs->count("Bucket 'imp' already exists, merging events"), 1u);
  // The four entries that are no events (null, a number, a text, a bad timestamp) are counted.
  EXPECT_EQ(logs->count("Import of bucket 'imp' leaves out 4 event(s) that could not be read"), 1u);
  EXPECT_EQ(events("imp").size(), 2u);
  // Member order of data, at any depth, does not make an event new.
  EXPECT_EQ(import(document("imp", "[" + event_json("2024-01-01T00:01:00Z", 1, R"({"a":{"y":2,"x":1}})") + "]")).status, 200);
  EXPECT_EQ(events("imp").size(), 2u);
  // One nanosecond more is a new event; two equal new events are both stored.
  import(document("imp", "[" + event_json("2024-01-01T00:00:00Z", 1.000000001) + "," +
                             event_json("2024-01-05T00:00:00Z", 1) + "," + event_json("2024-01-05T00:00:00Z", 1) + "]"));
  EXPECT_EQ(events("imp").size(), 5u);
  // Empty, null and unreadable event lists change nothing; the bucket's own members stay.
  for (const std::string list : {"[]", "null", R"([1,"x"])"})
    EXPECT_EQ(import(document("imp", list, R"(,"data":{"changed":true})")).status, 200);
  EXPECT_EQ(events("imp").size(), 5u);
  EXPECT_EQ(ds->get_bucket("imp")->data, Json::object());

  // The name under "buckets" is not the id.
  EXPECT_EQ(import(R"({"buckets":{"name":{"id":"real","type":"t","client":"c","hostname":"h"}}})").status, 200);
  EXPECT_TRUE(ds->get_bucket("real"));
  EXPECT_FALSE(ds->get_bucket("name"));
}

TEST_F(ImportEndpoints, IncomingIdsReplaceOnlyWhenTheStoredEventIsNotLonger) {
  create_bucket("b");
  struct Case {
    std::string name;
    std::string incoming;  // with the stored id as {id}
    size_t count;          // events afterwards
    std::string duration_of_id, data_of_id;
  };
  const std::vector<Case> cases = {
      {"shorter, equal data: left out", R"({"id":{id},"timestamp":"2024-01-01T00:00:00Z","duration":5,"data":{"v":1}})", 1,
       "10.0", R"({"v":1})"},
      {"longer: replaces", R"({"id":{id},"timestamp":"2024-01-01T00:00:00Z","duration":20,"data":{"v":1}})", 1, "20.0",
       R"({"v":1})"},
      {"other data: replaces", R"({"id":{id},"timestamp":"2024-01-01T00:00:00Z","duration":5,"data":{"v":2}})", 1, "5.0",
       R"({"v":2})"},
      {"other start: new event", R"({"id":{id},"timestamp":"2024-01-01T00:00:01Z","duration":5,"data":{"v":1}})", 2,
       "10.0", R"({"v":1})"},
      {"unknown id: new event", R"({"id":987654,"timestamp":"2024-01-01T00:00:01Z","duration":5,"data":{"v":1}})", 2,
       "10.0", R"({"v":1})"},
  };
  for (const Case& c : cases) {
    for (const Event& e : events("b")) ds->delete_events_by_id("b", {*e.id});
    int64_t id = *store("b", {event("2024-01-01T00:00:00Z", 10, Json{{"v", 1}})})[0].id;
    std::string incoming = c.incoming;
    if (size_t pos = incoming.find("{id}"); pos != std::string::npos) incoming.replace(pos, 4, std::to_string(id));
    ASSERT_EQ(import(document("b", "[" + incoming + "]")).status, 200) << c.name;
    EXPECT_EQ(events("b").size(), c.count) << c.name;
    HttpAnswer one = get("/api/0/buckets/b/events/" + std::to_string(id));
    EXPECT_NE(one.body.find(R"("duration":)" + c.duration_of_id + R"(,"data":)" + c.data_of_id), std::string::npos)
        << c.name << ": " << one.body;
  }
}

TEST_F(ImportEndpoints, PrivacyRulesDecideWhatIsADuplicateAndWhatIsStored) {
  ASSERT_EQ(post("/api/0/settings/privacy_filters",
                 R"([{"enabled":true,"bucket_prefix":"red","field":"t","pattern":"secret","action":"redact","replacement":"***"},
                     {"enabled":true,"bucket_prefix":"drop","field":"t","pattern":"secret","action":"drop"}])")
                .status,
            201);
  const std::string list = "[" + event_json("2024-01-01T00:00:00Z", 1, R"({"t":"a secret"})") + "," +
                           event_json("2024-01-01T00:01:00Z", 1, R"({"t":"public"})") + "]";
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(import(document("red", list)).status, 200);
    ASSERT_EQ(import(document("drop", list)).status, 200);
  }
  auto red = events("red");
  ASSERT_EQ(red.size(), 2u);
  EXPECT_EQ(red[1].data, (Json{{"t", "***"}}));
  auto dropped = events("drop");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].data, (Json{{"t", "public"}}));
}

TEST_F(ImportEndpoints, ARefusedBucketAnswersItsErrorAndStillEmptiesTheCache) {
  create_bucket("c");
  store("c", {event("2020-01-01T10:00:00Z", 1)});
  const std::string q = R"({"query":["RETURN = query_bucket(\"c\");"],"timeperiods":["2020-01-01T00:00:00+00:00/2020-01-02T00:00:00+00:00"]})";
  post("/api/0/query", q);
  ASSERT_EQ(cache().size(), 1u);

  ScopedLogCapture logs;
  HttpAnswer refused = import(document("bad", "[" + event_json("3000-01-01T00:00:00Z", 1) + "]"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.substr(0, 52), R"({"message":"Failed to import bucket: InvalidEvent(\")") << refused.body;
  EXPECT_TRUE(logs->contains("Failed to import bucket: InvalidEvent("));
  EXPECT_EQ(cache().size(), 0u);

  EXPECT_FALSE(ds->get_bucket("bad"));

  auto key = endpoints::encode_dedup_key(event("2024-01-01T00:00:00Z", -0.25, Json{{"b", Json::array({1, 2})}, {"a", 1.0}}));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->duration_ns, -250'000'000);
  EXPECT_EQ(key->data_text, R"({"a":1.0,"b":[1,2]})");
}

TEST_F(ImportEndpoints, TheFormTakesTheFirstBucketsPart) {
  const std::string doc = document("f", "[" + event_json("2024-01-01T00:00:00Z", 1) + "]");
  EXPECT_EQ(form({{"comment", "hello"}, {"_method", "POST"}, {"buckets", doc}}).status, 200);
  EXPECT_EQ(events("f").size(), 1u);
  EXPECT_EQ(form({{"buckets", document("g", "[]")}}, false).status, 200);
  EXPECT_TRUE(ds->get_bucket("g"));
  EXPECT_EQ(form({{"buckets", document("h1", "[]")}, {"buckets", document("h2", "[]")}}).status, 200);
  EXPECT_TRUE(ds->get_bucket("h1"));
  EXPECT_FALSE(ds->get_bucket("h2"));

  HttpAnswer missing = form({{"comment", "x"}});
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, R"({"message":"Unprocessable Entity"})");
  EXPECT_EQ(form({{"buckets", "{"}}).body, R"({"message":"Bad Request"})");
  EXPECT_EQ(form({{"buckets", R"({"buckets":1})"}}).body, R"({"message":"Unprocessable Entity"})");
}

TEST_F(ImportEndpoints, LargeMergesFindDuplicatesAcrossFetchWindows) {
  // More incoming events than one fetch window holds, and a stored event that reaches over
  // every window edge: it must count once, and nothing stored may come back as new.
  create_bucket("w");
  std::vector<Event> stored;
  for (int i = 0; i < 9000; ++i) stored.push_back(event("2024-01-01T00:00:00Z", 1, Json{{"i", i}}));
  for (int i = 0; i < 9000; ++i) stored[static_cast<size_t>(i)].timestamp = DateTime::from_parts(1704067200 + 2 * i, 0);
  stored.push_back(event("2024-01-01T00:00:00Z", 20000, Json{{"long", true}}));
  auto ids = store("w", stored);
  std::string list = "[";
  for (size_t i = 0; i < stored.size(); ++i) {
    if (i) list += ",";
    Event e = stored[i];
    e.id = i % 2 ? ids[i].id : std::nullopt;  // ids of stored events are no reason to store anything
    list += e.to_json_text();
  }
  for (const char* fresh : {"2024-01-01T00:00:01Z", "2024-01-01T02:30:01Z", "2024-01-01T04:59:59Z"})
    list += "," + event_json(fresh, 0.5, R"({"new":true})");
  list += "]";
  ASSERT_EQ(import(document("w", list)).status, 200);
  EXPECT_EQ(*ds->get_event_count("w", std::nullopt, std::nullopt), 9004);

  // Events of negative duration end before they start: one that starts on a window's first
  // edge comes only with the window before, and must still be found.
  create_bucket("n");
  std::vector<Event> backwards{event("2023-12-31T23:59:00Z", 1)};
  for (int i = 0; i < 9000; ++i) {
    backwards.push_back(event("2024-01-01T00:00:00Z", -1, Json{{"i", i}}));
    backwards.back().timestamp = DateTime::from_parts(1704067200 + 2 * i, 0);
  }
  store("n", backwards);
  list = "[";
  // Later events first: what is stored keeps the order of the document.
  for (size_t i = backwards.size(); i-- > 0;) list += backwards[i].to_json_text() + ",";
  list += event_json("2024-01-01T05:00:00Z", 1, R"({"new":2})") + "," +
          event_json("2024-01-01T00:00:00Z", 1, R"({"new":1})") + "]";
  ASSERT_EQ(import(document("n", list)).status, 200);
  auto after = events("n");
  ASSERT_EQ(after.size(), 9003u);
  std::vector<std::string> fresh;  // newest id first
  std::vector<Event> by_id = after;
  std::sort(by_id.begin(), by_id.end(), [](const Event& a, const Event& b) { return *a.id > *b.id; });
  for (size_t i = 0; i < 2; ++i) fresh.push_back(models::to_json_text(by_id[i].data));
  EXPECT_EQ(fresh, (std::vector<std::string>{R"({"new":1})", R"({"new":2})"}));
}

// Importing what a bucket already holds stores nothing, whichever way its events of negative
// duration reach back: before the first start, over several window edges, or all of them.
TEST_F(ImportEndpoints, ImportingStoredEventsOfNegativeDurationAgainAddsNothing) {
  struct Case {
    const char* bucket;
    int count;        // events, 2 s apart
    double duration;  // of every event but the last
    double last;      // of the last one
  };
  const Case cases[] = {
      {"first", 1, -5, -5},        // one event, ending before it starts
      {"earliest", 3, -5, 1},      // the earliest one reaches back before the first start
      {"edges", 9000, -7000, 1},   // each reaches back over several fetch windows
      {"backwards", 9000, -3, -3}, // every duration negative
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    create_bucket(c.bucket);
    std::vector<Event> stored;
    for (int i = 0; i < c.count; ++i) {
      stored.push_back(event("2024-01-01T00:00:00Z", i + 1 == c.count ? c.last : c.duration, Json{{"i", i}}));
      stored.back().timestamp = DateTime::from_parts(1704067200 + 2 * i, 0);
    }
    store(c.bucket, stored);
    std::string list = "[";
    for (size_t i = 0; i < stored.size(); ++i) list += (i ? "," : "") + stored[i].to_json_text();
    list += "]";
    ASSERT_EQ(import(document(c.bucket, list)).status, 200);
    EXPECT_EQ(*ds->get_event_count(c.bucket, std::nullopt, std::nullopt), c.count);
  }
}

}  // namespace
}  // namespace hl::server::testing
