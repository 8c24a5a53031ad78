// The JSON text reader and the value reader, with the reader's error texts.
#include "json_de.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "hl/models/debug_text.h"
#include "utf8.h"

namespace hl::models::de {
namespace {

// Reads JSON text into typed values or Json trees, and reads the same typed values from a Json
// already in memory. TextDe moves one position, pos_, through the text: scalar functions consume
// bytes, container functions check separators and closing brackets, and parse_any, read_object and
// skip combine them. ValueDe answers the same reads from cur_ and gives errors without a position.
// Both turn numbers into a Number first, so they share the range and type rules. parse_json and
// parse_json_object try read_flat_object before TextDe, which starts again from the first byte if
// that declines.
struct CodeInfo {
  const char* text;
  JsonErrorCategory category;
};

// The four Eof codes get the Eof category and the rest Syntax. The Data category is not given
// here; it comes from custom, for well-formed text with the wrong content.
CodeInfo info(Code c) {
  using C = JsonErrorCategory;
  switch (c) {
    case Code::EofList: return {"EOF while parsing a list", C::Eof};
    case Code::EofObject: return {"EOF while parsing an object", C::Eof};
    case Code::EofString: return {"EOF while parsing a string", C::Eof};
    case Code::EofValue: return {"EOF while parsing a value", C::Eof};
    case Code::ExpectedColon: return {"expected `:`", C::Syntax};
    case Code::ExpectedListCommaOrEnd: return {"expected `,` or `]`", C::Syntax};
    case Code::ExpectedObjectCommaOrEnd: return {"expected `,` or `}`", C::Syntax};
    case Code::ExpectedSomeIdent: return {"expected ident", C::Syntax};
    case Code::ExpectedSomeValue: return {"expected value", C::Syntax};
    case Code::InvalidEscape: return {"invalid escape", C::Syntax};
    case Code::InvalidNumber: return {"invalid number", C::Syntax};
    case Code::NumberOutOfRange: return {"number out of range", C::Syntax};
    case Code::InvalidUnicodeCodePoint: return {"invalid unicode code point", C::Syntax};
    case Code::ControlCharacter: return {"control character (\\u0000-\\u001F) found while parsing a string", C::Syntax};
    case Code::KeyMustBeAString: return {"key must be a string", C::Syntax};
    case Code::LoneLeadingSurrogate: return {"lone leading surrogate in hex escape", C::Syntax};
    case Code::TrailingComma: return {"trailing comma", C::Syntax};
    case Code::TrailingCharacters: return {"trailing characters", C::Syntax};
    case Code::UnexpectedEndOfHexEscape: return {"unexpected end of hex escape", C::Syntax};
    case Code::RecursionLimitExceeded: return {"recursion limit exceeded", C::Syntax};
  }
  return {"", C::Syntax};
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: return unexpected_unsigned(n.u);
    case Number::Signed: return unexpected_signed(n.i);
    case Number::Float: return unexpected_float(n.f);
  }
  return {};
}

// Keeps the kind found in the text, so 5 is stored as unsigned, -5 as signed and 5.0 as a float.
void set_number(Json& out, const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: out = Json(static_cast<Json::number_unsigned_t>(n.u)); break;
    case Number::Signed: out = Json(static_cast<Json::number_integer_t>(n.i)); break;
    case Number::Float: out = Json(n.f); break;
  }
}

// The i64 visitor: unsigned values beyond the range are an invalid value, floats a wrong type.
Status number_to_i64(const Number& n, int64_t& out) {
  switch (n.kind) {
    case Number::Unsigned:
      // The test is made in uint64_t, before the cast could change the value. 9223372036854775807
      // passes and 9223372036854775808 is the first one refused.
      if (n.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return hl::err(invalid_value(unexpected_unsigned(n.u), "i64"));
      out = static_cast<int64_t>(n.u);
      return ok();
    case Number::Signed:
      out = n.i;
      return ok();
    case Number::Float:
      return hl::err(invalid_type(unexpected_float(n.f), "i64"));
  }
  return ok();
}

// Integers beyond 2^53 may be rounded to the nearest double.
double number_to_f64(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: return static_cast<double>(n.u);
    case Number::Signed: return static_cast<double>(n.i);
    case Number::Float: return n.f;
  }
  return 0;
}

// The value must be a number. Non-negative integers become Unsigned whatever their storage, the
// same kind parse_number gives them, so ValueDe and TextDe agree on them.
Number number_of(const Json& v) {
  Number n;
  if (v.is_number_unsigned()) {
    n.kind = Number::Unsigned;
    n.u = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) {
      n.kind = Number::Unsigned;
      n.u = static_cast<uint64_t>(i);
    } else {
      n.kind = Number::Signed;
      n.i = i;
    }
  } else {
    n.kind = Number::Float;
    n.f = v.get<double>();
  }
  return n;
}

}  // namespace

