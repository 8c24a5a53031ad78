#include "hl/transform/split_url.h"

#include <gtest/gtest.h>

namespace hl::transform {
namespace {

using models::Event;
using models::Json;

Event with_data(Json data) {
  Event e;
  e.id = 7;
  e.duration = models::Duration::from_secs(3);
  e.data = std::move(data);
  return e;
}

TEST(SplitUrl, TableOfAddresses) {
  struct Case {
    const char* url;
    const char* protocol;  // nullptr: the event stays unchanged
    const char* domain = "";
    const char* path = "";
    const char* params = "";
  };
  const Case cases[] = {
      {"https://www.example.com/a/b?x=1&y=2#top", "https", "example.com", "/a/b", "x=1&y=2"},
      {"www.example.com", "", "example.com", "/", ""},
      {"docs.example.net/user/repo?tab=1", "", "docs.example.net", "/user/repo", "tab=1"},
      {"//cdn.example.org/lib.js", "", "cdn.example.org", "/lib.js", ""},
      {"127.0.0.1:5600/api", "", "127.0.0.1", "/api", ""},
      {"[::1]:8080/x", "", "[::1]", "/x", ""},
      {"localhost:5600/api", "localhost", "localhost", "5600/api", ""},
      {"about:blank", "about", "about", "blank", ""},
      {"Example.COM/Path", "", "example.com", "/Path", ""},
      {"www.www.example.com", "", "example.com", "/", ""},
      {"example.com:abc/x", "example.com", "example.com", "abc/x", ""},
      {"http://example.com", "http", "example.com", "/", ""},
      {"http://WWW.Example.com:8080/", "http", "example.com", "/", ""},
      {"  \twww.example.com/a\tb?q  ", "", "example.com", "/ab", "q"},
      {"www.example.com:8080/?q=1#frag", "", "example.com", "/", "q=1"},
      {"m\xC3\xBCnchen.de/x", "", "xn--mnchen-3ya.de", "/x", ""},
      {"file:///home/u/x.txt", "file", "file", "/home/u/x.txt", ""},
      {"mailto:someone@example.com", "mailto", "mailto", "someone@example.com", ""},
      // Port part out of range: not a bare host, but a URL with the scheme example.com.
      {"example.com:99999", "example.com", "example.com", "99999", ""},
      // Neither a valid port part nor user information makes a bare host; these parse with
      // the text before ':' as the scheme.
      {"example.com:/x", "example.com", "example.com", "/x", ""},
      {"user:pw@example.com", "user", "user", "pw@example.com", ""},
      // Not read either way.
      {"user@example.com/x", nullptr}, {"localhost/foo", nullptr},
      {"", nullptr}, {"some text here", nullptr}, {"www.example.com/a b c", "", "example.com", "/a%20b%20c", ""},
      {"www.exa mple.com/", nullptr}, {"1.2.3.4.5/x", nullptr}, {"[zz]/x", nullptr}, {"[::1", nullptr},
      {"www.example.com\xC2\xA0x/", nullptr},
  };
  for (const auto& c : cases) {
    const Json before = {{"url", c.url}, {"$domain", "old"}, {"title", "t"}};
    Event e = with_data(before);
    split_url_events(e);
    EXPECT_EQ(e.id, 7);
    EXPECT_EQ(e.duration, models::Duration::from_secs(3));
    if (!c.protocol) {
      EXPECT_EQ(e.data, before) << c.url;
      continue;
    }
    const Json expected = {{"url", c.url},          {"title", "t"},       {"$protocol", c.protocol},
                           {"$domain", c.domain},   {"$path", c.path},    {"$params", c.params}};
    EXPECT_EQ(e.data, expected) << c.url;
  }
}

TEST(SplitUrl, NonTextUrlLeavesTheEventAlone) {
  for (const Json& url : {Json(5), Json(nullptr), Json::object({{"a", "http://x.com"}}), Json::array()}) {
    const Json before = {{"url", url}, {"$domain", "kept"}};
    Event e = with_data(before);
    split_url_events(e);
    EXPECT_EQ(e.data, before);
  }
  Event none = with_data({{"title", "x"}});
  split_url_events(none);
  EXPECT_EQ(none.data, Json({{"title", "x"}}));
}

}  // namespace
}  // namespace hl::transform
