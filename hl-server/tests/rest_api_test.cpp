// The API's outer form over HTTP: body guards and their statuses, route matching, the
// catchers' messages and the JSON text of records.
#include <gtest/gtest.h>

#include "endpoints/util.h"
#include "rest_fixture.h"

namespace hl::server::testing {
namespace {

class RestApi : public RestFixture {};

TEST_F(RestApi, BodyGuardsSplit400And422AndOnlyApiJsonLeavesDetail) {
  create_bucket("b");
  struct Case {
    std::string target, body;
    int status;
    std::string message_prefix;  // of {"message":...}
  };
  // Text that is not JSON, or not UTF-8, gives 400. Well-formed JSON of the wrong shape gives 422,
  // as does a value out of range such as a duration of 1e300. A missing pulsetime is treated like
  // an unreadable one.
  const std::vector<Case> cases = {
      {"/api/0/buckets/b/events", "[{", 400, "Bad Request: parse error: "},
      {"/api/0/buckets/b/events", "[1]", 422, "Unprocessable Entity: parse error: invalid type: integer `1`, expected struct Event"},
      {"/api/0/buckets/b/events", "[] x", 400, "Bad Request: parse error: trailing characters"},
      {"/api/0/buckets/b/events", "[\"\xff\"]", 400, "Bad Request: i/o error: stream did not contain valid UTF-8"},
      {"/api/0/buckets/b/heartbeat?pulsetime=1", R"({"timestamp":"x","duration":1,"data":{}})", 422,
       "Unprocessable Entity: parse error: "},
      {"/api/0/buckets/b/heartbeat?pulsetime=1", event_json("2024-01-01T00:00:00Z", 1e300), 422,
       "Unprocessable Entity: parse error: duration "},
      // The plain JSON guard of the bulk delete and parameter failures carry no detail.
      {"/api/0/buckets/b/events/delete", R"({"ids":"x"})", 422, "Unprocessable Entity"},
      {"/api/0/buckets/b/events/delete", "{", 400, "Bad Request"},
      {"/api/0/buckets/b/events/delete", "{}", 422, "Unprocessable Entity"},
      {"/api/0/buckets/b/heartbeat", event_json("2024-01-01T00:00:00Z", 1), 422, "Unprocessable Entity"},
      {"/api/0/buckets/b/heartbeat?pulsetime=x", event_json("2024-01-01T00:00:00Z", 1), 422, "Unprocessable Entity"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = post(c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
    auto msg = models::parse_json(a.body);
    ASSERT_TRUE(msg) << a.body;
    std::string text = (*msg)["message"].get<std::string>();
    // Only the beginning is compared, since the wording after it comes from the parser.
    EXPECT_EQ(text.substr(0, c.message_prefix.size()), c.message_prefix) << c.body << " -> " << text;
    // A bare message has to match in full. The prefix check alone would also accept a message with
    // a detail behind it.
    if (c.message_prefix == "Unprocessable Entity" || c.message_prefix == "Bad Request") {
      EXPECT_EQ(text, c.message_prefix);
    }
  }
  // The detail is used once: a later failure without a guard message is bare again.
  EXPECT_EQ(get("/api/0/buckets/b/events/abc").body, R"({"message":"Unprocessable Entity"})");
  // The word count reaches its own route and is not read as an event id, which would give 422 like
  // abc. The 0 also shows that none of the refused bodies stored an event.
  EXPECT_EQ(get("/api/0/buckets/b/events/count").body, "0");
}

// Only the declared length is sent: the framework refuses before reading the body, at once,
// and answers the request as it came (its media type, its origin, its Host header).
TEST_F(RestApi, BodyOverTheJsonLimitIs413FromTheFramework) {
  // This is the server's own address with the port of this run, which is an origin it accepts.
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name, headers, status_line, body_part;
    bool cors;
  };
  // The Accept header chooses between the HTML and the JSON page. In the last case the Host check
  // wins over the size, so the status is 400 and not 413, and the refusal still carries the CORS
  // header for the accepted origin.
  const std::vector<Case> cases = {
      {"html", "Host: 127.0.0.1\r\n", "HTTP/1.1 413", "<h1>413: Payload Too Large</h1>", false},
      {"json", "Host: 127.0.0.1\r\nAccept: application/json\r\n", "HTTP/1.1 413",
       "{\n  \"error\": {\n    \"code\": 413,\n    \"reason\": \"Payload Too Large\",\n    \"description\": \"The "
       "request is larger than the server is willing or able to process.\"\n  }\n}",
       false},
      {"accepted origin", "Host: 127.0.0.1\r\nOrigin: " + origin + "\r\n", "HTTP/1.1 413", "413", true},
      {"bad host", "Host: evil.example\r\nOrigin: " + origin + "\r\n", "HTTP/1.1 400",
       R"({"message":"Host header is invalid"})", true},
  };
  for (const Case& c : cases) {
    const int fd = hl::test_support::connect_loopback(port);
    ASSERT_GE(fd, 0);
    // The header promises one byte more than kJsonLimit, but only the two bytes of "[]" follow. A
    // server that waited for the whole body would not answer here. The connection is driven by
    // hand because the declared length has to differ from what is sent.
    std::string req = "POST /api/0/buckets/b/events HTTP/1.1\r\n" + c.headers +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(endpoints::kJsonLimit + 1) +
                      "\r\n\r\n[]";
    hl::test_support::send_text(fd, req);
    // Reading ends when the connection closes, so the server has to close it by itself after
    // refusing.
    const std::string raw = hl::test_support::receive_until_closed(fd);
    hl::test_support::close_connection(fd);
    // The 12 characters are the protocol, a space and the three digits of the status. The reason
    // phrase is left out.
    EXPECT_EQ(raw.substr(0, 12), c.status_line) << c.name << ": " << raw;
    EXPECT_NE(raw.find(c.body_part), std::string::npos) << c.name << ": " << raw;
    // Comparing with c.cors checks both ways: the header must be there for an accepted origin and
    // must be absent without one.
    EXPECT_EQ(raw.find("Access-Control-Allow-Origin: " + origin) != std::string::npos, c.cors) << c.name << ": " << raw;
  }
}

TEST_F(RestApi, RoutesMatchByMediaTypeSegmentsAndRank) {
  const std::string bucket = R"({"type":"t","client":"c","hostname":"h"})";
  // The content type is part of route matching, so a wrong or missing one finds no route and gives
  // 404, not 415.
  EXPECT_EQ(post("/api/0/buckets/b", bucket, {"Content-Type: text/plain"}).body, R"({"message":"Not Found"})");
  EXPECT_EQ(post("/api/0/buckets/b", bucket, {}).status, 404);
  // Letter case and parameters such as charset do not matter to the match. The 200 also shows that
  // the two requests before created nothing, since creating an existing bucket gives 304.
  EXPECT_EQ(post("/api/0/buckets/b", bucket, {"Content-Type: Application/JSON; charset=utf-8"}).status, 200);
  EXPECT_EQ(get("/api/0/buckets/b").status, 200);

  EXPECT_EQ(post("/api/0/import", R"({"buckets":{}})", {"Content-Type: text/csv"}).status, 404);
  EXPECT_EQ(post("/api/0/import", R"({"buckets":{}})").status, 200);
  // The multipart form finds a route, unlike text/csv. Its 422 means that the content was refused,
  // whereas a failed match would give 404.
  EXPECT_EQ(post("/api/0/import", "--x\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nv\r\n--x--\r\n",
                 {"Content-Type: multipart/form-data; boundary=x"})
                .status,
            422);

  std::string list = get("/api/0/buckets").body;
  EXPECT_EQ(list.substr(0, 6), R"({"b":{)");
  // Empty segments are skipped, so trailing and doubled slashes lead to the same route.
  EXPECT_EQ(get("/api/0/buckets/").body, list);
  EXPECT_EQ(get("//api//0/buckets//").body, list);
  EXPECT_EQ(post("/api/0/query/", R"({"query":["RETURN = 1;"],"timeperiods":[]})").body, "[]");
  EXPECT_EQ(post("/api/0/query", R"({"query":["RETURN = 1;"],"timeperiods":[]})").body, "[]");

  EXPECT_EQ(get("/api/0/nothing").body, R"({"message":"Not Found"})");
  // Outside /api the framework's own page answers, and not the JSON message used for unknown API
  // paths.
  HttpAnswer outside = get("/nothing");
  EXPECT_EQ(outside.status, 404);
  EXPECT_NE(outside.body.find("The requested resource could not be found."), std::string::npos);
  // A path that exists only for other methods counts as not found, and the answer is not 405.
  EXPECT_EQ(http(port, "PUT", "/api/0/buckets/b").body, R"({"message":"Not Found"})");
}

TEST_F(RestApi, RecordsAreWrittenCompactWithEveryMember) {
  create_bucket("b");
  // The fraction is written in groups of three digits: .0015 needs microseconds and becomes
  // .001500, while .002 in the next event fits into milliseconds.
  Event e1 = event("2024-01-01T00:00:00.0015Z", 1);
  // The keys are given as b, a and come back as a, b. The whole number 1 in the data stays an
  // integer, unlike the duration, which is always written as a floating-point number.
  Event e2 = event("2024-01-01T00:00:01.002Z", 0.25, Json{{"b", 1}, {"a", Json::array({1, 2.5})}});
  Event e3 = event("2024-01-01T00:00:02Z", 0.0000000025);
  auto stored = store("b", {e1, e2, e3});
  // The checks below index up to stored[2], so the test has to stop here if fewer events came
  // back.
  ASSERT_EQ(stored.size(), 3u);

  EXPECT_EQ(get("/api/0/buckets/b/events/" + std::to_string(*stored[0].id)).body,
            R"({"id":)" + std::to_string(*stored[0].id) +
                R"(,"timestamp":"2024-01-01T00:00:00.001500Z","duration":1.0,"data":{}})");
  EXPECT_EQ(get("/api/0/buckets/b/events/" + std::to_string(*stored[1].id)).body,
            R"({"id":)" + std::to_string(*stored[1].id) +
                R"(,"timestamp":"2024-01-01T00:00:01.002Z","duration":0.25,"data":{"a":[1,2.5],"b":1}})");
  // 2.5 ns rounds half away from zero.
  EXPECT_NE(get("/api/0/buckets/b/events/" + std::to_string(*stored[2].id)).body.find(R"("duration":3e-9)"),
            std::string::npos);

  // A heartbeat answer of an event that the privacy rules drop keeps "id":null.
  ASSERT_EQ(post("/api/0/settings/privacy_filters",
                 R"([{"enabled":true,"field":"t","pattern":"x","action":"drop"}])").status,
            201);
  // The value of t matches the rule just set, so the event is not stored and no id is assigned.
  // The answer repeats the event as it was sent.
  HttpAnswer dropped = post("/api/0/buckets/b/heartbeat?pulsetime=1", event_json("2030-01-01T00:00:00Z", 1, R"({"t":"x"})"));
  EXPECT_EQ(dropped.body, R"({"id":null,"timestamp":"2030-01-01T00:00:00Z","duration":1.0,"data":{"t":"x"}})");

  HttpAnswer bucket = get("/api/0/buckets/b");
  EXPECT_EQ(bucket.header("Content-Type"), "application/json");
  EXPECT_NE(bucket.body.find(R"("metadata":{"start":"2024-01-01T00:00:00.001500Z","end":)"), std::string::npos);
  // The answer for a single bucket does not carry its events, but the member stays, with null as
  // its value.
  EXPECT_NE(bucket.body.find(R"("events":null)"), std::string::npos);
}

TEST_F(RestApi, ErrorMessagesAreEscapedAndDatastoreErrorsMapped) {
  // The path decodes to a quote, a backslash and a tab inside the id. In the message they must
  // appear as JSON escapes, or the answer would not be valid JSON.
  EXPECT_EQ(get("/api/0/buckets/a%22b%5Cc%09d").body,
            R"({"message":"The requested bucket 'a\"b\\c\td' does not exist"})");
  create_bucket("b");
  EXPECT_EQ(get("/api/0/buckets/b/events/7").body,
            R"({"message":"The requested event '7' does not exist in bucket 'b'"})");
  HttpAnswer again = post("/api/0/buckets/b", R"({"type":"t","client":"c","hostname":"h"})");
  // Creating a bucket that exists is answered with 304, a status that has no body in HTTP, so no
  // message can come with it.
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // A bucket id that is not UTF-8 is refused, not read with replacement characters.
  EXPECT_EQ(get("/api/0/buckets/x%FFy").body, R"({"message":"The bucket id is not valid UTF-8"})");

  // The mapping is called directly, without a server. A missing key gives 404, an invalid event
  // 400, a corrupt event or an internal error 500, and full storage 507 with the datastore's own
  // text as the message.
  endpoints::HttpErrorJson e = endpoints::datastore_error_to_http(datastore::DatastoreError::no_such_key("k"));
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.message, "The requested key(s) 'k' do not exist");
  EXPECT_EQ(endpoints::datastore_error_to_http(datastore::DatastoreError::mpsc_error()).message, "Unexpected Mpsc error!");
  EXPECT_EQ(endpoints::datastore_error_to_http(datastore::DatastoreError::invalid_event("bad")).status, 400);
  EXPECT_EQ(endpoints::datastore_error_to_http(datastore::DatastoreError::corrupt_event("c")).status, 500);
  EXPECT_EQ(endpoints::datastore_error_to_http(datastore::DatastoreError::internal("i")).status, 500);
  endpoints::HttpErrorJson full =
      endpoints::datastore_error_to_http(datastore::DatastoreError::storage_full("database or disk is full"));
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.message, "database or disk is full");
}

TEST(RestParams, ReadersFollowTheFormRules) {
  using namespace endpoints;
  EXPECT_EQ(parse_u64("5"), 5u);
  EXPECT_EQ(parse_u64("+5"), 5u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  // The last value is 2^64, one more than fits. It gives no value, and is neither wrapped to 0 nor
  // cut to the maximum.
  for (const char* bad : {"", "-1", "x", "1.5", " 1", "18446744073709551616"}) EXPECT_FALSE(parse_u64(bad)) << bad;
  // The smallest value has a magnitude one above INT64_MAX, so reading the digits as a positive
  // int64_t and negating them afterwards would overflow.
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "-", "9223372036854775808", "abc", "1e3"}) EXPECT_FALSE(parse_i64(bad)) << bad;
  EXPECT_EQ(parse_f64("120"), 120.0);
  EXPECT_EQ(parse_f64("-0.5"), -0.5);
  EXPECT_EQ(parse_f64(".5"), 0.5);
  EXPECT_EQ(parse_f64("1e3"), 1000.0);
  EXPECT_EQ(parse_f64("INF"), std::numeric_limits<double>::infinity());
  // The C function strtod would take hexadecimal, leading spaces and nan(1), and would read "1e"
  // as 1. These rules refuse all of them: the whole text has to be a decimal number with at least
  // one digit before any exponent.
  for (const char* bad : {"", "0x10", "1e", "e5", ".", "1.5.2", " 1", "nan(1)"}) EXPECT_FALSE(parse_f64(bad)) << bad;
  // An empty value counts as true, which fits a parameter given by name alone, such as ?cache.
  EXPECT_EQ(parse_bool_form(""), true);
  EXPECT_EQ(parse_bool_form("ON"), true);
  EXPECT_EQ(parse_bool_form("No"), false);
  // An unknown word gives no value, not false, so a caller can tell it from a clear "no" and
  // choose its own default.
  EXPECT_EQ(parse_bool_form("maybe"), std::nullopt);
}

}  // namespace
}  // namespace hl::server::testing