// ---- errors without position

JsonError custom(std::string message) { return JsonError{std::move(message), 0, 0, JsonErrorCategory::Data}; }
// Like the other makers of errors here, this leaves line and column at 0 through custom;
// TextDe::fix takes that as a position still to be filled in.
JsonError invalid_type(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}
JsonError invalid_value(std::string_view unexpected, std::string_view expected) {
  return custom(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}
JsonError invalid_length(size_t length, std::string_view expected) {
  return custom(fmt::format("invalid length {}, expected {}", length, expected));
}
JsonError missing_field(std::string_view name) { return custom(fmt::format("missing field `{}`", name)); }
JsonError duplicate_field(std::string_view name) { return custom(fmt::format("duplicate field `{}`", name)); }

std::string unexpected_str(std::string_view s) { return "string " + debug_quoted(s); }
std::string unexpected_unsigned(uint64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_signed(int64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_float(double v) {
  std::string t = display_f64(v);
  // A whole float whose text has no point gets one, so that 3.0 in a message is not mistaken for
  // the integer 3. Infinities and NaN stay as they are.
  if (std::isfinite(v) && t.find('.') == std::string::npos) t += ".0";
  return fmt::format("floating point `{}`", t);
}
// Scalars are quoted with their value, while containers are named by kind alone.
std::string unexpected_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float: return unexpected_number(number_of(v));
    case Json::value_t::string: return unexpected_str(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "null";
  }
}

// ---- TextDe: positions

JsonError TextDe::error_at(size_t index, Code code) const {
  // The cache holds the line and column of the last index asked for, so errors that move forward
  // through the text count just the new bytes. An earlier index starts the count again from the
  // top.
  if (index < cache_index_) {
    cache_index_ = 0;
    cache_line_ = 1;
    cache_col_ = 0;
  }
  for (size_t i = cache_index_; i < index; ++i) {
    if (s_[i] == '\n') {
      ++cache_line_;
      cache_col_ = 0;
    } else {
      ++cache_col_;
    }
  }
  cache_index_ = index;
  CodeInfo ci = info(code);
  return JsonError{ci.text, cache_line_, cache_col_, ci.category};
}

void TextDe::fix(JsonError& e) const {
  // An error that has a line already was placed closer to its cause and keeps that position.
  if (e.line != 0) return;
  // The code passed is of no account, as just the line and column are taken over.
  JsonError at = error_at(pos_, Code::EofValue);
  e.line = at.line;
  e.column = at.column;
}

// Skips blanks and returns the next byte without consuming it, or -1 at the end of the text. The
// byte is returned unsigned, so 0xFF cannot be mistaken for -1.
int TextDe::peek_ws() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

Status TextDe::enter() {
  // A count of 1 refuses the next level. The count is put back on failure, so leave() must be
  // called after a successful enter() and not after a failed one.
  if (--depth_left_ == 0) {
    ++depth_left_;
    return hl::err(peek_error(Code::RecursionLimitExceeded));
  }
  return ok();
}

// After success the bracket is consumed and one level is held, which the caller has to give back
// with leave(). Entering before eating keeps a depth error at the bracket.
Status TextDe::expect_open(int c, std::string_view expected) {
  int p = peek_ws();
  if (p < 0) return hl::err(peek_error(Code::EofValue));
  if (p != c) return hl::err(peek_invalid_type(expected));
  HL_DE_TRY(enter());
  eat();
  return ok();
}

// ---- TextDe: scalars

Status TextDe::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter already. What follows the word is not looked at here:
  // in "nullx" the x is left for the next separator or end check.
  for (char expected : rest) {
    if (pos_ >= s_.size()) return hl::err(error(Code::EofValue));
    // The wrong byte stays unread: a recovering list may find its separator there.
    if (s_[pos_] != expected) return hl::err(peek_error(Code::ExpectedSomeIdent));
    eat();
  }
  return ok();
}

// Starts at the first digit, with any minus sign consumed by the caller and told through positive.
// A number without fraction or exponent stays an integer where its kind can hold it; the others
// become Float.
Result<Number, JsonError> TextDe::parse_number(bool positive) {
  const size_t start = positive ? pos_ : pos_ - 1;  // the text handed to from_chars keeps the sign
  if (pos_ >= s_.size()) return hl::err(error(Code::EofValue));
  const char first = s_[pos_++];
  uint64_t sig = 0;
  bool sig_overflow = false;
  bool nonzero = false;  // a non-zero digit in the significand
  int int_digits = 0;    // integer digits after leading zeros
  int frac_zeros = 0;    // zeros after the point before the first non-zero digit (when int part is 0)
  if (first == '0') {
    // A leading zero must stand alone, so "01" is refused while "0.1" goes on.
    if (is_digit(peek())) return hl::err(peek_error(Code::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<uint64_t>(first - '0');
    nonzero = true;
    int_digits = 1;
    while (is_digit(peek())) {
      auto d = static_cast<uint64_t>(s_[pos_] - '0');
      // Tests whether sig * 10 + d would pass the uint64_t maximum without computing it. With sig
      // 1844674407370955161 the digit 5 still fits, and 6 sets the flag.
      if (!sig_overflow && sig > (std::numeric_limits<uint64_t>::max() - d) / 10) sig_overflow = true;
      if (!sig_overflow) sig = sig * 10 + d;
      ++int_digits;
      eat();
    }
  } else {
    return hl::err(error(Code::InvalidNumber));
  }
  // An integer too large for uint64_t is not an error; it is read as a double from the whole text.
  bool is_float = sig_overflow;
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      // Zeros are counted up to the first non-zero digit, so 0.001 gives 2. A non-zero integer
      // part has set the flag before, and then nothing is counted.
      if (!nonzero) {
        if (s_[pos_] == '0')
          ++frac_zeros;
        else
          nonzero = true;
      }
      any = true;
      eat();
    }
    // A point needs a digit after it; the text ending there is told apart from a wrong byte.
    if (!any) return hl::err(peek_error(pos_ < s_.size() ? Code::InvalidNumber : Code::EofValue));
    is_float = true;
  }
  int64_t exp = 0;
  bool exp_negative = false;
  bool exp_overflow = false;
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+') {
      eat();
    } else if (peek() == '-') {
      eat();
      exp_negative = true;
    }
    if (pos_ >= s_.size()) return hl::err(error(Code::EofValue));
    char c = s_[pos_++];
    if (!is_digit(c)) return hl::err(error(Code::InvalidNumber));
    exp = c - '0';
    while (is_digit(peek())) {
      eat();
      int d = s_[pos_ - 1] - '0';
      // exp stays within the int32_t range, so the sums below cannot overflow. Further digits are
      // still consumed, as they belong to the number.
      if (!exp_overflow && exp * 10 + d > std::numeric_limits<int32_t>::max()) {
        exp_overflow = true;
        // A non-zero number with such an exponent is out of range for certain. With a zero
        // significand, as in 0e99999999999, reading goes on and the result is zero.
        if (nonzero && !exp_negative) return hl::err(error(Code::NumberOutOfRange));
      }
      if (!exp_overflow) exp = exp * 10 + d;
    }
    is_float = true;
  }
  Number n;
  if (!is_float) {
    if (positive) {
      n.kind = Number::Unsigned;
      n.u = sig;
    } else if (sig == 0) {
      // Integers have no negative zero, so "-0" becomes the float -0.0 to keep its sign.
      n.kind = Number::Float;
      n.f = -0.0;
    } else if (sig <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
      n.kind = Number::Signed;
      n.i = static_cast<int64_t>(0 - sig);  // two's complement: 2^63 gives INT64_MIN
    } else {
      // Below INT64_MIN, as with -9223372036854775809, the value falls back to a double.
      n.kind = Number::Float;
      n.f = -static_cast<double>(sig);
    }
    return n;
  }
  n.kind = Number::Float;
  // Zero digits, or a negative exponent beyond int32_t, give a zero that keeps its sign, without
  // asking from_chars.
  if (!nonzero || (exp_overflow && exp_negative)) {
    n.f = positive ? 0.0 : -0.0;
    return n;
  }
  double v = 0;
  auto r = std::from_chars(s_.data() + start, s_.data() + pos_, v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small alike, so the decimal magnitude decides. 1e400
    // gives 1 + 400 = 401, an error; 0.001e-400 gives -2 - 400 = -402, which becomes zero.
    int64_t magnitude = (int_digits > 0 ? int_digits : -frac_zeros) + (exp_negative ? -exp : exp);
    if (magnitude > 0) return hl::err(error(Code::NumberOutOfRange));
    v = positive ? 0.0 : -0.0;
  } else if (std::isinf(v)) {
    return hl::err(error(Code::NumberOutOfRange));
  }
  n.f = v;
  return n;
}

