// The host of a URL whose scheme is http, https or another special one, read as browsers
// read it: an IPv6 address in brackets, or a domain mapped to ASCII (UTS #46 processing)
// that is an IPv4 address when it ends in a number.
#pragma once

#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl::models {

struct UrlHost {
  enum class Kind { Domain, Ipv4, Ipv6 };
  Kind kind = Kind::Domain;
  // Serialised: the lower-case ASCII domain, a.b.c.d, or "[...]" in the shortest IPv6 form.
  std::string text;
};

// `input` is the host part of the authority, without user and port. Percent escapes are
// decoded and bytes that are not UTF-8 read as U+FFFD before the domain is mapped. The
// error names the fault: "empty host", "invalid IPv6 address", "invalid international
// domain name", "invalid domain character" or "invalid IPv4 address".
Result<UrlHost, std::string> parse_url_host(std::string_view input);

}  // namespace hl::models
