// Minimal UTF-8 decoding for the readers and the diagnostic forms.
#pragma once

#include <cstddef>
#include <string_view>

namespace hl::models {

// Decodes and encodes UTF-8 one character at a time and classifies white space. The decoder
// reports malformed input through this marker, which is above the last code point U+10FFFF and so
// cannot clash with a real character. It moves forward even on failure, so loops built on it, such
// as first_invalid_utf8, come to an end.
inline constexpr char32_t kBadUtf8 = 0xFFFFFFFF;

// Decodes the character at text[i] and advances i past it; a malformed sequence yields
// kBadUtf8 and advances one byte.
inline char32_t decode_utf8(std::string_view text, size_t& i) {
  // i must be below text.size(); only the continuation bytes are checked against the length.
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kBadUtf8;
  }
  if (i + len > text.size()) {
    ++i;
    return kBadUtf8;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char t = b(i + k);
    if ((t & 0xC0) != 0x80) {
      ++i;
      return kBadUtf8;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes are meant for.
  // Surrogates are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kBadUtf8;
  }
  i += len;
  return cp;
}

// Offset of the first byte of the first malformed sequence, or npos.
inline size_t first_invalid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // The start is saved because decode_utf8 advances i on failure as well.
    const size_t start = i;
    if (decode_utf8(text, i) == kBadUtf8) return start;
  }
  return std::string_view::npos;
}

// Writes the shortest form, for example U+20AC as E2 82 AC. The code point is not checked, so
// callers must pass neither a surrogate nor a value above U+10FFFF.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unicode White_Space.
inline bool is_unicode_space(char32_t c) {
  // kBadUtf8 matches none of these ranges, so a malformed byte is not a space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace hl::models