Result<uint16_t, JsonError> TextDe::hex_escape() {
  // With fewer than four bytes left the rest is consumed, so the error is placed at the end of the
  // text.
  if (s_.size() - pos_ < 4) {
    pos_ = s_.size();
    return hl::err(error(Code::EofString));
  }
  unsigned v = 0;
  bool good = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(s_[pos_ + k]);
    if (h < 0) good = false;
    v = v * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  // The four bytes are consumed even if one is no hex digit, so an invalid escape is reported
  // after them.
  pos_ += 4;
  if (!good) return hl::err(error(Code::InvalidEscape));
  return static_cast<uint16_t>(v);
}

// The backslash has been consumed. A null out means the string is being skipped, and nothing is
// stored.
Status TextDe::scan_escape(std::string* out) {
  if (pos_ >= s_.size()) return hl::err(error(Code::EofString));
  char c = s_[pos_++];
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return hl::err(error(Code::InvalidEscape));
  }
  if (simple) {
    if (out) out->push_back(simple);
    return ok();
  }
  auto n = hex_escape();
  if (!n) return hl::err(std::move(n.error()));
  if (!out) return ok();  // a skipped string is not checked beyond its escapes' form
  if (*n >= 0xDC00 && *n <= 0xDFFF) return hl::err(error(Code::LoneLeadingSurrogate));
  // A code unit outside the surrogate range is a whole character by itself.
  if (*n < 0xD800 || *n > 0xDBFF) {
    append_utf8(*out, *n);
    return ok();
  }
  for (char want : {'\\', 'u'}) {
    if (pos_ >= s_.size()) return hl::err(error(Code::EofString));
    if (s_[pos_++] != want) return hl::err(error(Code::UnexpectedEndOfHexEscape));
  }
  auto n2 = hex_escape();
  if (!n2) return hl::err(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return hl::err(error(Code::LoneLeadingSurrogate));
  append_utf8(*out, 0x10000 + ((static_cast<char32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00)));
  return ok();
}

