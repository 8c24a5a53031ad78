// Building a client: scheme and host checks, the parsed base URL, the bearer key, the lock
// name, and URL building with percent-encoded segments.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hl/client/blocking.h"
#include "hl/client/client.h"
#include "test_support.h"

namespace hl::client {
namespace {

using testing::TempDataHome;

// googletest builds a new fixture for each test, so lock files from one test don't carry over into
// the next. Clients from `make` share the name "test-client", so two that live at once on the same
// host and port would compete for one lock. The tests avoid that by keeping clients in loop scopes
// or as temporaries.
class ConstructionTest : public ::testing::Test {
 protected:
  Result<HlClient, BoxedError> make(std::string_view scheme, std::string_view host, uint16_t port = 5600,
                                    std::optional<std::string> key = std::nullopt) {
    return HlClient::create(scheme, host, port, "test-client", std::move(key));
  }
  // As a fixture member this outlives the clients made in a test body, because locals are
  // destroyed before the fixture is.
  TempDataHome home_;
};

TEST_F(ConstructionTest, SchemeMustBeHttpOrHttpsExactly) {
  for (std::string_view scheme : {"HTTP", "ftp", "", "Https"}) {
    auto c = make(scheme, "127.0.0.1");
    ASSERT_FALSE(c) << scheme;
    EXPECT_EQ(c.error().text(), fmt::format("Unsupported protocol {}, expected \"http\" or \"https\"", scheme));
  }
  // This has to run before the successful calls below, since a client that passes the checks takes
  // a lock and so creates the folder.
  if (testing::kPrivateLockFolder)
    EXPECT_FALSE(std::filesystem::exists(home_.dir() / "hourloom")) << "no lock before the checks pass";
  // The temporary client dies at the end of the statement and frees its lock. The next line needs
  // that, because the lock name holds the client name, host and port but not the scheme.
  EXPECT_TRUE(make("http", "127.0.0.1"));
  EXPECT_TRUE(make("https", "127.0.0.1"));
}

TEST_F(ConstructionTest, BaseUrlFollowsTheUrlParser) {
  struct Case {
    std::string_view scheme, host;
    uint16_t port;
    // Holds the normalized URL when creation succeeds and the exact error text when it fails, so
    // one table covers both outcomes.
    std::string_view url_or_error;
  };
  const Case cases[] = {
      {"http", "127.0.0.1", 5600, "http://127.0.0.1:5600/"},
      {"http", "LocalHost", 5600, "http://localhost:5600/"},
      {"http", "Example.COM", 8080, "http://example.com:8080/"},
      {"http", "example.com", 80, "http://example.com/"},
      {"https", "example.com", 443, "https://example.com/"},
      {"https", "example.com", 80, "https://example.com:80/"},
      {"http", "[::1]", 5600, "http://[::1]:5600/"},
      {"http", "[0:0:0:0:0:0:0:1]", 5600, "http://[::1]:5600/"},
      {"http", "[2001:DB8:0:0:1:0:0:1]", 5600, "http://[2001:db8::1:0:0:1]:5600/"},
      {"http", "[::ffff:1.2.3.4]", 5600, "http://[::ffff:102:304]:5600/"},
      {"http", "127.1", 5600, "http://127.0.0.1:5600/"},
      {"http", "0x7f.0.0.1", 5600, "http://127.0.0.1:5600/"},
      {"http", "2130706433", 5600, "http://127.0.0.1:5600/"},
      {"http",
       "b\xc3\xbc"
       "cher.example",
       5600, "http://xn--bcher-kva.example:5600/"},
      {"http", "%6c%6fcalhost", 5600, "http://localhost:5600/"},
      {"http", "", 5600, "empty host"},
      {"http", "::1", 5600, "empty host"},
      {"http", "[::1", 5600, "invalid IPv6 address"},
      {"http", "[::g]", 5600, "invalid IPv6 address"},
      {"http", "exa mple", 5600, "invalid domain character"},
      {"http", "a<b", 5600, "invalid domain character"},
      {"http", "1.2.3.256", 5600, "invalid IPv4 address"},
      {"http", "1.2.3.4.5", 5600, "invalid IPv4 address"},
      {"http", "example.123", 5600, "invalid IPv4 address"},
      {"http", "host:99", 5600, "invalid port number"},
  };
  for (const Case& c : cases) {
    auto client = make(c.scheme, c.host, c.port);
    std::string got = client ? client->baseurl().str() : client.error().text();
    EXPECT_EQ(got, c.url_or_error) << c.host;
  }
}

// A host that could end the authority early would move the rest of the text into the path,
// query or user part of every request, and a "/" would move the lock file out of its folder.
TEST_F(ConstructionTest, HostWithUrlOrPathDelimitersIsRefused) {
  // The last entry is the lock-file case: its text would climb two folders if it were put into a
  // file name unchecked.
  for (std::string_view host : {"evil/..", "a\\b", "a?b", "a#b", "user@127.0.0.1", "../../x"}) {
    auto client = make("http", host);
    ASSERT_FALSE(client) << host;
    EXPECT_NE(client.error().text().find("a host may not contain"), std::string::npos) << client.error().text();
  }
  if (testing::kPrivateLockFolder) EXPECT_FALSE(std::filesystem::exists(home_.dir() / "hourloom"));
}

TEST_F(ConstructionTest, ApiKeyBytesAreChecked) {
  auto line_break = make("http", "127.0.0.1", 5600, "abc\ndef");
  ASSERT_FALSE(line_break);
  EXPECT_EQ(line_break.error().text(), "failed to parse header value");
  // The explicit length keeps the NUL inside the key. Built from the bare literal, the string
  // would stop at "a" and the case would test nothing.
  EXPECT_FALSE(make("http", "127.0.0.1", 5600, std::string("a\0b", 3)));
  EXPECT_FALSE(make("http", "127.0.0.1", 5600, "a\x7f"));
  // Tab is the one control character here that is accepted, and the next line shows that bytes
  // from 0x80 up pass too.
  EXPECT_TRUE(make("http", "127.0.0.1", 5600, "with\ttab"));
  EXPECT_TRUE(make("http", "127.0.0.1", 5600, "caf\xc3\xa9"));
}

TEST_F(ConstructionTest, LockNameUsesTheHostTextWithLocalhostAsLoopback) {
  // `mixed` must stay alive through the checks below, as it holds the lock that `same` is refused
  // for. The lock name gets the loopback address while the base URL keeps "localhost".
  auto mixed = HlClient::create("http", "LocalHost", 5600, "hl-sync", std::nullopt);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->single_instance().path(), home_.lock_dir() / "hl-sync-at-127.0.0.1-on-5600");
  EXPECT_EQ(mixed->baseurl().host, "localhost");

