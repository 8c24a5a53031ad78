// Shortest round-trip decimal digits of a double, the base of every float text form.
#pragma once

#include <charconv>
#include <cstdlib>

namespace hl::models {

// value == digits * 10^exponent, with the fewest digits that read back to the same double.
struct FloatDigits {
  char digits[20];
  int length = 0;
  int exponent = 0;
};

// `value` must be finite and positive.
inline FloatDigits shortest_digits(double value) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  FloatDigits d;
  const char* p = buf;
  int frac_digits = 0;
  bool in_frac = false;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p == '.') {
      in_frac = true;
      continue;
    }
    d.digits[d.length++] = *p;
    if (in_frac) ++frac_digits;
  }
  int e = 0;
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
  // Trailing zeros carry no information ("1e+20" has none, but be safe).
  while (d.length > 1 && d.digits[d.length - 1] == '0') {
    --d.length;
    --frac_digits;
  }
  d.exponent = e - frac_digits;
  return d;
}

}  // namespace hl::models