// The opening quote has been consumed, and the closing one is consumed here. Text is appended to
// out without clearing it, so a reused buffer must be emptied first.
Status TextDe::scan_str(std::string* out) {
  for (;;) {
    size_t run = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (out) {
      // Escapes always give valid UTF-8, so only the raw runs are checked, each on its own: a
      // sequence cut by an escape or the closing quote is invalid. The error names its first byte.
      const std::string_view raw(s_.data() + run, pos_ - run);
      // The offset found is relative to the run, so run is added to it; the extra 1 makes error_at
      // count the bad byte itself.
      if (size_t bad = first_invalid_utf8(raw); bad != std::string_view::npos)
        return hl::err(error_at(run + bad + 1, Code::InvalidUnicodeCodePoint));
      out->append(raw);
    }
    if (pos_ >= s_.size()) return hl::err(error(Code::EofString));
    char c = s_[pos_++];
    if (c == '"') return ok();
    // A run ends just at a quote, a backslash or a control byte, so what remains here is a control
    // byte.
    if (c != '\\') return hl::err(error(Code::ControlCharacter));
    HL_DE_TRY(scan_escape(out));
  }
}

Status TextDe::ignore_number() {
  // Skipped members check only the number's form, not its range.
  char c = pos_ < s_.size() ? s_[pos_] : '\0';
  // The byte is consumed before it is judged. At the end of the text c stays '\0', which is no
  // digit and so ends in the error below.
  if (pos_ < s_.size()) ++pos_;
  if (c == '0') {
    if (is_digit(peek())) return hl::err(peek_error(Code::InvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return hl::err(error(Code::InvalidNumber));
  }
  if (peek() == '.') {
    eat();
    bool any = false;
    while (is_digit(peek())) {
      eat();
      any = true;
    }
    if (!any) return hl::err(peek_error(Code::InvalidNumber));
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    char d = pos_ < s_.size() ? s_[pos_] : '\0';
    if (pos_ < s_.size()) ++pos_;
    if (!is_digit(d)) return hl::err(error(Code::InvalidNumber));
    while (is_digit(peek())) eat();
  }
  return ok();
}

// ---- TextDe: containers

Result<bool, JsonError> TextDe::has_next_key(bool& first) {
  // True leaves the position on the key's opening quote. False leaves the closing brace unread,
  // for end_map to take.
  int c = peek_ws();
  if (c < 0) return hl::err(peek_error(Code::EofObject));
  if (c == '}') return false;
  // The first member has no comma before it; first belongs to the caller and is cleared once used.
  if (first) {
    first = false;
    if (c == '"') return true;
    return hl::err(peek_error(Code::KeyMustBeAString));
  }
  if (c != ',') return hl::err(peek_error(Code::ExpectedObjectCommaOrEnd));
  eat();
  c = peek_ws();
  if (c == '"') return true;
  // A comma promises another member, so {"a":1,} is refused here.
  if (c == '}') return hl::err(peek_error(Code::TrailingComma));
  if (c < 0) return hl::err(peek_error(Code::EofValue));
  return hl::err(peek_error(Code::KeyMustBeAString));
}

// Works as has_next_key does, but true says just that something other than a bracket follows.
// Whether it is a value is left to the read that comes next.
Result<bool, JsonError> TextDe::has_next_element(bool& first) {
  int c = peek_ws();
  if (c < 0) return hl::err(peek_error(Code::EofList));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return hl::err(peek_error(Code::ExpectedListCommaOrEnd));
  eat();
  c = peek_ws();
  if (c == ']') return hl::err(peek_error(Code::TrailingComma));
  if (c < 0) return hl::err(peek_error(Code::EofValue));
  return true;
}

Status TextDe::colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return ok();
  }
  return hl::err(peek_error(c < 0 ? Code::EofObject : Code::ExpectedColon));
}