  // The same server spelled as the address: the same lock, so refused while the first lives.
  auto same = HlClient::create("http", "127.0.0.1", 5600, "hl-sync", std::nullopt);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), "Another instance is already running");
  ASSERT_NE(same.error().lock_error(), nullptr);
  EXPECT_EQ(same.error().debug_string(), "AlreadyRunning");

  // Ten characters are not replaced; another port or name is another lock.
  auto dotted = HlClient::create("http", "localhost.", 5600, "hl-sync", std::nullopt);
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->single_instance().path().filename(), "hl-sync-at-localhost.-on-5600");
  EXPECT_TRUE(HlClient::create("http", "127.0.0.1", 5601, "hl-sync", std::nullopt));
  EXPECT_TRUE(HlClient::create("http", "127.0.0.1", 5600, "hl-notify", std::nullopt));

  // The replacement is built first, under a name and port that clash with nothing. The move
  // assignment then releases the old client's lock, which lets the next line take it again.
  mixed = HlClient::create("http", "127.0.0.1", 1, "other", std::nullopt);  // drops the first client
  EXPECT_TRUE(HlClient::create("http", "127.0.0.1", 5600, "hl-sync", std::nullopt));
}

TEST_F(ConstructionTest, BlockingClientCopiesWhatCallersRead) {
  auto c = blocking::HlClient::create("127.0.0.1", 5600, "hl-sync", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->baseurl().str(), "http://127.0.0.1:5600/");
  EXPECT_EQ(c->name(), "hl-sync");
  EXPECT_EQ(c->hostname(), c->client().hostname());
  EXPECT_FALSE(c->hostname().empty());
  // The port shows as Some(5600) because it is not the default for http. The https client below
  // uses 443, which the parsed URL drops, so it prints None.
  EXPECT_EQ(c->debug_string(),
            "HlClient(baseurl=Url { scheme: \"http\", cannot_be_a_base: false, username: \"\", password: None, "
            "host: Some(Ipv4(127.0.0.1)), port: Some(5600), path: \"/\", query: None, fragment: None })");
  auto domain = blocking::HlClient::with_scheme("https", "Example.org", 443, "x", std::nullopt);
  ASSERT_TRUE(domain);
  EXPECT_NE(domain->debug_string().find("host: Some(Domain(\"example.org\")), port: None"), std::string::npos);
}

