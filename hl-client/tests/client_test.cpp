// Every request against a recording server: method, target, headers and body; answers,
// status errors, transport errors and connection reuse.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "hl/client/blocking.h"
#include "hl/test_support/wait.h"
#include "test_support.h"

namespace hl::client {
namespace {

using models::DateTime;
using models::Event;
using testing::Recorded;
using testing::StubServer;
using testing::TempDataHome;

// Checks the blocking client over real sockets on this machine. The fixture tests talk to a
// StubServer, which records each request and gives the answer set beforehand, so a test sets the
// answer, makes the call and then looks at the result or at the recorded request. The transport
// tests further down use a RawServer instead, whose handler works on the bare connection and can
// break off an answer or hold it back. There the number of accepted connections shows how often
// the client connected.
constexpr int64_t kJan1 = 1704067200;  // 2024-01-01T00:00:00Z

// Has no id and uses fixed values, so two calls give equal events and the expected bodies can be
// encoded afresh in the case table.
Event sample_event() {
  Event e;
  e.timestamp = DateTime::from_parts(kJan1, 0);
  e.duration = models::Duration::from_secs(5);
  e.data = models::Json::parse(R"({"app":"editor"})");
  return e;
}

class ClientTest : public ::testing::Test {
 protected:
  // Building a client sends no request, so the recorded requests start with the first call a test
  // makes. A failed creation is reported with its text before the result is taken.
  blocking::HlClient connect(std::optional<std::string> key = std::nullopt, std::string name = "test-client") {
    auto c = blocking::HlClient::create("127.0.0.1", static_cast<uint16_t>(server_.port()), name, std::move(key));
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  Recorded only_request() {
    auto all = server_.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Recorded{} : all.back();
  }

  // Members are built in this order and destroyed in reverse, so the data home is in place before
  // the server starts and outlasts it.
  TempDataHome home_;
  StubServer server_;
};

TEST_F(ClientTest, EveryCallSendsItsRequest) {
  auto client = connect();
  models::Bucket bucket;
  // The slash in the id must arrive as %2F; left as it is, it would split the id into two path
  // segments.
  bucket.id = "window/one";
  bucket.type = "currentwindow";
  bucket.client = "c";
  bucket.hostname = "h";
  const auto start = DateTime::from_parts(kJan1, 0);
  // The second argument is in nanoseconds: 1,500,000 of them are 1.5 ms, which the query text
  // shows as ".001500".
  const auto end = DateTime::from_parts(kJan1 + 3600, 1'500'000);

  // One row per call. The lambdas keep references to the client, bucket and times above, so the
  // table must not outlive them.
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the call succeeded
    const char* method;
    std::string target;
    std::string body;  // "" for none
  };
  // Targets are compared as sent, with their escapes. The rows pin down that a missing start, end
  // or limit leaves its key out, that a limit of 0 is still sent, and that a whole pulse time has
  // no fraction: 120.0 becomes "120".
  const std::vector<Case> cases = {
      {"get_info", [&] { return bool(client.get_info()); }, "GET", "/api/0/info", ""},
      {"get_buckets", [&] { return bool(client.get_buckets()); }, "GET", "/api/0/buckets/", ""},
      {"get_bucket", [&] { return bool(client.get_bucket("a b/c?d#e")); }, "GET", "/api/0/buckets/a%20b%2Fc%3Fd%23e",
       ""},
      {"create_bucket", [&] { return bool(client.create_bucket(bucket)); }, "POST", "/api/0/buckets/window%2Fone",
       encode_bucket(bucket)},
      {"get_events bare", [&] { return bool(client.get_events("b", {}, {}, {})); }, "GET", "/api/0/buckets/b/events",
       ""},
      {"get_events all", [&] { return bool(client.get_events("b", start, end, 25)); }, "GET",
       "/api/0/buckets/b/events?start=2024-01-01T00%3A00%3A00%2B00%3A00&end=2024-01-01T01%3A00%3A00.001500%2B00%3A00"
       "&limit=25",
       ""},
      {"get_events limit", [&] { return bool(client.get_events("b", {}, {}, 0)); }, "GET",
       "/api/0/buckets/b/events?limit=0", ""},
      {"insert_events",
       [&] {
         return bool(client.insert_events("b", {sample_event(), sample_event()}));
       },
       "POST", "/api/0/buckets/b/events", encode_event_list({sample_event(), sample_event()})},
      {"heartbeat", [&] { return bool(client.heartbeat("b", sample_event(), 120.0)); }, "POST",
       "/api/0/buckets/b/heartbeat?pulsetime=120", encode_event(sample_event())},
      {"heartbeat fraction", [&] { return bool(client.heartbeat("b", sample_event(), 0.5)); }, "POST",
       "/api/0/buckets/b/heartbeat?pulsetime=0.5", encode_event(sample_event())},
      {"delete_event", [&] { return bool(client.delete_event("b", -5)); }, "DELETE", "/api/0/buckets/b/events/-5", ""},
      {"get_event_count", [&] { return bool(client.get_event_count("b", {}, {})); }, "GET",
       "/api/0/buckets/b/events/count", ""},
      {"get_event_count end", [&] { return bool(client.get_event_count("b", {}, end)); }, "GET",
       "/api/0/buckets/b/events/count?end=2024-01-01T01%3A00%3A00.001500%2B00%3A00", ""},
  };
  // Each path gets an answer of its kind; calls that drop the answer get one that is no JSON.
  server_.respond([](const httplib::Request& req, httplib::Response& res) {
    std::string body = "not json at all";
    if (req.path == "/api/0/info") body = R"({"hostname":"h","version":"v","testing":false,"device_id":"d"})";
    if (req.path == "/api/0/buckets/") body = "{}";
    // The path compared here is already decoded, while the recorded target checked below still
    // holds the escapes.
    if (req.method == "GET" && req.path == "/api/0/buckets/a b/c?d#e") {
      body = R"({"type":"t","client":"c","hostname":"h"})";
    }
    // The method matters because insert_events posts to the same path and should get the body that
    // is no JSON.
    if (req.method == "GET" && req.path == "/api/0/buckets/b/events") body = "[]";
    if (req.path == "/api/0/buckets/b/events/count") body = "3";
    res.set_content(body, "application/json");
  });
  for (const Case& c : cases) {
    // Requests pile up over the whole table, so each row is measured against the count before its
    // own call.
    size_t before = server_.requests().size();
    EXPECT_TRUE(c.call()) << c.name;
    auto all = server_.requests();
    // Exactly one new request also makes sure that the last one recorded belongs to this row. A
    // mismatch ends the test, as the checks below would look at the wrong request.
    ASSERT_EQ(all.size(), before + 1) << c.name;
    const Recorded& r = all.back();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type"), c.body.empty() ? "<none>" : "application/json") << c.name;
    EXPECT_EQ(r.header("Authorization"), "<none>") << c.name;
    EXPECT_EQ(r.header("Expect"), "<none>") << c.name;
  }
}

TEST_F(ClientTest, AnswersAreDecoded) {
  auto client = connect();
  server_.respond_with(200, R"({"hostname":"srv","version":"0.14.3","testing":true,"profile":"p","device_id":"id"})");
  auto info = client.get_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (Info{"srv", "0.14.3", true, "p", "id"}));