Status TextDe::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return ok();
  }
  // A comma here means that the reader stopped before the members did.
  if (c == ',') return hl::err(peek_error(Code::TrailingComma));
  return hl::err(peek_error(c < 0 ? Code::EofObject : Code::TrailingCharacters));
}

Status TextDe::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return ok();
  }
  if (c == ',') {
    // The comma is consumed to see what it leads to: a closing bracket makes it a trailing comma,
    // anything else means elements that were not read.
    eat();
    return hl::err(peek_error(peek_ws() == ']' ? Code::TrailingComma : Code::TrailingCharacters));
  }
  return hl::err(peek_error(c < 0 ? Code::EofList : Code::TrailingCharacters));
}

Status TextDe::end() {
  if (peek_ws() >= 0) return hl::err(peek_error(Code::TrailingCharacters));
  return ok();
}

// Called when the next value has the wrong type. A scalar is read in full so the message can quote
// it, which means that a fault inside it, such as "nul", is reported instead of the type.
JsonError TextDe::peek_invalid_type(std::string_view expected) {
  std::string unexpected;
  int c = peek();
  Status s;
  switch (c) {
    case 'n':
      eat();
      s = parse_ident("ull");
      unexpected = "null";
      break;
    case 't':
      eat();
      s = parse_ident("rue");
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      s = parse_ident("alse");
      unexpected = "boolean `false`";
      break;
    case '"':
      eat();
      // scan_str appends, so text left from an earlier error must go first.
      scratch_.clear();
      s = scan_str(&scratch_);
      if (s) unexpected = unexpected_str(scratch_);
      break;
    case '[':
    case '{': {
      // A container is named without being read, at its opening bracket.
      JsonError e = invalid_type(c == '[' ? "sequence" : "map", expected);
      JsonError at = peek_error(Code::EofValue);
      e.line = at.line;
      e.column = at.column;
      return e;
    }
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') eat();
        auto n = parse_number(c != '-');
        if (!n) return std::move(n.error());
        unexpected = unexpected_number(*n);
        break;
      }
      return peek_error(Code::ExpectedSomeValue);
  }
  if (!s) return std::move(s.error());
  JsonError e = invalid_type(unexpected, expected);
  // The position is taken after the scalar has been read, so it points at the scalar's end.
  fix(e);
  return e;
}

// ---- TextDe: values

Status TextDe::parse_any(Json& out) {
  int c = peek_ws();
  if (c < 0) return hl::err(peek_error(Code::EofValue));
  switch (c) {
    case 'n':
      eat();
      // out is set before the rest of the word is checked, so its content counts only if the
      // status is ok.
      out = nullptr;
      return parse_ident("ull");
    case 't':
      eat();
      out = true;
      return parse_ident("rue");
    case 'f':
      eat();
      out = false;
      return parse_ident("alse");
    case '"': {
      eat();
      std::string s;
      HL_DE_TRY(scan_str(&s));
      out = std::move(s);
      return ok();
    }
    case '[':
    case '{': {
      // Taken before the bracket is consumed, so a depth error points at the bracket. This count
      // is what bounds the recursion through visit_array and visit_object.
      HL_DE_TRY(enter());
      eat();
      Status inner = c == '[' ? visit_array(out) : visit_object(out);
      leave();
      // The closing bracket is tried even after a fault inside, which moves past it if it comes
      // next. The fault from inside is still the one returned.
      Status close = c == '[' ? end_seq() : end_map();
      return !inner ? inner : close;
    }
    default:
      if (c == '-' || is_digit(c)) {
        if (c == '-') eat();
        auto n = parse_number(c != '-');
        if (!n) return hl::err(std::move(n.error()));
        set_number(out, *n);
        return ok();
      }
      return hl::err(peek_error(Code::ExpectedSomeValue));
  }
}

