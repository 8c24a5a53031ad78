// Diagnostic text forms embedded in error messages and debug output.
#include "hl/models/debug_text.h"

#include <fmt/format.h>

#include <cmath>

#include "float_digits.h"
#include "utf8.h"

namespace hl::models {
namespace {

// Characters shown as \u{..}: controls, format characters and combining marks (a mark
// would otherwise attach to the quote or escape before it).
bool shown_escaped(char32_t c) {
  // Tab, newline, carriage return and zero have shorter escapes, which append_debug_quoted picks
  // before it asks here.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0xad || c == 0x34f || c == 0x61c || c == 0x180e || c == 0xfeff) return true;
  if (c >= 0x300 && c <= 0x36f) return true;
  if (c >= 0x483 && c <= 0x489) return true;
  if (c >= 0x200b && c <= 0x200f) return true;
  if (c >= 0x2028 && c <= 0x202e) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c >= 0x20d0 && c <= 0x20ff) return true;
  if (c >= 0xfe00 && c <= 0xfe0f) return true;
  if (c >= 0xfe20 && c <= 0xfe2f) return true;
  if (c >= 0xfff0 && c <= 0xfffb) return true;
  if (c >= 0xe0000 && c <= 0xe0fff) return true;
  return false;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    // decode_utf8 moves i past the character, so start to i are its original bytes, copied as they
    // stand in the last branch.
    char32_t c = decode_utf8(text, i);
    switch (c) {
      // continue here goes on with the while loop, past the checks after the switch.
      case 0: out.append("\\0"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case '\\': out.append("\\\\"); continue;
      case '"': out.append("\\\""); continue;
      default: break;
    }
    if (c == kBadUtf8) {
      // Bytes that do not decode appear as U+FFFD, so bad input still gives valid UTF-8.
      out.append("\xEF\xBF\xBD");
    } else if (shown_escaped(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

// Writes plain decimals without an exponent, so very large or small values give long runs of
// zeros. Whole numbers get no decimal point: 2.0 prints as 2.
std::string display_f64(double value) {
  if (std::isnan(value)) return "NaN";
  std::string out;
  // signbit also sees the sign of negative zero, which prints as -0. NaN has returned already, so
  // its sign never shows.
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) return out + "inf";
  if (value == 0) return out + "0";
  // Gets a finite, positive value only, as NaN, infinity, zero and the sign are dealt with above.
  FloatDigits d = shortest_digits(std::fabs(value));
  const std::string_view digits(d.digits, d.length);
  // Place of the decimal point, counted from the first digit. Digits 15 with exponent 2 give 1500;
  // with exponent -1, kk is 1 and gives 1.5; with exponent -4, kk is -2 and gives 0.0015.
  const int kk = d.length + d.exponent;
  if (d.exponent >= 0) {
    out.append(digits);
    out.append(static_cast<size_t>(d.exponent), '0');
  } else if (kk > 0) {
    out.append(digits.substr(0, kk));
    out.push_back('.');
    out.append(digits.substr(kk));
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits);
  }
  return out;
}

// Calls itself for array elements and append_json_members_debug for objects, which calls back
// here, so stack use grows with nesting. {"a":[1,null]} gives Object {"a": Array [Number(1),
// Null]}.
void append_json_debug(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "Bool(true)" : "Bool(false)");
      return;
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      out.append("Number(");
      append_json_text(out, value);
      out.push_back(')');
      return;
    case Json::value_t::string:
      out.append("String(");
      append_debug_quoted(out, value.get_ref<const Json::string_t&>());
      out.push_back(')');
      return;
    case Json::value_t::array: {
      out.append("Array [");
      bool first = true;
      for (const auto& v : value.get_ref<const Json::array_t&>()) {
        if (!first) out.append(", ");
        first = false;
        append_json_debug(out, v);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object:
      out.append("Object ");
      append_json_members_debug(out, value);
      return;
    default:
      // Takes null and any value type not listed above.
      out.append("Null");
  }
}

// Writes the members without the word Object, so that callers can add their own label. A value
// that is not an object gives {}.
void append_json_members_debug(std::string& out, const Json& object) {
  out.push_back('{');
  if (object.is_object()) {
    bool first = true;
    for (const auto& [k, v] : object.get_ref<const Json::object_t&>()) {
      if (!first) out.append(", ");
      first = false;
      append_debug_quoted(out, k);
      out.append(": ");
      append_json_debug(out, v);
    }
  }
  out.push_back('}');
}

// max_bytes limits only the text kept; the ellipsis and the full byte count come on top. For
// "abcé", which is 5 bytes, a limit of 4 falls inside the last character, so the result is "abc…
// (5 bytes)".
std::string clipped_text(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  // Back up over continuation bytes so that a character is not split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace hl::models