TEST_F(ConstructionTest, UrlKeepsEachSegmentOneSegment) {
  auto c = make("http", "127.0.0.1");
  ASSERT_TRUE(c);
  struct Case {
    std::vector<std::string_view> segments;
    std::string_view path;
  };
  // The "%" in "50% off" must itself become %25, or a server would decode the text differently. An
  // empty last segment yields a trailing slash, and "..." passes because only one or two dots have
  // a special meaning in a path.
  const Case cases[] = {
      {{"info"}, "/api/0/info"},
      {{"buckets", ""}, "/api/0/buckets/"},
      {{"buckets", "a/b", "events", "count"}, "/api/0/buckets/a%2Fb/events/count"},
      {{"buckets", "what?#x"}, "/api/0/buckets/what%3F%23x"},
      {{"buckets", "50% off"}, "/api/0/buckets/50%25%20off"},
      {{"buckets", "\"<>\\`{}"}, "/api/0/buckets/%22%3C%3E%5C%60%7B%7D"},
      {{"buckets", "caf\xc3\xa9\x01\x7f"}, "/api/0/buckets/caf%C3%A9%01%7F"},
      {{"buckets", "a:b@c!$&'()*+,;=[]^|~"}, "/api/0/buckets/a:b@c!$&'()*+,;=[]^|~"},
      {{"buckets", "..."}, "/api/0/buckets/..."},
  };
  for (const Case& cs : cases) {
    auto url = c->url(cs.segments);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, cs.path);
    // Shows that the "?" in a segment was encoded into the path and did not start a query.
    EXPECT_FALSE(url->query);
    EXPECT_EQ(url->str(), "http://127.0.0.1:5600" + std::string(cs.path));
  }
}

// A bucket id read from another device's file that is "." or ".." would otherwise address
// the bucket list or the API root.
TEST_F(ConstructionTest, DotSegmentsAreRefused) {
  auto c = make("http", "127.0.0.1");
  ASSERT_TRUE(c);
  for (std::string_view dots : {".", ".."}) {
    auto url = c->url({"buckets", dots});
    ASSERT_FALSE(url);
    // The Builder kind marks a URL that could not be built, as opposed to a Status error, which
    // carries a server's answer.
    EXPECT_EQ(url.error().kind, ClientError::Kind::Builder);
    EXPECT_EQ(url.error().text(), fmt::format("builder error for url (http://127.0.0.1:5600/api/0/buckets/{})", dots));
    EXPECT_NE(url.error().cause_text().find("would address another resource"), std::string::npos);
  }
}

// A server reads a segment as text with U+FFFD in place of each fault: "\xFF" and "\x80"
// would name one bucket there.
TEST_F(ConstructionTest, SegmentsThatAreNotUtf8AreRefused) {
  auto c = make("http", "127.0.0.1");
  ASSERT_TRUE(c);
  // In order: a byte that never occurs in UTF-8, a continuation byte with no lead, a two-byte lead
  // cut off at the end, and an encoded surrogate (U+D800), which UTF-8 forbids although its byte
  // pattern looks regular.
  for (std::string_view id : {"\xFF", "\x80", "a\xC3", "\xED\xA0\x80"}) {
    auto url = c->url({"buckets", id, "events"});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind, ClientError::Kind::Builder);
    EXPECT_NE(url.error().cause_text().find("is not valid UTF-8"), std::string::npos) << url.error().cause_text();
  }
  // The counterpart to the refusals: a complete two-byte character is accepted and percent-encoded
  // byte by byte, so the check rejects malformed text and not everything outside ASCII.
  auto accented = c->url({"buckets", "\xC3\xA9"});
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->path, "/api/0/buckets/%C3%A9");
}

}  // namespace
}  // namespace hl::client