Status TextDe::visit_object(Json& out) {
  out = Json::object();
  // Members that come in ascending order (as written by this system) are kept as they are;
  // any other order is sorted once at the end, a repeated name keeping its last value.
  Json::object_t::Container members;
  bool ascending = true;
  // The local vector hides the member function of the same name, so this-> is needed.
  Status s = this->members([&](std::string key) -> Status {
    Json v;
    HL_DE_TRY(parse_any(v));
    // The comparison is strict, so a repeated name also clears the flag and goes the sorting way,
    // where its last value wins.
    if (ascending && !members.empty() && !(members.back().first < key)) ascending = false;
    members.emplace_back(std::move(key), std::move(v));
    return ok();
  });
  auto& obj = out.get_ref<Json::object_t&>();
  // Assigning to the underlying container skips the sort, which holds only while the names
  // strictly ascend. Members read before a fault are stored as well, and s still reports the
  // fault.
  if (ascending)
    static_cast<Json::object_t::Container&>(obj) = std::move(members);
  else
    obj.assign_members(std::move(members));
  return s;
}

Status TextDe::visit_array(Json& out) {
  out = Json::array();
  auto& arr = out.get_ref<Json::array_t&>();
  bool first = true;
  for (;;) {
    auto more = has_next_element(first);
    if (!more) return hl::err(std::move(more.error()));
    // The closing bracket is left unread; the caller takes it with end_seq.
    if (!*more) return ok();
    Json v;
    HL_DE_TRY(parse_any(v));
    arr.push_back(std::move(v));
  }
}

Status TextDe::read_value(Json& out) { return parse_any(out); }

Status TextDe::read_object(Json& out) {
  int c = peek_ws();
  if (c < 0) return hl::err(peek_error(Code::EofValue));
  // The one difference from the bracket case of parse_any: another kind of value is a type error
  // that names a map as expected.
  if (c != '{') return hl::err(peek_invalid_type("a map"));
  HL_DE_TRY(enter());
  eat();
  Status inner = visit_object(out);
  leave();
  Status close = end_map();
  return !inner ? inner : close;
}

Status TextDe::skip() {
  // Every level opened here counts toward the depth limit; the count is restored whatever
  // the outcome, since a recovering list goes on reading after a fault.
  const size_t depth_left = depth_left_;
  Status s = skip_value();
  depth_left_ = depth_left;
  return s;
}

Status TextDe::skip_value() {
  // An explicit stack instead of recursion.
  std::string stack;
  // enclosing is the innermost open container and stack holds those around it; 0 means none. In
  // [{"a":1}] the brace pushes '[' and becomes enclosing itself; after the 1, the closing brace
  // brings '[' back from the stack.
  char enclosing = 0;
  for (;;) {
    int c = peek_ws();
    if (c < 0) return hl::err(peek_error(Code::EofValue));
    // Stays 0 for a scalar and takes the bracket if this value opens a container.
    char frame = 0;
    switch (c) {
      case 'n': eat(); HL_DE_TRY(parse_ident("ull")); break;
      case 't': eat(); HL_DE_TRY(parse_ident("rue")); break;
      case 'f': eat(); HL_DE_TRY(parse_ident("alse")); break;
      case '"': eat(); HL_DE_TRY(scan_str(nullptr)); break;
      case '[':
      case '{':
        HL_DE_TRY(enter());
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-') {
          eat();
          HL_DE_TRY(ignore_number());
          break;
        }
        if (is_digit(c)) {
          HL_DE_TRY(ignore_number());
          break;
        }
        return hl::err(peek_error(Code::ExpectedSomeValue));
    }
    // A comma is a separator only after a value. Just after an opening bracket it is left unread,
    // so "[,1]" fails at the comma as a missing value.
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      // A scalar outside any container is the whole value.
      return ok();
    }
    // Closes as many containers as end here, so "]}" takes two turns, and leaves at a comma or at
    // the first item of a container just opened.
    for (;;) {
      int p = peek_ws();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      bool closes = (p == ']' && frame == '[') || (p == '}' && frame == '{');
      if (!closes) {
        if (p < 0) return hl::err(peek_error(frame == '[' ? Code::EofList : Code::EofObject));
        if (accept_comma)
          return hl::err(peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd));
        break;
      }
      eat();
      leave();
      // Nothing is left around the container just closed, so it was the value to skip.
      if (stack.empty()) return ok();
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // In an object the name and colon come before each value, whether the brace or a comma led
    // here.
    if (frame == '{') {
      int p = peek_ws();
      if (p != '"') return hl::err(peek_error(p < 0 ? Code::EofObject : Code::KeyMustBeAString));
      eat();
      HL_DE_TRY(scan_str(nullptr));
      p = peek_ws();
      if (p != ':') return hl::err(peek_error(p < 0 ? Code::EofObject : Code::ExpectedColon));
      eat();
    }
    enclosing = frame;
  }
}

