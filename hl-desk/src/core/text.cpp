// Reads of text the desk gets from outside: profile names and configuration values.
#include "text.h"

#include "hl/models/text.h"

namespace hl::desk::text {

std::string_view first_char(std::string_view s) {
  if (s.empty()) return s;
  const size_t n = models::utf8_sequence_length(s, 0);
  return s.substr(0, n == 0 ? 1 : n);
}

size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
  if (b < 0x80) return 0;
  // The multi-byte members of White_Space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (b == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;
  if (b == 0xe2 && at(1) == 0x80) {
    const unsigned c = at(2);
    if ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;
  }
  if (b == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;
  if (b == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (size_t n = white_space_at(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_end(std::string_view s) {
  // Scan forward: white space is only recognised at character starts.
  size_t end = 0, i = 0;
  while (i < s.size()) {
    if (size_t n = white_space_at(s.substr(i))) {
      i += n;
    } else {
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
      end = i;
    }
  }
  return s.substr(0, end);
}

}  // namespace hl::desk::text
