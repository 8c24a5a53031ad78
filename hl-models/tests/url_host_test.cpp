// The host parser of special URLs: the three kinds, their serialised forms, and each error.
#include "hl/models/url_host.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>

namespace hl::models {
namespace {

TEST(UrlHostTest, KindsAndSerialisedForms) {
  using K = UrlHost::Kind;
  // In IPv4 a 0x prefix means hex and a leading 0 octal, so 0300.0250 is 192.168, and one trailing
  // dot is accepted. A last part fills the remaining bytes: the 1 in 0x7f.1 covers three. Of two
  // equally long zero runs in IPv6, the first is shortened to "::".
  const std::tuple<std::string, K, std::string> cases[] = {
      {"Example.COM", K::Domain, "example.com"},
      {"%6c%6fcalhost", K::Domain, "localhost"},
      {"b\xC3\xBC" "cher.example", K::Domain, "xn--bcher-kva.example"},
      {"\xE2\x98\x83.net", K::Domain, "xn--n3h.net"},  // a symbol: valid under UTS #46
      {"0x7f.1", K::Ipv4, "127.0.0.1"},
      {"0300.0250.1.1.", K::Ipv4, "192.168.1.1"},
      {"4294967295", K::Ipv4, "255.255.255.255"},
      {"[2001:DB8:0:0:1:0:0:1]", K::Ipv6, "[2001:db8::1:0:0:1]"},
      {"[::ffff:1.2.3.4]", K::Ipv6, "[::ffff:102:304]"},
  };
  for (const auto& [input, kind, text] : cases) {
    auto host = parse_url_host(input);
    // Stops the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(host) << input << ": " << host.error();
    EXPECT_EQ(host->kind, kind) << input;
    EXPECT_EQ(host->text, text) << input;
  }
}

TEST(UrlHostTest, ErrorsNameTheFault) {
  // Percent escapes are decoded before the character check, so %2f fails as a slash. A last label
  // that looks numeric, such as 0x, commits the host to IPv4, so example.0x is a bad address and
  // not a domain.
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty host"},
      {"[::1", "invalid IPv6 address"},
      {"[::01.2.3.4]", "invalid IPv6 address"},
      {"[fe80::1%25eth0]", "invalid IPv6 address"},
      {"xn--a.example", "invalid international domain name"},
      {"\xFF.example", "invalid international domain name"},
      {"exa mple", "invalid domain character"},
      {"ex%2fample", "invalid domain character"},
      {"1.2.3.256", "invalid IPv4 address"},
      {"example.0x", "invalid IPv4 address"},
  };
  for (const auto& [input, error] : cases) {
    auto host = parse_url_host(input);
    ASSERT_FALSE(host) << input;
    EXPECT_EQ(host.error(), error) << input;
  }
}

}  // namespace
}  // namespace hl::models
