// The assembled server on a free port: identity, filters, dashboard, catchers, outcomes.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "hl/server/endpoints/server.h"
#include "hl/server/version.h"

namespace hl::server::testing {
// Starts the assembled server on a free port and checks it through real HTTP requests. The fixture
// builds a server from a fresh in-memory state, a configuration and an asset table, runs it as a
// task, waits until it listens, and shuts it down and joins it at the end of the test. Much of the
// file is about filters that judge a request one after another: CORS, the scope of browser
// extensions, the Host header and the API key. The exact body of a refusal shows which of them had
// the last word. Other tests cover dashboard files, build errors and how serving ends.
std::span<const EmbeddedAsset> fixture_assets();
}

namespace hl::server::endpoints {
namespace {

using hl::server::testing::free_port;
using hl::server::testing::http;
using hl::server::testing::HttpAnswer;
using hl::server::testing::ScopedLogCapture;
namespace fs = std::filesystem;

// These bodies are compared whole. Status alone would not do, since both CORS and the extension
// scope answer 403, and the text tells them apart.
constexpr std::string_view kExtensionMessage =
    "{\"message\":\"This endpoint is not available to browser extension origins. Add the origin to 'cors_regex' in "
    "config.toml to allow it.\"}";
constexpr std::string_view kKeyMessage =
    "{\"message\":\"Missing or invalid API key. Set 'Authorization: Bearer <key>' header.\"}";
constexpr std::string_view kHostMessage = "{\"message\":\"Host header is invalid\"}";

class ServerTest : public hl::server::testing::FoldersFixture {
 protected:
  // Shutdown comes before join, which would otherwise wait for a server nobody stops, and both
  // come before the base class tears down its folders. A test that starts a second server has to
  // stop and reset the first itself. Tests that only build a server leave task_ empty and skip
  // this part.
  void TearDown() override {
    if (task_) {
      task_->shutdown();
      EXPECT_EQ(task_->join().kind, ServeOutcome::Kind::Finished);
      task_.reset();
    }
    FoldersFixture::TearDown();
  }

  static HLConfig config(std::string_view profile = "default") {
    HLConfig c = HLConfig::defaults_for(profile);
    // Each call picks its own port. A test that needs two servers on one port must reuse the same
    // config object.
    c.port = free_port();
    return c;
  }

  // The datastore lives in memory, so nothing carries over from one server to the next. The device
  // id "dev-1" is what the info endpoint reports.
  static std::unique_ptr<ServerState> state(std::optional<fs::path> assets = std::nullopt) {
    return std::make_unique<ServerState>(datastore::Datastore::spawn_worker(datastore::DatastoreMethod::memory(), {}),
                                         std::move(assets), "dev-1");
  }

  // Starts the server and returns its port.
  uint16_t start(HLConfig c, std::optional<fs::path> assets = std::nullopt,
                 std::span<const EmbeddedAsset> table = hl::server::testing::fixture_assets()) {
    auto server = build_server_with_assets(state(std::move(assets)), std::move(c), table);
    EXPECT_TRUE(server) << server.error().message;
    task_.emplace(ServerTask::spawn(std::move(*server)));
    // Requests sent before the socket listens would be refused, so no test gets a port until the
    // server is ready or ten seconds have passed.
    EXPECT_TRUE(task_->wait_until_listening(std::chrono::seconds(10)));
    return task_->port();
  }

  // Holds a value only while a server started through start() is in use.
  std::optional<ServerTask> task_;
};

TEST_F(ServerTest, InfoAnswersTheIdentityWithMembersInOrder) {
  uint16_t port = start(config());
  HttpAnswer a = http(port, "GET", "/api/0/info");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  // Compared as text rather than parsed, because the order of the members is part of what is
  // checked.
  EXPECT_EQ(a.body, "{\"hostname\":\"test-host\",\"version\":\"v0.14.0\",\"testing\":false,\"profile\":\"default\","
                    "\"device_id\":\"dev-1\"}");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(a.header("Permissions-Policy"), "interest-cohort=()");
  EXPECT_FALSE(a.has_cors_headers());

  // Called while the server runs: the next answer shows the new version, so it is read for each
  // answer and not fixed at start. Of two calls the later one counts.
  set_version("v0.14.3");
  set_version("v0.14.4");
  EXPECT_NE(http(port, "GET", "/api/0/info/").body.find("\"version\":\"v0.14.4\""), std::string::npos);

  HttpAnswer head = http(port, "HEAD", "/api/0/info");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ServerTest, TestingFlagFollowsTheConfiguration) {
  uint16_t port = start(config("testing"));
  EXPECT_NE(http(port, "GET", "/api/0/info").body.find("\"testing\":true"), std::string::npos);
}

TEST_F(ServerTest, CatchersUnderApiAndTheDefaultPageElsewhere) {
  uint16_t port = start(config());
  HttpAnswer a = http(port, "GET", "/api/0/nothing");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"message\":\"Not Found\"}");
  // The bare prefix belongs to the JSON catcher too, not only the paths below it.
  EXPECT_EQ(http(port, "GET", "/api").body, "{\"message\":\"Not Found\"}");
  // Decoded line breaks in the path still reach the router, for every method.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
    for (const char* target : {"/api/0/buckets%0A", "/api/0/buckets%0D", "/api/%0D%0A/x"}) {
      HttpAnswer crlf = http(port, method, target);
      EXPECT_EQ(crlf.status, 404) << method << " " << target;
      EXPECT_EQ(crlf.body, "{\"message\":\"Not Found\"}") << method << " " << target;
    }

