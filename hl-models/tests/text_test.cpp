/*
 * Checks the UTF-8 helpers and floor division against fixed tables. One table drives the validator
 * and both lossy decoders, so each input fixes all three answers together. Division is checked
 * separately at 64 and 128 bits, with positive divisors.
 */
#include "hl/models/text.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "hl/models/floor_div.h"

namespace hl::models {
namespace {

constexpr std::string_view kR = "\xEF\xBF\xBD";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct LossyCase {
  std::string input;
  bool valid;
  std::string per_byte;
  std::string per_sequence;
};

TEST(Utf8Test, ValidityAndBothLossyForms) {
  // Adjacent literals such as "a\xFF" "b" are split because a hex escape would otherwise take in
  // the following b as another digit.
  const LossyCase cases[] = {
      {"", true, "", ""},
      {"ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "ok \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + std::string(kR) + "b", "a" + std::string(kR) + "b"},
      // Cut off by the end: each byte, or the whole start as one.
      {"\xE2\x82", false, repeat(kR, 2), std::string(kR)},
      {"\xF0\x9F\x98" "x", false, repeat(kR, 3) + "x", std::string(kR) + "x"},
      // Overlong forms, surrogates and code points above U+10FFFF never start a sequence.
      {"\xC0\x80", false, repeat(kR, 2), repeat(kR, 2)},
      {"\xE0\x80\x80", false, repeat(kR, 3), repeat(kR, 3)},
      {"\xED\xA0\x80", false, repeat(kR, 3), repeat(kR, 3)},
      {"\xF4\x90\x80\x80", false, repeat(kR, 4), repeat(kR, 4)},
      {"\xF5\x80", false, repeat(kR, 2), repeat(kR, 2)},
      {"\xED\x9F\xBF\xF4\x8F\xBF\xBF", true, "\xED\x9F\xBF\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(valid_utf8(c.input), c.valid);
    EXPECT_EQ(utf8_lossy_per_byte(c.input), c.per_byte);
    // The two forms differ only for truncated sequences: F0 9F 98 before x gives three
    // replacements per byte but one here, while C0 80 gives two in both.
    EXPECT_EQ(utf8_lossy_per_sequence(c.input), c.per_sequence);
  }
}

TEST(FloorDivideTest, RoundsTowardNegativeInfinity) {
  struct Case {
    int64_t n, q, r;
  };
  // With divisor 3, -7 gives quotient -3 and remainder 2, since -3 * 3 + 2 = -7; truncation would
  // give -2 and -1.
  for (const Case& c : {Case{7, 2, 1}, Case{-7, -3, 2}, Case{-6, -2, 0}, Case{0, 0, 0},
                        Case{INT64_MIN, INT64_MIN / 3 - 1, 1}}) {
    const auto d = floor_divide<int64_t>(c.n, 3);
    EXPECT_EQ(d.quotient, c.q) << c.n;
    EXPECT_EQ(d.remainder, c.r) << c.n;
  }
  // The cast comes before the subtraction because the result, -18446744073709551615, overflows
  // int64_t.
  const auto wide = floor_divide<__int128>(static_cast<__int128>(INT64_MIN) - INT64_MAX, 1'000'000'000);
  EXPECT_EQ(static_cast<int64_t>(wide.quotient), -18'446'744'074);
  EXPECT_EQ(static_cast<int64_t>(wide.remainder), 290'448'385);
}

}  // namespace
}  // namespace hl::models
