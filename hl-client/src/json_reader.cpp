// The client's strict JSON reader (see json_reader.h).
#include "json_reader.h"

#include <fmt/format.h>
#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "hl/models/debug_text.h"

namespace hl::client {

using models::Json;
using Error = JsonReader::Error;

namespace {

// Takes an int so that the -1 which peek() gives at the end of input fails the test like any other
// non-digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// strtod in the C locale, whatever the program's locale is.
double c_strtod(const std::string& text) {
  // Built once, on the first call, and kept for the life of the program. Under a locale with a
  // decimal comma, plain strtod would stop at the point and read "1.5" as 1.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Appends one code point as one to four bytes, the lead byte carrying the top bits and each later
// byte six more. For 0x20AC the third branch gives E2 82 AC. Surrogates are not checked here;
// read_string joins or refuses them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  // Reads past the end give 0, which is no continuation byte, so a sequence cut off by the end of
  // the text yields 0 without its own bounds check.
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned char c = at(i);
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only spell code points below 0x80 in two
  // bytes, an overlong form.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char c1 = at(i + 1);
    // E0 followed by a byte under A0 would encode something below 0x800, which belongs in two
    // bytes.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char c1 = at(i + 1);
    // The same overlong rule for four bytes: the result must be at least 0x10000. The F4 check
    // below caps it at 0x10FFFF, the last Unicode code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  // ASCII bytes end up here too, so callers must deal with them before asking for a length.
  return 0;
}

}  // namespace

// Gives the "found" half of the type and value errors. Scalars are shown with their value, arrays
// and objects by kind only, so a message does not grow with a nested document.
std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string text = models::display_f64(d);
      // Keeps a whole double distinguishable from an integer in the message: text `3` becomes
      // `3.0`. Infinities and NaN are left as they are.
      if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string: return "string " + models::debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

Error JsonReader::error_at(size_t offset, std::string message) const {
  bool at_end = offset >= text_.size();
  size_t end = at_end ? text_.size() : offset;
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  size_t column = at_end ? end - line_start : offset - line_start + 1;
  return Error{std::move(message), line, column};
}

// Points at last_, the final byte of the token consumed most recently, so call it straight after
// reading the value and before reading on.
Error JsonReader::invalid_type(const Json& found, std::string_view expected) const {
  return error_at(last_, fmt::format("invalid type: {}, expected {}", describe_value(found), expected));
}

Error JsonReader::invalid_value(const Json& found, std::string_view expected) const {
  return error_at(last_, fmt::format("invalid value: {}, expected {}", describe_value(found), expected));
}

// Builds the error for a caller that wanted another type and has not consumed the value yet. An
// array or object is named from its opening bracket without parsing its body. A scalar is read so
// that it can be quoted, and if it is malformed its syntax error is returned instead.
Error JsonReader::invalid_type_here(std::string_view expected) {
  skip_ws();
  int c = peek();
  if (c == '[' || c == '{') {
    return error_here(fmt::format("invalid type: {}, expected {}", c == '[' ? "sequence" : "map", expected));
  }
  Result<Json, Error> v = read_value();
  if (!v) return v.error();
  return invalid_type(*v, expected);
}

// Expects pos_ on the opening bracket and steps over it. The depth limit bounds the recursion of
// read_value, so deeply nested input ends in an error rather than a stack overflow. The matching
// leave() is called where the closing bracket is consumed, in next_key or end_seq.
Result<void, Error> JsonReader::enter() {
  if (++depth_ > kMaxDepth) return hl::err(error_here("recursion limit exceeded"));
  last_ = pos_;
  ++pos_;
  return {};
}

// Steps through an object: pass true right after enter() and false after each value. An empty
// optional means the closing brace was found; it is already consumed and leave() called, so
// objects need no separate end call. After a key, expect_colon() must run before the value is
// read.
Result<std::optional<std::string>, Error> JsonReader::next_key(bool first) {
  skip_ws();
  int c = peek();
  if (!first) {
    if (c == ',') {
      ++pos_;
      skip_ws();
      c = peek();
      if (c == '}') return hl::err(error_here("trailing comma"));
      if (c == -1) return hl::err(error_here("EOF while parsing a value"));
      if (c != '"') return hl::err(error_here("key must be a string"));
      return read_key();
    }
    // A closing brace or the end of input falls through to the checks below, which serve the first
    // call as well.
    if (c != '}' && c != -1) return hl::err(error_here("expected `,` or `}`"));
  }
  if (c == '}') {
    last_ = pos_++;
    leave();
    return std::optional<std::string>();
  }
  if (c == -1) return hl::err(error_here("EOF while parsing an object"));
  if (c != '"') return hl::err(error_here("key must be a string"));
  return read_key();
}

Result<std::optional<std::string>, Error> JsonReader::read_key() {
  auto key = read_string();
  if (!key) return hl::err(key.error());
  // Saved separately because expect_colon() and the value that follows move last_ on.
  key_end_ = last_;
  return std::optional<std::string>(std::move(*key));
}

Result<void, Error> JsonReader::expect_colon() {
  skip_ws();
  int c = peek();
  if (c == ':') {
    last_ = pos_++;
    return {};
  }
  if (c == -1) return hl::err(error_here("EOF while parsing an object"));
  return hl::err(error_here("expected `:`"));
}

// Tells whether another element follows and consumes the comma before it. The closing bracket is
// left in place for end_seq(), unlike next_key(), so a caller may also stop early and still have
// the end checked. A comma before the first element passes here and is refused by read_value as
// "expected value".
Result<bool, Error> JsonReader::next_element(bool first) {
  skip_ws();
  int c = peek();
  if (c == ']') return false;
  if (c == -1) return hl::err(error_here("EOF while parsing a list"));
  if (first) return true;
  if (c != ',') return hl::err(error_here("expected `,` or `]`"));
  ++pos_;
  skip_ws();
  c = peek();
  if (c == ']') return hl::err(error_here("trailing comma"));
  if (c == -1) return hl::err(error_here("EOF while parsing a value"));
  return true;
}

// Consumes the closing bracket. It also catches a caller that stopped before the array did: after
// two elements of [1,2,3] it skips the comma and reports trailing characters at the 3.
Result<void, Error> JsonReader::end_seq() {
  skip_ws();
  int c = peek();
  if (c == ']') {
    last_ = pos_++;
    leave();
    return {};
  }
  if (c == -1) return hl::err(error_here("EOF while parsing a list"));
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (peek() == ']') return hl::err(error_here("trailing comma"));
  }
  return hl::err(error_here("trailing characters"));
}

