// A URL parser after the WHATWG URL Standard's basic URL parser, for absolute URLs only:
// no base URL, no encoding override, no state override. It yields what URL splitting
// reads: scheme, serialised host, port, serialised path and query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hl::transform::url {

struct Url {
  std::string scheme;               // lower case, without ':'
  std::optional<std::string> host;  // serialised: domain (ASCII), a.b.c.d, [v6], opaque host or ""
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  std::string path;                 // serialised: "/a/b" segments, or the opaque path
  std::optional<std::string> query;  // without '?'
};

// nullopt when the text is not an absolute URL (no scheme, bad host, port out of range...).
// Input bytes that are not UTF-8 are read as U+FFFD.
std::optional<Url> parse(std::string_view input);

// The code point of the UTF-8 sequence at s[i], advancing i past it; a byte that does not
// start a well-formed sequence gives U+FFFD and advances i by one. REQUIRES: i < s.size().
char32_t next_code_point(std::string_view s, size_t& i);

}  // namespace hl::transform::url