  // 02:00 at an offset of +02:00 is midnight UTC, so the decoded timestamp must equal kJan1.
  server_.respond_with(200, R"([{"id":1,"timestamp":"2024-01-01T02:00:00+02:00","duration":2.5,"data":{"a":1}}])");
  auto events = client.get_events("b", {}, {}, {});
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].id, 1);
  EXPECT_EQ((*events)[0].timestamp, DateTime::from_parts(kJan1, 0));

  // The line break after the number checks that blanks behind the value are accepted.
  server_.respond_with(200, "42\n");
  EXPECT_EQ(client.get_event_count("b", {}, {}).value(), 42);
  server_.respond_with(200, R"({"x":{"type":"t","client":"c","hostname":"h"}})");
  EXPECT_EQ(client.get_buckets().value().count("x"), 1u);
}

TEST_F(ClientTest, BearerKeyGoesWithEveryRequest) {
  {
    auto client = connect("s3cret");
    (void)client.get_info();
    // This call must succeed, which also ensures that the loop below has at least one request to
    // look at.
    ASSERT_TRUE(client.delete_event("b", 1));
    for (const Recorded& r : server_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer s3cret");
  }
  auto empty = connect("");
  ASSERT_TRUE(empty.delete_event("b", 1));
  std::string value = server_.requests().back().header("Authorization");
  // Only the first six characters are compared, so it makes no difference whether the blank after
  // the word survives the trip.
  EXPECT_EQ(value.substr(0, 6), "Bearer") << "an empty key still sends the header";
}

// The error text carries the code, the reason and the full URL with its query. Codes in the 400s
// read as client errors and those in the 500s as server errors.
TEST_F(ClientTest, StatusErrorsNameCodeReasonAndUrl) {
  auto client = connect();
  server_.respond_with(404, R"({"message":"There's no bucket named missing"})");
  auto missing = client.get_bucket("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ClientError::Kind::Status);
  EXPECT_EQ(missing.error().status, 404);
  // The server's own message in the body is not part of this text.
  EXPECT_EQ(missing.error().text(),
            "HTTP status client error (404 Not Found) for url (" + base() + "/api/0/buckets/missing)");

  server_.respond_with(500, "{}");
  auto failed = client.heartbeat("b", sample_event(), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "HTTP status server error (500 Internal Server Error) for url (" + base() +
                                       "/api/0/buckets/b/heartbeat?pulsetime=1)");

  server_.respond_with(401, "{}");
  EXPECT_EQ(client.get_event_count("b", {}, {}).error().status, 401);

  // 304 answers a bucket that exists already: success.
  server_.respond([](const httplib::Request&, httplib::Response& res) { res.status = 304; });
  models::Bucket b;
  b.id = "exists";
  EXPECT_TRUE(client.create_bucket(b));
}

// A 200 status is not enough: a body of the wrong shape gives a Decode error. Its text names the
// URL, and the cause gives the place in the body where reading stopped.
TEST_F(ClientTest, BadBodiesAreDecodeErrors) {
  auto client = connect();
  // A fraction is refused even when it is zero. The text is 4 bytes long, and the reported column
  // 4 is its last byte.
  server_.respond_with(200, "12.0");
  auto count = client.get_event_count("b", {}, {});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind, ClientError::Kind::Decode);
  EXPECT_EQ(count.error().text(), "error decoding response body for url (" + base() + "/api/0/buckets/b/events/count)");
  EXPECT_EQ(count.error().cause_text(), "invalid type: floating point `12.0`, expected i64 at line 1 column 4");

  // The body is 46 bytes long, and column 46 is its closing brace: only there is it certain that
  // the field is missing.
  server_.respond_with(200, R"({"hostname":"h","version":"v","testing":false})");
  auto info = client.get_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().cause_text(), "missing field `device_id` at line 1 column 46");

  // The second event has no timestamp. The call must fail as a whole and not return a shorter
  // list.
  server_.respond_with(200, R"([{"timestamp":"2024-01-01T00:00:00Z","data":{}},{"data":{}}])");
  EXPECT_EQ(client.get_events("b", {}, {}, {}).error().kind, ClientError::Kind::Decode);
}

// Percent-encoding leaves dots alone, and a URL parser resolves "." and ".." as steps in the path,
// so such an id would address some other resource. The client must refuse it with a Builder error
// before it connects.
TEST_F(ClientTest, DotSegmentsSendNothing) {
  auto client = connect();
  EXPECT_EQ(client.get_bucket("..").error().kind, ClientError::Kind::Builder);
  EXPECT_EQ(client.delete_event(".", 1).error().kind, ClientError::Kind::Builder);
  models::Bucket b;
  b.id = "..";
  EXPECT_FALSE(client.create_bucket(b));
  // A lone 0xFF byte is not valid UTF-8, and neither is the lone 0x80 below. Both are refused in
  // the same way, one in a request body and the other in a path.
  b.id = "\xFF";
  EXPECT_EQ(client.create_bucket(b).error().kind, ClientError::Kind::Builder);
  EXPECT_EQ(client.heartbeat("\x80", sample_event(), 60).error().kind, ClientError::Kind::Builder);
  // Covers all the calls above at once: a refusal that came after sending would leave a request
  // here.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ClientTest, OneConnectionServesSuccessiveCalls) {
  auto client = connect();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.heartbeat("b", sample_event(), 60));
  auto all = server_.requests();
  ASSERT_EQ(all.size(), 5u);
  // The client's port number identifies the connection, so five equal ports mean that the
  // connection was reused and not opened anew.
  for (const Recorded& r : all) EXPECT_EQ(r.remote_port, all.front().remote_port);
}