  HttpAnswer page = http(port, "GET", "/nothing");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("The requested resource could not be found."), std::string::npos);

  // The same missing page as above, but the Accept header switches the default catcher from HTML
  // to its JSON form. That form has a "code" member, unlike the one under /api.
  HttpAnswer json = http(port, "GET", "/nothing", {"Accept: application/json"});
  EXPECT_EQ(json.header("Content-Type"), "application/json");
  EXPECT_NE(json.body.find("\"code\": 404"), std::string::npos);

  // The body-format rule: a route with a JSON body never matches another media type.
  HttpAnswer post = http(port, "POST", "/api/0/info", {"Content-Type: application/json"}, "{}");
  EXPECT_EQ(post.status, 404);

  // A request the framework refuses before routing gets the default page and the filters' headers.
  HttpAnswer malformed = http(port, "GET", "/a b");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_NE(malformed.body.find("400: Bad Request"), std::string::npos) << malformed.body;

  // Any OPTIONS request is answered by the CORS layer's catch-all route.
  HttpAnswer options = http(port, "OPTIONS", "/anything/at/all");
  EXPECT_EQ(options.status, 200);
  EXPECT_TRUE(options.body.empty());
}

TEST_F(ServerTest, CrossOriginPolicy) {
  HLConfig c = config();
  c.cors = {"https://Example.org"};
  const uint16_t port = start(c);
  const std::string self = "http://localhost:" + std::to_string(port);
  // When echoed is empty, the answer must carry no CORS header at all, not just lack the allowed
  // origin.
  struct Case {
    std::string method, origin;
    std::vector<std::string> extra;
    int status;
    std::optional<std::string> echoed;  // Access-Control-Allow-Origin, or none at all
  };
  // An origin is compared after normalising: upper case and a default port still match, and the
  // normalised form is echoed. Another port on localhost is another origin, so port + 1 gets 403.
  // Text that is no URL gets 400, while "null" is a valid header value and gets 403. For
  // preflights a known but unlisted method such as PUT is 403, whereas an unknown one or none at
  // all is 400.
  const Case cases[] = {
      {"GET", self, {}, 200, self},
      {"GET", "http://127.0.0.1:" + std::to_string(port), {}, 200, "http://127.0.0.1:" + std::to_string(port)},
      {"GET", "http://localhost:" + std::to_string(port + 1), {}, 403, std::nullopt},
      {"GET", "HTTP://LOCALHOST:" + std::to_string(port), {}, 200, self},
      {"GET", "https://example.org", {}, 200, "https://example.org"},
      {"GET", "https://example.org:443", {}, 200, "https://example.org"},
      {"GET", "chrome-extension://kdjfhgapmnoleibcgkpajnhdmfoclebi", {}, 200,
       "chrome-extension://kdjfhgapmnoleibcgkpajnhdmfoclebi"},
      {"GET", "chrome-extension://otherid", {}, 403, std::nullopt},
      {"GET", "moz-extension://abc", {}, 200, "moz-extension://abc"},
      {"GET", "null", {}, 403, std::nullopt},
      {"GET", "not a url", {}, 400, std::nullopt},
      {"OPTIONS", self, {"Access-Control-Request-Method: delete"}, 200, self},
      {"OPTIONS", self, {"Access-Control-Request-Method: PUT"}, 403, std::nullopt},
      {"OPTIONS", self, {"Access-Control-Request-Method: FETCH"}, 400, std::nullopt},
      {"OPTIONS", self, {}, 400, std::nullopt},
      {"OPTIONS", "http://evil.example", {"Access-Control-Request-Method: GET"}, 403, std::nullopt},
  };
  for (const auto& k : cases) {
    std::vector<std::string> headers = k.extra;
    headers.push_back("Origin: " + k.origin);
    HttpAnswer a = http(port, k.method, "/api/0/info", headers);
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.origin;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), k.echoed) << k.origin;
    if (k.echoed) {
      // The answer differs by origin, so a cache has to keep one copy per Origin value.
      EXPECT_EQ(a.header("Vary"), "Origin");
    } else {
      EXPECT_FALSE(a.has_cors_headers()) << k.origin;
    }
    EXPECT_FALSE(a.header("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(a.header("Access-Control-Max-Age"));
    EXPECT_FALSE(a.header("Access-Control-Expose-Headers"));
  }

  HttpAnswer pre = http(port, "OPTIONS", "/api/0/buckets/x",
                        {"Origin: " + self, "Access-Control-Request-Method: POST",
                         "Access-Control-Request-Headers: content-type, X-Custom"});
  EXPECT_EQ(pre.status, 200);
  auto methods = pre.header("Access-Control-Allow-Methods").value_or("");
  for (auto m : {"GET", "POST", "DELETE"}) {
    EXPECT_NE(methods.find(m), std::string::npos) << methods;
  }
  // The requested header names come back exactly as sent, with their case and spacing, and not as
  // a fixed list.
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "content-type, X-Custom");

  // An actual PUT from an accepted origin passes the filter; the routes decide (404).
  HttpAnswer put = http(port, "PUT", "/api/0/info", {"Origin: " + self});
  EXPECT_EQ(put.status, 404);
  EXPECT_EQ(put.body, "{\"message\":\"Not Found\"}");
  EXPECT_EQ(put.header("Access-Control-Allow-Origin"), self);
}

