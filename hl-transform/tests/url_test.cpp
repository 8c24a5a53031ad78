#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace hl::transform::url {
namespace {

struct Expect {
  const char* input;
  const char* scheme;  // nullptr: the text must not parse
  std::optional<std::string> host = std::nullopt;
  std::optional<uint16_t> port = std::nullopt;
  const char* path = "";
  std::optional<std::string> query = std::nullopt;
};

TEST(UrlParse, TableOfAbsoluteUrls) {
  const auto none = std::nullopt;
  const Expect cases[] = {
      {"https://EXAMPLE.com:443/a/./b/../c?x=1#f", "https", "example.com", none, "/a/c", "x=1"},
      {" \t http://ex\nample.com/ \n", "http", "example.com", none, "/", none},
      {"http://example.com:8080", "http", "example.com", 8080, "/", none},
      {"http://example.com:0080/", "http", "example.com", none, "/", none},
      {"ws://x.org:80/", "ws", "x.org", none, "/", none},
      {"HTTP://ex%41mple.com/", "http", "example.com", none, "/", none},
      {"http:example.com/x", "http", "example.com", none, "/x", none},
      {"http:\\\\example.com\\a\\b", "http", "example.com", none, "/a/b", none},
      {"http://user:pass@host.com:99/p", "http", "host.com", 99, "/p", none},
      {"http://@host.com/", "http", "host.com", none, "/", none},
      {"http://a..b/", "http", "a..b", none, "/", none},
      {"http://example.com./", "http", "example.com.", none, "/", none},
      {"http://example.com/?", "http", "example.com", none, "/", ""},
      {"http://example.com/%2e/x/%2E%2e/y", "http", "example.com", none, "/y", none},
      {"http://example.com/a b/\xC3\xBC^{`}?q=a b'#x y", "http", "example.com", none, "/a%20b/%C3%BC^%7B%60%7D",
       "q=a%20b%27"},
      // IPv4 in all its number forms.
      {"http://0x7f.1/", "http", "127.0.0.1", none, "/", none},
      {"http://127.1/", "http", "127.0.0.1", none, "/", none},
      {"http://0300.0250.1.1/", "http", "192.168.1.1", none, "/", none},
      {"http://4294967295/", "http", "255.255.255.255", none, "/", none},
      {"http://1.2.3.4./", "http", "1.2.3.4", none, "/", none},
      // IPv6 serialised in its shortest form.
      {"http://[0:0:0:0:0:0:0:1]/", "http", "[::1]", none, "/", none},
      {"http://[2001:DB8:0:0:1:0:0:1]:81/", "http", "[2001:db8::1:0:0:1]", 81, "/", none},
      {"http://[1:0:0:2::3:0]/", "http", "[1::2:0:0:3:0]", none, "/", none},
      {"http://[::ffff:192.168.0.1]/", "http", "[::ffff:c0a8:1]", none, "/", none},
      {"http://[::]/", "http", "[::]", none, "/", none},
      {"http://[1:0:0:0:0:0:0:0]/", "http", "[1::]", none, "/", none},
      // International names to ASCII.
      {"http://m\xC3\xBCnchen.de/", "http", "xn--mnchen-3ya.de", none, "/", none},
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "http", "ex.com", none, "/", none},  // full-width EX
      {"http://xn--mnchen-3ya.de/", "http", "xn--mnchen-3ya.de", none, "/", none},
      // Non-special schemes: opaque hosts and opaque paths.
      {"foo://Host/a b?q=a'b", "foo", "Host", none, "/a%20b", "q=a'b"},
      {"sc://\xC3\xB1.test/", "sc", "%C3%B1.test", none, "/", none},
      {"foo:///x", "foo", "", none, "/x", none},
      {"opaque:/.//p", "opaque", none, none, "//p", none},
      {"about:blank", "about", none, none, "blank", none},
      {"mailto:Joe@Example.COM", "mailto", none, none, "Joe@Example.COM", none},
      {"localhost:5600/api", "localhost", none, none, "5600/api", none},
      {"a:b?c", "a", none, none, "b", "c"},
      // file: URLs.
      {"file:///C:/x/../..", "file", "", none, "/C:/", none},
      {"file:///c|/x", "file", "", none, "/c:/x", none},
      {"file://localhost/etc/x", "file", "", none, "/etc/x", none},
      {"file://Server/share", "file", "server", none, "/share", none},
      // Not URLs.
      {"", nullptr}, {"   ", nullptr}, {"example.com", nullptr}, {"localhost/foo", nullptr},
      {"1a:b", nullptr}, {"user@example.com", nullptr}, {"http://", nullptr}, {"http://:80/", nullptr},
      {"http://user@/", nullptr}, {"http://example.com:65536/", nullptr}, {"http://example.com:8a/", nullptr},
      {"http://exa mple.com/", nullptr}, {"http://a<b/", nullptr}, {"http://%zz.com/", nullptr},
      {"http://ex%2fample/", nullptr}, {"http://1.2.3.4.5/", nullptr}, {"http://256.1.1.1/", nullptr},
      {"http://4294967296/", nullptr}, {"http://example.123/", nullptr}, {"http://[::1/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr}, {"http://[::1::2]/", nullptr}, {"http://[::1.2.3]/", nullptr},
      {"http://[::01.2.3.4]/", nullptr}, {"http://\xFF.com/", nullptr}, {"sc://a b/", nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    if (!c.scheme) {
      EXPECT_FALSE(url.has_value()) << c.input;
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
    EXPECT_EQ(url->query, c.query) << c.input;
  }
}

}  // namespace
}  // namespace hl::transform::url