// Call after the top-level value; only whitespace may remain.
Result<void, Error> JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return hl::err(error_here("trailing characters"));
  return {};
}

// Picks the reader from the first byte and recurses for nested values. Errors are passed up
// unchanged, so the position reported is that of the innermost failure.
Result<Json, Error> JsonReader::read_value() {
  skip_ws();
  int c = peek();
  switch (c) {
    case -1: return hl::err(error_here("EOF while parsing a value"));
    case '{': {
      auto entered = enter();
      if (!entered) return hl::err(entered.error());
      Json obj = Json::object();
      for (bool first = true;; first = false) {
        auto key = next_key(first);
        if (!key) return hl::err(key.error());
        // next_key() has already consumed the brace and left the object.
        if (!*key) break;
        auto colon = expect_colon();
        if (!colon) return hl::err(colon.error());
        auto value = read_value();
        if (!value) return value;
        obj[std::move(**key)] = std::move(*value);  // a repeated name keeps its last value
      }
      return obj;
    }
    case '[': {
      auto entered = enter();
      if (!entered) return hl::err(entered.error());
      Json arr = Json::array();
      for (bool first = true;; first = false) {
        auto more = next_element(first);
        if (!more) return hl::err(more.error());
        if (!*more) break;
        auto value = read_value();
        if (!value) return value;
        arr.push_back(std::move(*value));
      }
      auto end = end_seq();
      if (!end) return hl::err(end.error());
      return arr;
    }
    case '"': {
      auto s = read_string();
      if (!s) return hl::err(s.error());
      return Json(std::move(*s));
    }
    case 't': return read_literal("true", Json(true));
    case 'f': return read_literal("false", Json(false));
    case 'n': return read_literal("null", Json(nullptr));
    default:
      if (c == '-' || is_digit(c)) return read_number();
      return hl::err(error_here("expected value"));
  }
}

