// UTF-8 checks and lossy conversions, ASCII case mapping and TOML escapes.
#include "hl/models/text.h"

#include <fmt/format.h>

#include "utf8.h"

namespace hl::models {
namespace {

// Checks and repairs UTF-8 and offers small string helpers that need no locale. The checker and
// both lossy conversions rest on lead_of, which fixes a sequence's length and the range of its
// second byte; they differ in how many replacement characters a malformed part yields. The
// trimming at the end uses decode_utf8 from utf8.h instead.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The number of bytes of a sequence that starts with `lead` (0 for a byte that cannot start
// one) and the allowed range of its second byte, which excludes overlong forms, surrogates
// and code points above U+10FFFF.
struct Lead {
  size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

constexpr Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  // This test has to come before the E1 to EF range below, which contains ED and would let
  // surrogates through.
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  // Reached for stray continuation bytes 80 to BF, for C0 and C1, and for F5 and above.
  return {0};
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Returns 0 for a malformed or cut-off sequence. The caller must keep i below s.size(), because
// the lead byte is read unchecked.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const Lead lead = lead_of(b(i));
  if (lead.length <= 1) return lead.length;
  if (i + lead.length > s.size()) return 0;
  if (b(i + 1) < lead.lo || b(i + 1) > lead.hi) return 0;
  for (size_t k = 2; k < lead.length; ++k)
    if (!continuation(b(i + k))) return 0;
  return lead.length;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Replaces each byte that starts no valid sequence on its own: the cut-off pair E2 82 becomes two
// replacement characters.
std::string utf8_lossy_per_byte(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Replaces the longest valid beginning of a broken sequence as one unit: the cut-off pair E2 82
// becomes a single replacement character, while E0 80 becomes two, since 80 is outside E0's
// second-byte range.
std::string utf8_lossy_per_sequence(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const Lead lead = lead_of(c);
    size_t j = i + 1;
    if (lead.length != 0 && j < s.size()) {
      const auto second = static_cast<unsigned char>(s[j]);
      if (second >= lead.lo && second <= lead.hi) {
        ++j;
        while (j < i + lead.length && j < s.size() && continuation(static_cast<unsigned char>(s[j]))) ++j;
      }
    }
    if (lead.length != 0 && j == i + lead.length) out.append(s.substr(i, lead.length));
    else out += kReplacement;
    // j is at least i + 1, so the loop moves on even after a bad lead byte, and a byte that broke
    // a sequence is looked at again as a possible start.
    i = j;
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string toml_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and pass the c < 0x20 test;
    // as it is, UTF-8 text is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  return out;
}

std::string toml_quoted(std::string_view s) { return "\"" + toml_escaped(s) + "\""; }

std::string trim_unicode_space(std::string_view s) {
  size_t begin = 0, end = 0;
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t c = decode_utf8(s, i);
    // decode_utf8 has already advanced i. Malformed bytes count as content, so they are kept at
    // either end.
    if (c != kBadUtf8 && is_unicode_space(c)) continue;
    if (!any) begin = start;
    any = true;
    // end moves past each non-space character, so inner spaces survive: " a b " gives begin 1 and
    // end 4, hence "a b".
    end = i;
  }
  return any ? std::string(s.substr(begin, end - begin)) : std::string();
}

}  // namespace hl::models