TEST_F(ServerTest, TestingProfileAcceptsMoreOrigins) {
  uint16_t port = start(config("testing"));
  // An arbitrary chrome-extension id is accepted here, while the default profile answers "otherid"
  // with 403. The localhost origin on port 27180 is accepted whatever port the server itself got.
  for (const std::string& origin : std::vector<std::string>{"http://localhost:27180", "chrome-extension://anyid"})
    EXPECT_EQ(http(port, "GET", "/api/0/info", {"Origin: " + origin}).header("Access-Control-Allow-Origin"), origin);
}

TEST_F(ServerTest, CorsSetUpFailuresEndTheBuild) {
  // One bad value per pair; an empty string leaves that setting at its default. An extension
  // origin is refused as an exact entry in cors, "(" is an unbalanced expression, and the last is
  // no URL.
  for (auto [cors, regex] : std::vector<std::pair<std::string, std::string>>{{"chrome-extension://abc", ""},
                                                                             {"", "("},
                                                                             {"not a url", ""}}) {
    HLConfig c = config();
    if (!cors.empty()) c.cors = {cors};
    if (!regex.empty()) c.cors_regex = {regex};
    auto s = build_server(state(), c);
    ASSERT_FALSE(s);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(s.error().message.rfind("Failed to set up CORS: ", 0), 0u) << s.error().message;
  }
  HLConfig c = config();
  // The address has to be an IP literal. A host name ends the build with an error that quotes it.
  c.address = "localhost";
  auto s = build_server(state(), c);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("localhost"), std::string::npos);
}