Status TextDe::read_i64(int64_t& out) {
  int c = peek_ws();
  if (c < 0) return hl::err(peek_error(Code::EofValue));
  if (c != '-' && !is_digit(c)) return hl::err(peek_invalid_type("i64"));
  if (c == '-') eat();
  auto n = parse_number(c != '-');
  if (!n) return hl::err(std::move(n.error()));
  // number_to_i64 knows no position, so its error passes through fixed; the errors of parse_number
  // have theirs already.
  return fixed(number_to_i64(*n, out));
}

Status TextDe::read_opt_i64(std::optional<int64_t>& out) {
  return read_option([&]() -> Status {
    int64_t v = 0;
    HL_DE_TRY(read_i64(v));
    // out is assigned after the read has succeeded, so a fault leaves it as it was.
    out = v;
    return ok();
  });
}

Status TextDe::read_f64(double& out) {
  int c = peek_ws();
  if (c < 0) return hl::err(peek_error(Code::EofValue));
  if (c != '-' && !is_digit(c)) return hl::err(peek_invalid_type("f64"));
  if (c == '-') eat();
  auto n = parse_number(c != '-');
  if (!n) return hl::err(std::move(n.error()));
  // Integers are accepted too, so 5 reads as 5.0.
  out = number_to_f64(*n);
  return ok();
}

Status TextDe::read_bool(bool& out) {
  int c = peek_ws();
  if (c < 0) return hl::err(peek_error(Code::EofValue));
  if (c == 't' || c == 'f') {
    eat();
    // Set from the first letter, before the rest of the word is checked, so it counts only if the
    // status is ok.
    out = c == 't';
    return parse_ident(c == 't' ? "rue" : "alse");
  }
  return hl::err(peek_invalid_type("a boolean"));
}

// ---- ValueDe

Status ValueDe::read_i64(int64_t& out) {
  if (!cur_->is_number()) return hl::err(invalid_type(unexpected_of(*cur_), "i64"));
  return number_to_i64(number_of(*cur_), out);
}

Status ValueDe::read_opt_i64(std::optional<int64_t>& out) {
  // A null leaves out untouched, so the caller must pass it in empty for null to read as no value.
  if (cur_->is_null()) return ok();
  int64_t v = 0;
  HL_DE_TRY(read_i64(v));
  out = v;
  return ok();
}

Status ValueDe::read_f64(double& out) {
  if (!cur_->is_number()) return hl::err(invalid_type(unexpected_of(*cur_), "f64"));
  out = number_to_f64(number_of(*cur_));
  return ok();
}

Status ValueDe::read_bool(bool& out) {
  if (!cur_->is_boolean()) return hl::err(invalid_type(unexpected_of(*cur_), "a boolean"));
  out = cur_->get<bool>();
  return ok();
}

Status ValueDe::read_object(Json& out) {
  if (!cur_->is_object()) return hl::err(invalid_type(unexpected_of(*cur_), "a map"));
  // A move empties the source value, so with movable_ set the current value can be read just once.
  if (movable_)
    out = std::move(*cur_);
  else
    out = *cur_;
  return ok();
}

Status ValueDe::read_value(Json& out) {
  if (movable_)
    out = std::move(*cur_);
  else
    out = *cur_;
  return ok();
}

}  // namespace hl::models::de

