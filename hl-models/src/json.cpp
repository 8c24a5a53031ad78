// Kind-exact JSON equality and the compact JSON text writer.
#include "hl/models/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "float_digits.h"

namespace hl::models {
namespace {

// Compares Json values kind by kind, writes them as text without blanks, and parses text with a
// check for repeated member names. json_equal and append_json_text walk the tree by recursion, so
// their stack use follows the nesting of the value. The append functions add to the end of a
// string the caller owns, which lets larger texts be built around them. parse_json_unique_members
// goes over its text twice: parse_json makes the value, then MemberNameScan looks for the repeated
// names that the value no longer shows.
enum class NumKind { Unsigned, Negative, Float };

// A signed integer of zero or more counts as Unsigned, so 5 stored signed equals 5 stored
// unsigned, while 5 and 5.0 differ in kind. The unsigned test comes first because
// is_number_integer is true for both integer storages.
NumKind num_kind(const Json& v) {
  if (v.is_number_unsigned()) return NumKind::Unsigned;
  if (v.is_number_integer()) return v.get_ref<const Json::number_integer_t&>() < 0 ? NumKind::Negative : NumKind::Unsigned;
  return NumKind::Float;
}

bool numbers_equal(const Json& a, const Json& b) {
  NumKind ka = num_kind(a);
  if (ka != num_kind(b)) return false;
  switch (ka) {
    case NumKind::Unsigned:
      // Either side may be stored signed here, so the converting get is used; get_ref demands the
      // exact stored type.
      return a.get<uint64_t>() == b.get<uint64_t>();
    case NumKind::Negative:
      return a.get_ref<const Json::number_integer_t&>() == b.get_ref<const Json::number_integer_t&>();
    case NumKind::Float:
      // Plain double comparison: 0.0 equals -0.0, and a NaN equals nothing.
      return a.get_ref<const Json::number_float_t&>() == b.get_ref<const Json::number_float_t&>();
  }
  return false;
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // Numbers are settled before the type test, because equal integers may have different stored
  // types.
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return a.get_ref<const Json::boolean_t&>() == b.get_ref<const Json::boolean_t&>();
    case Json::value_t::string:
      return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Both objects are walked in step, so names must match position by position; the size test
      // above keeps j within y.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !json_equal(i->second, j->second)) return false;
      return true;
    }
    case Json::value_t::binary:
      return a.get_binary() == b.get_binary();
    default:
      return false;
  }
}

// Copies stretches of plain bytes in one go and breaks them only at a byte that needs an escape.
// Bytes of 0x80 and above pass unchanged, with no UTF-8 check.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    // The next run starts after the escaped byte, which the switch writes in its own form.
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_json_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // signbit also catches negative zero, which a test for less than zero would miss, so it is
  // written as -0.0.
  if (std::signbit(value)) out.push_back('-');
  // Zero must be dealt with here, as shortest_digits needs a positive value.
  if (value == 0) {
    out.append("0.0");
    return;
  }
  FloatDigits d = shortest_digits(std::fabs(value));
  const std::string_view digits(d.digits, d.length);
  const int n = d.length;
  const int kk = n + d.exponent;  // 10^(kk-1) <= |value| < 10^kk
  // Whole numbers of up to 16 digits: 1e15 has digits "1" and exponent 15, so kk is 16 and 15
  // zeros follow. With 1e16, kk is 17 and the exponent form is used.
  if (d.exponent >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<size_t>(d.exponent), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits.substr(0, kk));
    out.push_back('.');
    out.append(digits.substr(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00001 has digits "1" and exponent -5, so kk is -4 and four zeros follow
    // the point. 1e-6 has kk -5 and falls to the exponent form.
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    // One digit stands before the point, so the exponent is kk - 1: 1.5e-7 has digits "15",
    // exponent -8 and kk -6, which gives -7.
    append_int(out, kk - 1);
  }
}

void append_json_text(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out.append(value.get_ref<const Json::boolean_t&>() ? "true" : "false");
      break;
    case Json::value_t::number_unsigned:
      append_uint(out, value.get_ref<const Json::number_unsigned_t&>());
      break;
    case Json::value_t::number_integer:
      append_int(out, value.get_ref<const Json::number_integer_t&>());
      break;
    case Json::value_t::number_float:
      append_json_f64(out, value.get_ref<const Json::number_float_t&>());
      break;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const Json::string_t&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_text(out, v);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_json_text(out, v);
      }
      out.push_back('}');
      break;
    }
    default:  // null, and kinds JSON text has no form for
      out.append("null");
  }
}

std::string to_json_text(const Json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Only looks at member names; the values were read by parse_json already.
struct MemberNameScan : nlohmann::json_sax<Json> {
  // One set of names for each object now open, the innermost last. The same name in a nested or
  // sibling object is therefore no duplicate.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    if (!open.back().insert(name).second) {
      duplicate = name;
      // Returning false stops the parse, so the first repeated name is the one reported.
      return false;
    }
    return true;
  }
  bool end_object() override {
    open.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Ends the scan without naming a duplicate, which leaves the result of parse_json standing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

Result<Json, JsonError> parse_json_unique_members(std::string_view text) {
  // This runs first so that faults in the text are reported with parse_json's own errors and
  // positions.
  auto value = parse_json(text);
  if (!value) return value;
  MemberNameScan scan;
  // The last argument turns off the check for text after the value; parse_json has made that check
  // already.
  Json::sax_parse(text.begin(), text.end(), &scan, Json::input_format_t::json, false);
  if (scan.duplicate) {
    JsonError e;
    e.message = fmt::format("duplicate field `{}`", *scan.duplicate);
    return err(std::move(e));
  }
  return value;
}

}  // namespace hl::models