TEST_F(ServerTest, ExtensionScope) {
  HLConfig c = config();
  // Gives one extension the full API. "xyz" in the cases below stays restricted, though CORS
  // accepts both.
  c.cors_regex = {"moz-extension://abc"};
  const uint16_t port = start(c);
  struct Case {
    std::string method, target, origin;
    std::vector<std::string> extra;
    bool refused;
  };
  const std::string heartbeat = "/api/0/buckets/hl-watcher-web-x/heartbeat?pulsetime=60";
  // A restricted extension may GET the info endpoint, and may POST to a bucket whose id starts
  // with "hl-watcher-web-" or to that bucket's heartbeat. The bare prefix is enough for an id.
  // Method and path both count: HEAD on info is refused, and so is POST to the bucket's events.
  const Case cases[] = {
      {"GET", "/api/0/info", "moz-extension://xyz", {}, false},
      {"GET", "/api/0/info/", "moz-extension://xyz", {}, false},
      {"GET", "/api//0/info", "moz-extension://xyz", {}, false},
      {"HEAD", "/api/0/info", "moz-extension://xyz", {}, true},
      {"GET", "/api/0/buckets/", "moz-extension://xyz", {}, true},
      {"GET", "/api/0/buckets/", "MOZ-EXTENSION://XYZ", {}, true},
      {"POST", "/api/0/buckets/hl-watcher-web-x", "moz-extension://xyz", {}, false},
      {"POST", "/api/0/buckets/hl-watcher-web-", "moz-extension://xyz", {}, false},
      {"POST", heartbeat, "moz-extension://xyz", {}, false},
      {"POST", "/api/0/buckets/other-x", "moz-extension://xyz", {}, true},
      {"POST", "/api/0/buckets/hl-watcher-web-x/events", "moz-extension://xyz", {}, true},
      {"GET", "/api/0/buckets/hl-watcher-web-x", "moz-extension://xyz", {}, true},
      {"DELETE", "/api/0/buckets/hl-watcher-web-x", "moz-extension://xyz", {}, true},
      // Named by cors_regex (searched, not anchored): every endpoint.
      {"GET", "/api/0/buckets/", "moz-extension://abc", {}, false},
      {"GET", "/api/0/buckets/", "moz-extension://abcdef", {}, false},
      // A preflight the CORS layer refuses arrives rerouted to /cors/... and is refused again.
      {"OPTIONS", "/api/0/info", "moz-extension://xyz", {}, true},
      {"OPTIONS", "/api/0/info", "moz-extension://xyz", {"Access-Control-Request-Method: PUT"}, true},
      // Mended: encoded or doubled segments cannot dodge the scope.
      {"GET", "/%61pi/0/buckets", "moz-extension://xyz", {}, true},
      {"GET", "//api//0/%62uckets/", "moz-extension://xyz", {}, true},
  };
  for (const auto& k : cases) {
    std::vector<std::string> headers = k.extra;
    headers.push_back("Origin: " + k.origin);
    // Without a JSON type a POST might miss its route for that reason alone.
    if (k.method == "POST") headers.push_back("Content-Type: application/json");
    HttpAnswer a = http(port, k.method, k.target, headers, k.method == "POST" ? "{}" : "");
    if (k.refused) {
      EXPECT_EQ(a.status, 403) << k.method << " " << k.target << " " << k.origin;
      // An answer to HEAD has no body, so only its status can be checked.
      if (k.method != "HEAD") {
        EXPECT_EQ(a.body, kExtensionMessage) << k.target;
      }
      EXPECT_FALSE(a.has_cors_headers()) << k.target;
    } else {
      // The body "{}" need not suit the endpoint, so an allowed request may still fail for other
      // reasons. What counts is that the scope did not refuse it.
      EXPECT_NE(a.status, 403) << k.method << " " << k.target << " " << k.origin;
      EXPECT_TRUE(a.header("Access-Control-Allow-Origin")) << k.target;
    }
  }

  // Preflights of a restricted origin are answered; only in-scope ones keep their headers.
  HttpAnswer in = http(port, "OPTIONS", heartbeat, {"Origin: moz-extension://xyz", "Access-Control-Request-Method: post"});
  EXPECT_EQ(in.status, 200);
  EXPECT_TRUE(in.header("Access-Control-Allow-Origin"));
  HttpAnswer out = http(port, "OPTIONS", heartbeat, {"Origin: moz-extension://xyz", "Access-Control-Request-Method: DELETE"});
  // The status alone looks like success, but without CORS headers a browser treats the preflight
  // as failed and never sends the DELETE.
  EXPECT_EQ(out.status, 200);
  EXPECT_FALSE(out.has_cors_headers());

  // This path can be requested directly, without any Origin, and still gives the refusal.
  EXPECT_EQ(http(port, "GET", "/extension_cors_fairing").status, 403);
  // This id is accepted by the default settings and reaches every bucket, although cors_regex
  // above does not name it in this server either way.
  EXPECT_EQ(http(port, "GET", "/api/0/buckets/", {"Origin: chrome-extension://kdjfhgapmnoleibcgkpajnhdmfoclebi"}).status,
            200);
}

TEST_F(ServerTest, HostCheckOnLoopback) {
  const uint16_t port = start(config());
  const std::string p = std::to_string(port);
  // Only the host part is compared. The port may be absent or even not a number, as
  // "localhost:anything" shows.
  for (const std::string& ok : std::vector<std::string>{"localhost:" + p, "127.0.0.1:" + p, std::string("localhost"), std::string("localhost:anything")})
    EXPECT_EQ(http(port, "GET", "/api/0/info", {"Host: " + ok}).status, 200) << ok;
  // A port part that goes on with another authority's delimiters names another host.
  for (const std::string& bad : std::vector<std::string>{"other-host:" + p, "LOCALHOST:" + p, "[::1]:" + p,
                                                         std::string("127.0.0.1."), "127.0.0.1:" + p + "@evil.example",
                                                         "localhost:" + p + "/x", "localhost:" + p + "#f",
                                                         "127.0.0.1:@evil.example", "localhost:" + p + "\\evil"}) {
    HttpAnswer a = http(port, "GET", "/api/0/info", {"Host: " + bad});
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, kHostMessage);
  }
  // The last argument leaves the Host header out altogether. Its absence is refused just like a
  // wrong value.
  HttpAnswer none = http(port, "GET", "/api/0/info", {}, "", /*no_host=*/true);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, kHostMessage);
  // The refusal of an accepted origin still carries the CORS headers, so the page can read it.
  HttpAnswer cors = http(port, "GET", "/api/0/info", {"Host: evil", "Origin: http://localhost:" + p});
  EXPECT_EQ(cors.status, 400);
  EXPECT_EQ(cors.header("Access-Control-Allow-Origin"), "http://localhost:" + p);
}