// Compares byte by byte so that the error falls on the first wrong character, the x in "trux".
// What follows the word is not looked at; in "truex" the x is left for the next call to refuse.
Result<Json, Error> JsonReader::read_literal(std::string_view word, Json value) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return hl::err(error_here("EOF while parsing a value"));
    if (text_[pos_] != expected) return hl::err(error_here("expected ident"));
    ++pos_;
  }
  last_ = pos_ - 1;
  return value;
}

// Checks the JSON number grammar itself before converting, so strtod never sees forms it would
// accept but JSON forbids, such as hex or "inf".
Result<Json, Error> JsonReader::read_number() {
  size_t start = pos_;
  bool negative = peek() == '-';
  if (negative) ++pos_;
  if (!is_digit(peek()))
    return hl::err(peek() == -1 ? error_here("EOF while parsing a value") : error_here("invalid number"));
  // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
  if (peek() == '0') {
    ++pos_;
    if (is_digit(peek())) return hl::err(error_here("invalid number"));
  } else {
    while (is_digit(peek())) ++pos_;
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    if (!is_digit(peek()))
      return hl::err(peek() == -1 ? error_here("EOF while parsing a value") : error_here("invalid number"));
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek()))
      return hl::err(peek() == -1 ? error_here("EOF while parsing a value") : error_here("invalid number"));
    while (is_digit(peek())) ++pos_;
  }
  // Set before the conversion because the range error below is reported at this position.
  last_ = pos_ - 1;
  std::string token(text_.substr(start, pos_ - start));
  if (!is_float) {
    // Integers that fit no 64-bit kind are read as doubles, like any other number.
    uint64_t magnitude = 0;
    bool fits = true;
    for (size_t i = negative ? 1 : 0; i < token.size(); ++i) {
      auto digit = static_cast<uint64_t>(token[i] - '0');
      // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
      // final 5 gives exactly the 64-bit maximum and passes, while a final 6 does not fit.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        fits = false;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (fits && !negative) return Json(magnitude);
    if (fits && magnitude <= uint64_t{1} << 63) {
      // The magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
      // Anything more negative drops to the double path.
      return Json(magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                                 : -static_cast<int64_t>(magnitude));
    }
  }
  double d = c_strtod(token);
  // A value such as 1e400 overflows to infinity, which JSON cannot express, so it is refused
  // rather than stored.
  if (!std::isfinite(d)) return hl::err(error_at(last_, "number out of range"));
  return Json(d);
}

Result<uint32_t, Error> JsonReader::read_hex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = peek();
    if (c == -1) return hl::err(error_here("EOF while parsing a string"));
    int d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return hl::err(error_here("invalid escape"));
    }
    v = v * 16 + static_cast<uint32_t>(d);
    ++pos_;
  }
  return v;
}

// Expects pos_ on the opening quote and leaves last_ on the closing one. Raw bytes are validated
// and escapes decoded on the way, so the result is valid UTF-8.
Result<std::string, Error> JsonReader::read_string() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    int c = peek();
    // Must come before the control character test, since -1 is also below 0x20.
    if (c == -1) return hl::err(error_here("EOF while parsing a string"));
    if (c == '"') {
      last_ = pos_++;
      return out;
    }
    if (c < 0x20) return hl::err(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c == '\\') {
      ++pos_;
      int e = peek();
      if (e == -1) return hl::err(error_here("EOF while parsing a string"));
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = read_hex4();
          if (!hi) return hl::err(hi.error());
          uint32_t cp = *hi;
          // The second half of a pair may not come first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return hl::err(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (peek() != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u') {
              return hl::err(error_here("unexpected end of hex escape"));
            }
            pos_ += 2;
            auto lo = read_hex4();
            if (!lo) return hl::err(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF)
              return hl::err(error_at(pos_ - 1, "lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return hl::err(error_at(pos_ - 1, "invalid escape"));
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // Multi-byte characters are checked and copied whole, so pos_ never lands inside one.
    size_t n = utf8_sequence_length(text_, pos_);
    if (n == 0) return hl::err(error_here("invalid unicode code point"));
    out.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

}  // namespace hl::client