TEST(ClientTransportTest, NoServerIsAConnectFailure) {
  TempDataHome home;
  // A port that was free when it was picked, with no server started on it, so the connection is
  // refused.
  int port = hl::test_support::free_port();
  auto client = blocking::HlClient::create("127.0.0.1", static_cast<uint16_t>(port), "x", std::nullopt);
  ASSERT_TRUE(client) << "nothing is sent while building";
  auto info = client->get_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ClientError::Kind::Request);
  EXPECT_TRUE(info.error().is_connect());
  // Connect failures and time-outs share the Request kind, so the two predicates are what tells
  // them apart.
  EXPECT_FALSE(info.error().is_timeout());
  EXPECT_EQ(info.error().text(), fmt::format("error sending request for url (http://127.0.0.1:{}/api/0/info)", port));
  EXPECT_FALSE(info.error().cause_text().empty());
}

}  // namespace
}  // namespace hl::client

namespace hl::client {
namespace {

// An answer whose head arrives but whose body breaks off: a call that reads the body fails
// to decode it, a call that drops it succeeds, and the wait for the server probes again.
TEST(ClientTransportTest, BodyThatBreaksOff) {
  TempDataHome home;
  const std::string info = R"({"hostname":"h","version":"v","testing":false,"device_id":"d"})";
  // The index counts connections from 0, and returning false ends the connection. Each call below
  // therefore needs a connection of its own, which makes the index follow the order of the calls.
  testing::RawServer server([&](int index, int fd) {
    testing::RawServer::read_head(fd);
    // get_info takes connection 0, delete_event takes 1, and the first probe of wait_for_start
    // takes 2, all cut short. The second probe is connection 3 and gets the whole answer.
    if (index == 3) {
      testing::RawServer::send_all(fd,
                                   fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", info.size(), info));
    } else {
      // Promises 100 bytes and sends 6, so the client sees the head of a good answer and then a
      // body that ends too early.
      testing::RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"host");
    }
    return false;
  });
  auto client = blocking::HlClient::create("127.0.0.1", static_cast<uint16_t>(server.port()), "x", std::nullopt);
  ASSERT_TRUE(client);
  auto read = client->get_info();
  ASSERT_FALSE(read);
  // The head did arrive, so this counts as a failed decode and not as a failed request.
  EXPECT_EQ(read.error().kind, ClientError::Kind::Decode);
  EXPECT_EQ(read.error().text(),
            fmt::format("error decoding response body for url (http://127.0.0.1:{}/api/0/info)", server.port()));
  EXPECT_TRUE(client->delete_event("b", 1)) << "the answer is dropped unread";
  EXPECT_TRUE(client->wait_for_start()) << "third probe broke off, fourth answered";
  // One connection for each of the two calls and two for the probes. Any hidden retry would raise
  // the count.
  EXPECT_EQ(server.accept_times().size(), 4u);
}

// Calls from several threads run side by side: one that the server takes and never answers
// holds up no other call, and a cancel ends it (and every later call) without its time-out.
TEST(ClientTransportTest, CallsRunSideBySideAndACancelEndsThem) {
  TempDataHome home;
  const std::string info = R"({"hostname":"h","version":"v","testing":false,"device_id":"d"})";
  testing::RawServer server([&](int index, int fd) {
    testing::RawServer::read_head(fd);
    // Only the first connection is held open. The handler goes by the order of arrival, so the
    // stalled call has to be the first to connect.
    if (index == 0) return true;  // kept open, never answered
    testing::RawServer::send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", info.size(), info));
    return false;
  });
  auto client = blocking::HlClient::create("127.0.0.1", static_cast<uint16_t>(server.port()), "x", std::nullopt);
  ASSERT_TRUE(client);
  std::optional<ClientError> stalled;
  // The thread writes `stalled`, and the test reads it only after the join, so no lock is needed.
  std::thread caller([&] { stalled = client->get_setting("x").error(); });
  // Waits until the stalled call is connected. Without this, get_info could arrive first and be
  // the one left without an answer.
  ASSERT_TRUE(hl::test_support::eventually([&] { return server.accept_times().size() == 1; }));
  EXPECT_TRUE(client->get_info()) << "answered while the other call waits";
  client->cancel_requests();
  // Returns only once the stalled call has ended, so a cancel that did not reach it would hold the
  // test up here until the call's time-out.
  caller.join();
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->full_text(),
            fmt::format("error sending request for url (http://127.0.0.1:{}/api/0/settings/x): request cancelled",
                        server.port()));
  auto later = client->get_info();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().cause_text(), "request cancelled");
  // The stalled call and the answered get_info make two. The call after the cancel must fail
  // without adding a third.
  EXPECT_EQ(server.accept_times().size(), 2u) << "a call after the cancel does not connect";
}

// Activity data for a server on this machine never goes through a configured proxy.
TEST(ClientTransportTest, LoopbackBypassesProxies) {
  TempDataHome home;
  // Accepts connections and drops them at once. It need not work as a proxy, as only the number of
  // connections counts.
  testing::RawServer proxy([](int, int) { return false; });
  StubServer server;
  std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  {
    // Both spellings stay set for the client's whole life, so the test holds whether the variables
    // are read when the client is built or when it sends.
    test_support::ScopedEnv lower("http_proxy", proxy_url), upper("HTTP_PROXY", proxy_url);
    auto client = blocking::HlClient::create("localhost", static_cast<uint16_t>(server.port()), "x", std::nullopt);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->delete_event("b", 1));
  }
  // Both checks are needed: an untouched proxy alone would also be the outcome if the request had
  // gone nowhere.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(proxy.accept_times().empty());
}

}  // namespace
}  // namespace hl::client