TEST_F(ServerTest, HostCheckOffForOtherAddresses) {
  // Capture begins before the server is built, since the warning belongs to start-up and not to a
  // request.
  ScopedLogCapture logs;
  HLConfig c = config();
  c.address = "0.0.0.0";
  const uint16_t port = start(c);
  EXPECT_EQ(http(port, "GET", "/api/0/info", {"Host: anything.example"}).status, 200);
  // With the check off no route is mounted at this path, so it is an ordinary 404.
  EXPECT_EQ(http(port, "GET", "/checkheader_fairing").status, 404);
  EXPECT_TRUE(logs->contains("Host header validation is turned off, this is a security risk"));
}

TEST_F(ServerTest, HostCheckOnForTheIpv6Loopback) {
  if (!hl::test_support::ipv6_sockets_available()) GTEST_SKIP() << "no IPv6";
  HLConfig c = config();
  c.address = "::1";
  const uint16_t port = start(c);
  if (port == 0) GTEST_SKIP() << "cannot bind ::1";
  const std::string p = std::to_string(port);
  // The bracketed form passes with or without a port, and the IPv4 loopback names are still
  // accepted when the server listens on ::1.
  for (const std::string& ok : std::vector<std::string>{"[::1]:" + p, "[::1]", "localhost:" + p, "127.0.0.1"})
    EXPECT_EQ(http(port, "GET", "/api/0/info", {"Host: " + ok}, "", false, true).status, 200) << ok;
  // After "]" only a port may follow.
  for (const std::string& bad : std::vector<std::string>{"evil.example:" + p, "[::2]:" + p, "[::1", "[::1]evil",
                                                         "[::1].evil.com", "[::1].evil.com:" + p, "[::1]:",
                                                         "[::1]:" + p + "x", "[::1]:" + p + "]"})
    EXPECT_EQ(http(port, "GET", "/api/0/info", {"Host: " + bad}, "", false, true).status, 400) << bad;
}

TEST_F(ServerTest, ApiKeyRefusalsAndExemptions) {
  // Trace is captured so that the checks at the end also cover the most detailed lines.
  ScopedLogCapture logs(hl::log::Level::Trace);
  HLConfig c = config();
  c.auth.api_key = "s3cret";
  const uint16_t port = start(c);
  // Each entry breaks one rule: no header, scheme in lower case, two spaces, extra text after the
  // key, no key, another scheme. The match has to be exact.
  const std::vector<std::vector<std::string>> refused = {
      {}, {"Authorization: bearer s3cret"}, {"Authorization: Bearer  s3cret"}, {"Authorization: Bearer s3cretx"},
      {"Authorization: Bearer"}, {"Authorization: Basic s3cret"}};
  for (const auto& h : refused) {
    HttpAnswer a = http(port, "GET", "/api/0/buckets/", h);
    EXPECT_EQ(a.status, 401) << (h.empty() ? "none" : h[0]);
    EXPECT_EQ(a.body, kKeyMessage);
  }
  EXPECT_EQ(http(port, "GET", "/api/0/buckets/", {"Authorization: Bearer s3cret"}).status, 200);
  // The info endpoint and everything outside /api need no key. Only 401 is ruled out, since the
  // other statuses are the business of other tests.
  for (const std::string& path : std::vector<std::string>{"/api/0/info", "/api/0/info/", "/", "/css/app.css"})
    EXPECT_NE(http(port, "GET", path).status, 401) << path;
  // Browsers send preflights without an Authorization header, so asking for a key here would block
  // every cross-origin call.
  EXPECT_EQ(http(port, "OPTIONS", "/api/0/buckets/").status, 200);
  // Paths are judged after decoding and after empty segments are dropped, so "/%61pi" counts as
  // "/api". An unknown route also answers 401, which means the key check comes before the choice
  // of a route. The info exemption does not reach the paths below it.
  for (const std::string& path : std::vector<std::string>{"/api", "/api/0/no-such-route", "/%61pi/0/buckets", "//api//0/buckets", "/api/0/info/x"})
    EXPECT_EQ(http(port, "GET", path).status, 401) << path;

  // A bad Host and no key: the host check runs later and decides (400, not 401).
  EXPECT_EQ(http(port, "GET", "/api/0/buckets/", {"Host: evil"}).body, kHostMessage);

  // Neither the key nor the Authorization header reaches a log line, not even from the query.
  http(port, "GET", "/api/0/buckets/?token=s3cret&x=s3cret", {"Authorization: Bearer wrong-key"});
  // The line names the path without its query, where this request carries the key twice.
  EXPECT_TRUE(logs->contains("API key check failed for /api/0/buckets/"));
  EXPECT_FALSE(logs->contains("s3cret")) << logs->all();
  EXPECT_FALSE(logs->contains("wrong-key")) << logs->all();
}