namespace hl::models {
namespace {

// Reads the usual form of stored event data, a compact flat object of strings, integers,
// booleans and nulls whose names ascend, without the general reader's bookkeeping; database
// rows are read this way by the hundred thousand. Anything else (blanks, escapes, nesting,
// fractions and exponents, "-0", long numbers, repeated or unsorted names, any fault) answers
// false and the caller reads the text with TextDe from the start, so whatever this accepts
// reads to the value TextDe gives, and every error is TextDe's.
bool read_flat_object(std::string_view s, Json& out) {
  const size_t n = s.size();
  // The length test also makes the read of s[1] below valid.
  if (n < 2 || s[0] != '{') return false;
  // After a quote: the raw text up to the closing quote, which must be valid UTF-8 and hold
  // no escape or control character. Eight bytes at a time while none is a quote, a
  // backslash, a control character or a non-ASCII byte.
  auto string_at = [&](size_t& i, std::string_view& text) {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    // Non-zero if some byte of w is zero. The XOR with a repeated character below turns that
    // character's bytes into zeros, so one test covers eight bytes.
    auto has_zero = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
    const size_t begin = i;
    while (i + 8 <= n) {
      uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      // The third term finds control bytes: 0x0A - 0x20 borrows and sets the top bit, while ~w
      // shows that it was clear before. The word is just tested for non-zero, so byte order does
      // not matter.
      uint64_t stop = has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) |
                      (w & kHigh);
      if (stop) break;
      i += 8;
    }
    bool ascii = true;
    // Finds the exact stop within the last word and handles the final bytes that do not fill one.
    // A non-ASCII byte stops the word loop, so it is seen here.
    for (;; ++i) {
      if (i >= n) return false;
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
    }
    text = s.substr(begin, i - begin);
    // Leaves i just past the closing quote; text is a view into s, not a copy.
    ++i;
    return ascii || first_invalid_utf8(text) == std::string_view::npos;
  };
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  // Room for every member at once: each one has a '":' after its name (a string value
  // may hold more, which only leaves room unused).
  size_t expected = 0;
  for (size_t at = s.find("\":"); at != std::string_view::npos; at = s.find("\":", at + 2)) ++expected;
  members.reserve(expected);
  size_t i = 1;
  if (s[i] == '}') {
    if (i + 1 != n) return false;
    out = std::move(object);
    return true;
  }
  for (;;) {
    std::string_view key;
    if (s[i] != '"') return false;
    ++i;
    // The test of i + 1 makes the read of the value's first byte below valid.
    if (!string_at(i, key) || i + 1 >= n || s[i] != ':') return false;
    // Names must strictly ascend, which refuses repeated ones too and makes the end of the object
    // the right hint for each insertion.
    if (!members.empty() && !(std::prev(members.end())->first < key)) return false;
    const char c = s[++i];
    if (c == '"') {
      std::string_view text;
      ++i;
      if (!string_at(i, text)) return false;
      members.emplace_hint(members.end(), key, text);
    } else if (c == 't' && s.substr(i, 4) == "true") {
      members.emplace_hint(members.end(), key, true);
      i += 4;
    } else if (c == 'f' && s.substr(i, 5) == "false") {
      members.emplace_hint(members.end(), key, false);
      i += 5;
    } else if (c == 'n' && s.substr(i, 4) == "null") {
      members.emplace_hint(members.end(), key, nullptr);
      i += 4;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // Integers of up to 18 digits fit either kind; "0" alone, no leading zeros.
      const bool negative = c == '-';
      if (negative) ++i;
      const size_t digits = i;
      // A longer run of digits may wrap v, but count is then over 18 and the value is not used.
      uint64_t v = 0;
      while (i < n && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
      const size_t count = i - digits;
      // "-0" is refused because TextDe reads it as the float -0.0.
      if (count == 0 || count > 18 || (s[digits] == '0' && (count > 1 || negative))) return false;
      // Stores the same kinds as set_number: negative numbers signed, the others unsigned.
      if (negative)
        members.emplace_hint(members.end(), key, -static_cast<Json::number_integer_t>(v));
      else
        members.emplace_hint(members.end(), key, static_cast<Json::number_unsigned_t>(v));
    } else {
      return false;
    }
    if (i >= n) return false;
    if (s[i] == ',') {
      if (++i >= n) return false;
      continue;
    }
    // The brace must be the last byte, so even a blank after it sends the text to TextDe.
    if (s[i] != '}' || i + 1 != n) return false;
    out = std::move(object);
    return true;
  }
}

}  // namespace

Result<Json, JsonError> parse_json(std::string_view text) {
  // A refusal here is no error: v is set only on success, and TextDe then decides from the first
  // byte.
  if (Json v; read_flat_object(text, v)) return v;
  de::TextDe d(text);
  Json v;
  HL_DE_TRY(d.read_value(v));
  // Without this check, text after the value, as in "1 2", would pass unnoticed.
  HL_DE_TRY(d.end());
  return v;
}

Result<int64_t, JsonError> parse_json_i64(std::string_view text) {
  de::TextDe d(text);
  int64_t v = 0;
  // A fraction is a wrong type even if it is whole, so "5.0" fails where "5" reads as 5.
  HL_DE_TRY(d.read_i64(v));
  HL_DE_TRY(d.end());
  return v;
}

Result<Json, JsonError> parse_json_object(std::string_view text) {
  // The short way fits here as well, since it accepts nothing but objects.
  if (Json v; read_flat_object(text, v)) return v;
  de::TextDe d(text);
  Json v;
  HL_DE_TRY(d.fixed(d.read_object(v)));
  HL_DE_TRY(d.end());
  return v;
}

}  // namespace hl::models