TEST_F(ServerTest, FrameworkRequestLogHidesTheKey) {
  ScopedLogCapture logs(hl::log::Level::Debug);
  HLConfig c = config("testing");
  c.auth.api_key = "s3cret";
  const uint16_t port = start(c);
  const std::string auth = "Authorization: Bearer s3cret";
  // The key stands in the path and in the query as well as in the header. The log must replace
  // both and keep the rest of the line.
  EXPECT_EQ(http(port, "GET", "/api/0/buckets/s3cret/events?key=s3cret", {auth}).status, 404);
  EXPECT_EQ(http(port, "GET", "/api/0/info?k=s3cret").status, 200);
  // The catch-all preflight and the extension scope log the request too.
  http(port, "OPTIONS", "/api/0/buckets/s3cret",
       {"Origin: http://127.0.0.1:27180", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(http(port, "GET", "/api/0/buckets/s3cret", {"Origin: moz-extension://x"}).body, kExtensionMessage);
  // The framework logs once the answer is on its way.
  for (int i = 0; i < 500 && logs->count(" => ") < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(logs->contains("Blocking extension origin")) << logs->all();
  EXPECT_TRUE(logs->contains("GET /api/0/buckets/<redacted>/events?key=<redacted> => 404")) << logs->all();
  EXPECT_TRUE(logs->contains("GET /api/0/info?k=<redacted> => 200")) << logs->all();
  EXPECT_FALSE(logs->contains("s3cret")) << logs->all();
}

TEST_F(ServerTest, EmptyOrAbsentKeyMeansNoAuthentication) {
  {
    // The inner block ends this capture before the second server starts, so the two sets of log
    // lines stay apart.
    ScopedLogCapture logs;
    HLConfig c = config();
    c.auth.api_key = "";
    const uint16_t port = start(c);
    EXPECT_TRUE(logs->contains("api_key is set to an empty string \u2014 authentication is disabled."));
    EXPECT_EQ(http(port, "GET", "/api/0/buckets/").status, 200);
    // With an empty key the filter's own route is not mounted either.
    EXPECT_EQ(http(port, "GET", "/apikey_fairing").status, 404);
  }
  // The first server has to be finished and task_ emptied before start() is called again. TearDown
  // then deals only with the second one.
  task_->shutdown();
  task_->join();
  task_.reset();
  ScopedLogCapture logs;
  start(config());
  // An absent key is the normal case and stays silent, while the empty string above is worth a
  // warning.
  EXPECT_FALSE(logs->contains("api_key is set"));
}

TEST_F(ServerTest, RerouteThenJudge) {
  // A filter that refuses does not answer at once. It sends the request on to a refusal route, and
  // later filters judge that new request, so the last refusal decides the body. None of the
  // requests here sends the key "k", yet none gets the key message, because the key check no
  // longer sees a path under /api.
  HLConfig c = config();
  c.auth.api_key = "k";
  const uint16_t port = start(c);
  // Refused by the extension scope, then by the host check: the later reroute answers.
  EXPECT_EQ(http(port, "GET", "/api/0/buckets/", {"Origin: moz-extension://x", "Host: evil"}).body, kHostMessage);
  // Refused by the extension scope; the key check never sees the rerouted request.
  EXPECT_EQ(http(port, "GET", "/api/0/buckets/", {"Origin: moz-extension://x"}).body, kExtensionMessage);
  // Refused by CORS (403 page), then by the extension scope.
  EXPECT_EQ(http(port, "OPTIONS", "/api/0/info", {"Origin: moz-extension://x"}).body, kExtensionMessage);
}

TEST_F(ServerTest, DashboardFromTheBuiltInTable) {
  const uint16_t port = start(config());
  HttpAnswer index = http(port, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<html>built-in</html>");
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  // Only the last extension sets the type, so "app.js.map" is an octet stream. The 404 rows cover
  // names absent from the table, a different case, parent segments both plain and encoded, an
  // encoded slash inside a segment, a hidden name, a backslash and a NUL.
  const Case cases[] = {
      {"/css/app.css", 200, "text/css; charset=utf-8"},
      {"/js/app.js", 200, "text/javascript"},
      {"/js/app.js.map", 200, "application/octet-stream"},
      {"/fonts/a.woff2", 200, "font/woff2"},
      {"/manifest.json", 200, "application/json"},
      {"/logo.png", 200, "image/png"},
      {"/dark.css", 200, "text/css; charset=utf-8"},
      {"/favicon.ico", 404, ""},
      {"/service-worker.js", 404, ""},
      {"/logo.svg", 404, ""},
      {"/css/APP.css", 404, ""},
      {"/css/../index.html", 404, ""},
      {"/css/%2e%2e/index.html", 404, ""},
      {"/js/..%2Findex.html", 404, ""},
      {"/css/.hidden", 404, ""},
      {"/css/a%5Cb", 404, ""},
      {"/css/a%00b", 404, ""},
  };
  for (const auto& k : cases) {
    HttpAnswer a = http(port, "GET", k.target);
    EXPECT_EQ(a.status, k.status) << k.target;
    // A type is given only for files that are found; the 404 rows leave it empty.
    if (k.status == 200) {
      EXPECT_EQ(a.header("Content-Type"), k.type) << k.target;
    }
  }
}

TEST_F(ServerTest, AnswersAreNotCompressedForClientsThatAcceptIt) {
  const uint16_t port = start(config());
  // Large enough that compression would clearly pay, next to the tiny index page as the other
  // extreme.
  const std::string big(300000, 'x');
  // The body must be JSON, hence the quotes. The same quoted text comes back from the GET below.
  HttpAnswer set = http(port, "POST", "/api/0/settings/big", {"Content-Type: application/json"}, "\"" + big + "\"");
  ASSERT_EQ(set.status, 201);
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {{"/", "<html>built-in</html>"}, {"/api/0/settings/big", "\"" + big + "\""}};
  for (const auto& k : cases) {
    HttpAnswer a = http(port, "GET", k.target, {"Accept-Encoding: gzip, deflate, br"});
    EXPECT_EQ(a.status, 200) << k.target;
    EXPECT_FALSE(a.header("Content-Encoding")) << k.target;
    EXPECT_EQ(a.body, k.body) << k.target;
  }
}

TEST_F(ServerTest, DashboardFromTheAssetFolderFirst) {
  // A second folder, separate from the asset folder, holds the file that the links point to.
  hl::server::testing::ScratchDir outside;
  const fs::path folder = scratch.path() / "webui";
  hl::server::testing::write_file(folder / "css" / "app.css", "folder css");
  hl::server::testing::write_file(folder / "favicon.ico", "ICO");
  hl::server::testing::write_file(outside.path() / "secret.js", "secret");
  // Links cannot be made everywhere. Where they can, one is a file link inside "js" and one turns
  // the whole "static" folder into a way out.
  if (hl::test_support::kCanMakeLinks) {
    fs::create_symlink(outside.path() / "secret.js", folder / "js-link.js");
    fs::create_directories(folder / "js");
    fs::create_symlink(outside.path() / "secret.js", folder / "js" / "escape.js");
    fs::create_directory_symlink(outside.path(), folder / "static");
  }
  const uint16_t port = start(config(), folder);
  EXPECT_EQ(http(port, "GET", "/").body, "<html>built-in</html>");  // folder lacks index.html
  // The table has this file too, so the body shows that the folder is asked first.
  EXPECT_EQ(http(port, "GET", "/css/app.css").body, "folder css");
  HttpAnswer ico = http(port, "GET", "/favicon.ico");
  EXPECT_EQ(ico.status, 200);
  EXPECT_EQ(ico.header("Content-Type"), "image/x-icon");
  EXPECT_EQ(http(port, "GET", "/js/app.js").body, "x();");  // falls back to the table
  // Without links there is nothing left to check, and the two 404s would prove nothing.
  if (!hl::test_support::kCanMakeLinks) return;
  // Links that lead out of the folder serve nothing from outside.
  EXPECT_EQ(http(port, "GET", "/js/escape.js").status, 404);
  EXPECT_EQ(http(port, "GET", "/static/secret.js").status, 404);
}

TEST_F(ServerTest, MissingWebUiPageIsEscaped) {
  {
    // No asset folder and an empty table leave no index page from either source, which gives 503
    // with a help page instead of 404.
    const uint16_t port = start(config(), std::nullopt, {});
    HttpAnswer a = http(port, "GET", "/");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(a.body.find("checked: <code>(none; --webpath not set)</code>."), std::string::npos) << a.body;
    EXPECT_EQ(a.body.rfind("<!DOCTYPE html><html><head><title>Hourloom: web UI missing</title></head>", 0), 0u);
    EXPECT_NE(a.body.find("<a href=\"/api/0/info\">/api/0/info</a>"), std::string::npos);
  }
  // The first server must be gone before a second one takes its place in task_.
  task_->shutdown();
  task_->join();
  task_.reset();
#ifdef _WIN32  // of the characters the page escapes, file names there can hold only "&"
  const fs::path odd = scratch.path() / "a&b";
  const std::string shown = "a&amp;b</code>";
#else
  const fs::path odd = scratch.path() / "a&b<c>\"d";
  const std::string shown = "a&amp;b&lt;c&gt;&quot;d</code>";
#endif
  fs::create_directories(odd);
  // The folder exists but has no index.html and the table is empty, so the same page comes back,
  // now showing the path. The expected text ends in "</code>", which ties the escaped name to the
  // end of the displayed path.
  const uint16_t port = start(config(), odd, {});
  HttpAnswer a = http(port, "GET", "/");
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.body.find(shown), std::string::npos) << a.body;
}

TEST_F(ServerTest, CustomStaticFolders) {
  const fs::path folder = scratch.path() / "page";
  hl::server::testing::write_file(folder / "index.html", "page index");
  hl::server::testing::write_file(folder / "sub" / "f.txt", "file");
  hl::server::testing::write_file(folder / ".env", "hidden");
  HLConfig c = config();
  // Pairs a name with a folder, which is then served under "/pages/<name>/", with index.html for
  // the bare folder.
  c.custom_static = {{"mine", folder.string()}};
  const uint16_t port = start(c);
  EXPECT_EQ(http(port, "GET", "/pages/mine/").body, "page index");
  HttpAnswer f = http(port, "GET", "/pages/mine/sub/f.txt");
  EXPECT_EQ(f.body, "file");
  EXPECT_EQ(f.header("Content-Type"), "text/plain; charset=utf-8");
  // The encoded parent segment would lead back to the index.html of this same folder and is still
  // refused, so the rule looks at the segments and not at where they end up. "sub%2Ff.txt" names a
  // file that exists, but a slash may not hide inside one segment.
  for (const std::string& bad : std::vector<std::string>{"/pages/mine/.env", "/pages/mine/%2e%2e/page/index.html", "/pages/mine/sub%2Ff.txt",
                          "/pages/other/"})
    EXPECT_EQ(http(port, "GET", bad).status, 404) << bad;

  HLConfig missing = config();
  missing.custom_static = {{"gone", (scratch.path() / "nope").string()}};
  // The folder is checked while the server is built, so a wrong path is an error before anything
  // listens.
  auto s = build_server(state(), missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "FileServer path '" + (scratch.path() / "nope").string() + "' is not a directory.");
}

TEST_F(ServerTest, ServeOutcomes) {
  HLConfig c = config();
  auto first = build_server(state(), c);
  ASSERT_TRUE(first);
  // These tasks are local and task_ stays empty, so the test has to stop and join them itself.
  ServerTask a = ServerTask::spawn(std::move(*first));
  ASSERT_TRUE(a.wait_until_listening(std::chrono::seconds(10)));

  // The same port again: the framework's error, with its text.
  auto second = build_server(state(), c);
  ASSERT_TRUE(second);
  ServerTask b = ServerTask::spawn(std::move(*second));
  // No shutdown is needed here: the failed bind ends the task, and join returns its error.
  ServeOutcome failed = b.join();
  EXPECT_EQ(failed.kind, ServeOutcome::Kind::ServerError);
  EXPECT_NE(failed.message.find(std::to_string(c.port)), std::string::npos) << failed.message;

  a.shutdown();
  ServeOutcome done = a.join();
  EXPECT_EQ(done.kind, ServeOutcome::Kind::Finished) << done.message;
}

TEST_F(ServerTest, QueryBudgetFollowsTheConfiguration) {
  // The budgets are set when the server is assembled; a fresh state has 300 s and 1 GiB.
  auto s = state();
  EXPECT_EQ(s->query_time_budget, models::Duration::from_secs(300));
  EXPECT_TRUE(s->query_cache_enabled);
  // Ownership of the state moves into the server, so a plain pointer is kept to look at it
  // afterwards. It is valid only while the built server exists.
  ServerState* raw = s.get();
  HLConfig c = config();
  EXPECT_EQ(s->query_memory_bytes, uint64_t{1} << 30);
  c.query_timeout_secs = 7;
  c.query_memory_mib = 3072;
  auto server = build_server(std::move(s), c);
  ASSERT_TRUE(server);
  EXPECT_EQ(raw->query_time_budget, models::Duration::from_secs(7));
  // 3072 MiB is 3 * 1024 MiB, that is 3 GiB or 3 << 30 bytes. The 64-bit type matters, since 3 <<
  // 30 does not fit in a 32-bit int.
  EXPECT_EQ(raw->query_memory_bytes, uint64_t{3} << 30);
  ASSERT_TRUE(raw->query_memory_budget);
  // The limit for all queries together is a separate figure. It keeps its default although the
  // configuration raised query_memory_mib.
  EXPECT_EQ(raw->query_memory_budget->limit(), default_query_memory_total_bytes());
}

}  // namespace
}  // namespace hl::server::endpoints
