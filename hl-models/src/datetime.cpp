// Date-time arithmetic, RFC 3339 writing and the strict and relaxed readings.
#include "hl/models/datetime.h"

#include <chrono>
#include <limits>

#include "utf8.h"

namespace hl::models {
namespace {

// Does calendar arithmetic and turns date-times into RFC 3339 text and back. An instant is whole
// seconds since 1970 plus nanoseconds; a nanosecond count of 10^9 or more marks a leap second, and
// the arithmetic, the writer and the parsers share that form. Both parsers fill a Fields through
// small steps that eat the front of a string_view and return nullptr or an error text. They then
// pass it to assemble, which checks ranges and converts to UTC. Writing goes the other way,
// through civil_from_days.
constexpr int64_t kNanosPerSec = 1'000'000'000;
constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;

// Days since 1970-01-01 of a proleptic Gregorian date (any int64 year that does not overflow).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count with the year before, which puts the leap day at the very end of a
  // counted year.
  y -= m <= 2;
  // Division rounds toward zero, so the shift by 399 makes it round down for negative years: year
  // -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months are counted from March as 0, and (153 * month + 2) / 5 gives the days before one: 31
  // for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves day 0 to 1970-01-01. That date has era 4, yoe 369
  // and doy 306, so doe is 135080 and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// Inverse of days_from_civil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day
// 1, month 1 and, as January belongs to the next calendar year, 1970.
constexpr Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on day 146096 alone, the
  // leap day that ends an era: it keeps the result at 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr int64_t kMinSecs = days_from_civil(kMinYear, 1, 1) * 86400;
// The last second of the last day, hence the added 86399. assemble and checked_add refuse results
// outside these two bounds.
constexpr int64_t kMaxSecs = days_from_civil(kMaxYear, 12, 31) * 86400 + 86399;

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table; assemble runs range_checks first for that reason.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Collects digits from the lowest up, then emits them in reverse. width is a minimum: 5 at width 2
// gives 05, while 12345 at width 4 keeps its five digits. The do-while makes zero yield one digit,
// and a uint64_t has at most 20, so buf is large enough.
void append_digits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n) out.push_back(buf[--n]);
}

// zone is only appended and does not shift the time, so it must be a spelling of UTC.
void append_datetime_with(std::string& out, DateTime t, std::string_view zone) {
  int64_t secs = t.unix_secs();
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // Division rounds toward zero, so times before 1970 need this step: -1 s gives day 0 and sod -1,
  // corrected to day -1 and 86399, which prints as 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  Civil c = civil_from_days(days);
  if (c.year >= 0 && c.year <= 9999) {
    append_digits(out, static_cast<uint64_t>(c.year), 4);
  } else {
    // The sign lets parse_datetime_relaxed take a year of more than four digits;
    // parse_datetime_strict takes exactly four and no sign.
    out.push_back(c.year < 0 ? '-' : '+');
    append_digits(out, static_cast<uint64_t>(c.year < 0 ? -c.year : c.year), 4);
  }
  out.push_back('-');
  append_digits(out, c.month, 2);
  out.push_back('-');
  append_digits(out, c.day, 2);
  out.push_back('T');
  uint32_t nanos = t.subsec_nanos();
  int64_t sec = sod % 60;
  if (nanos >= kNanosPerSec) {  // leap second: shown as second 60
    nanos -= kNanosPerSec;
    sec += 1;
  }
  append_digits(out, static_cast<uint64_t>(sod / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(sod / 60 % 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(sec), 2);
  if (nanos != 0) {
    out.push_back('.');
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 ns prints .500 and 1500
    // ns prints .000001500.
    if (nanos % 1'000'000 == 0)
      append_digits(out, nanos / 1'000'000, 3);
    else if (nanos % 1'000 == 0)
      append_digits(out, nanos / 1'000, 6);
    else
      append_digits(out, nanos, 9);
  }
  out.append(zone);
}

// ---- reading

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";

// Holds values as read, which stay unchecked until range_checks and assemble. offset keeps its 0
// when the zone is Z or UTC.
struct Fields {
  int64_t year = 0;
  int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int64_t offset = 0;  // seconds east of UTC
};

using Step = const char*;  // nullptr on success, else the error text

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads min..max digits.
Step number(std::string_view& s, size_t min, size_t max, int64_t& out) {
  // Length is tested before content, so a short input reports an early end even if it also holds a
  // bad character.
  if (s.size() < min) return kTooShort;
  int64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && i < max; ++i) {
    if (!ascii_digit(s[i])) {
      if (i < min) return kInvalid;
      break;
    }
    // Tested before the multiplication, since signed overflow is undefined. It matters for a
    // signed year, where the digit count has no limit.
    if (n > (std::numeric_limits<int64_t>::max() - (s[i] - '0')) / 10) return kOutOfRange;
    n = n * 10 + (s[i] - '0');
  }
  // s and out change only on success.
  s.remove_prefix(i);
  out = n;
  return nullptr;
}

Step literal(std::string_view& s, char c) {
  if (s.empty()) return kTooShort;
  if (s[0] != c) return kInvalid;
  s.remove_prefix(1);
  return nullptr;
}

void skip_space(std::string_view& s) {
  while (!s.empty()) {
    size_t i = 0;
    // Decodes whole characters, so blanks outside ASCII are skipped too.
    char32_t c = decode_utf8(s, i);
    if (!is_unicode_space(c)) return;
    s.remove_prefix(i);
  }
}

// The first nine digits of a fraction count; further digits are skipped.
Step fraction(std::string_view& s, int64_t& nanos) {
  const size_t before = s.size();
  int64_t v = 0;
  if (Step e = number(s, 1, 9, v)) return e;
  // Scales to nanoseconds by the number of digits read: .25 reads 25 from two digits, and seven
  // more factors of ten give 250000000.
  for (size_t k = before - s.size(); k < 9; ++k) v *= 10;
  while (!s.empty() && ascii_digit(s[0])) s.remove_prefix(1);
  nanos = v;
  return nullptr;
}

// Takes s by value, so the caller has to drop the two characters itself.
Step two_digits(std::string_view s, int& out) {
  if (s.size() < 2) return kTooShort;
  if (!ascii_digit(s[0]) || !ascii_digit(s[1])) return kInvalid;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  return nullptr;
}

// [+-\u2212]hh<sep>mm; `relaxed` allows any run of ':' and blanks (or nothing) as <sep>.
Step numeric_offset(std::string_view& s, bool relaxed, int64_t& out) {
  bool negative;
  if (s.empty()) return kTooShort;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  } else if (s.substr(0, 3) == "\u2212") {
    negative = true;
    // U+2212, the minus sign, takes three bytes in UTF-8.
    s.remove_prefix(3);
  } else {
    return kInvalid;
  }
  int hours = 0;
  if (Step e = two_digits(s, hours)) return e;
  s.remove_prefix(2);
  if (relaxed) {
    for (;;) {
      size_t before = s.size();
      while (!s.empty() && s[0] == ':') s.remove_prefix(1);
      skip_space(s);
      // A round that removes nothing ends the loop, so "+05 : 30" and "+0530" read alike.
      if (s.size() == before) break;
    }
  } else if (Step e = literal(s, ':')) {
    return e;
  }
  if (s.size() < 2) return kTooShort;
  // Gives minutes 60 to 99 the range error, before two_digits would accept them. Hours are not
  // limited here, since assemble bounds the offset as a whole.
  if (s[0] >= '6' && s[0] <= '9' && ascii_digit(s[1])) return kOutOfRange;
  int minutes = 0;
  if (Step e = two_digits(s, minutes)) return e;
  s.remove_prefix(2);
  int64_t secs = hours * 3600 + minutes * 60;
  out = negative ? -secs : secs;
  return nullptr;
}

Step date_time_separator(std::string_view& s) {
  if (s.empty()) return kTooShort;
  if (s[0] != 'T' && s[0] != 't' && s[0] != ' ') return kInvalid;
  s.remove_prefix(1);
  return nullptr;
}

// Checks each field alone. Day 31 passes for any month, as the month's length is left to assemble,
// and second 60 passes as a leap second.
Step range_checks(const Fields& f) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 || f.second > 60)
    return kOutOfRange;
  return nullptr;
}

Result<DateTime, std::string> assemble(const Fields& f) {
  if (Step e = range_checks(f)) return hl::err(std::string(e));
  if (f.year < kMinYear || f.year > kMaxYear) return hl::err(std::string(kOutOfRange));
  if (f.day > static_cast<int64_t>(days_in_month(f.year, static_cast<unsigned>(f.month))))
    return hl::err(std::string(kOutOfRange));
  // An offset must stay under a full day: +23:59 is 86340 s and passes, +24:00 is 86400 s and
  // fails.
  if (f.offset <= -86400 || f.offset >= 86400) return hl::err(std::string(kOutOfRange));
  int64_t second = f.second;
  int64_t nanos = f.nanos;
  if (second == 60) {  // leap second: second 59 with a nanosecond count from 10^9
    second = 59;
    nanos += kNanosPerSec;
  }
  // Subtracting the offset gives UTC: 12:00 at +02:00 is 10:00Z.
  int64_t secs = days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
                 f.hour * 3600 + f.minute * 60 + second - f.offset;
  // Needed besides the year check, because the offset can push a date at either end past the
  // bounds.
  if (secs < kMinSecs || secs > kMaxSecs) return hl::err(std::string(kOutOfRange));
  return DateTime::from_parts(secs, static_cast<uint32_t>(nanos));
}

}  // namespace

DateTime DateTime::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return from_unix_nanos(ns.count());
}

DateTime DateTime::min_value() { return DateTime(kMinSecs, 0); }
DateTime DateTime::max_value() { return DateTime(kMaxSecs, 999'999'999); }

std::optional<int64_t> DateTime::unix_nanos() const {
  // Needs 128 bits: the seconds reach about 8 * 10^12, and times 10^9 that is beyond int64. The
  // result is empty for dates more than about 292 years from 1970.
  __int128 t = static_cast<__int128>(secs_) * kNanosPerSec + nanos_;
  if (t > std::numeric_limits<int64_t>::max() || t < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<DateTime> DateTime::checked_add(Duration d) const {
  int64_t secs = secs_;
  __int128 frac = nanos_;
  __int128 rhs = static_cast<__int128>(d.secs()) * kNanosPerSec + d.subsec_nanos();
  // Inside a leap second the sum stays there while it can; otherwise it leaves it at the
  // nearer edge first (the next second's start, or the leap second's own start).
  if (frac >= kNanosPerSec) {
    // Time left in the leap second. With a nanosecond count of 1500000000 it is half a second;
    // adding 0.5 s or more spends that much first and goes on from the start of the next second.
    const __int128 rfrac = 2 * kNanosPerSec - frac;
    if (rhs >= rfrac) {
      rhs -= rfrac;
      secs += 1;
      frac = 0;
    } else if (rhs < -frac) {
      // Subtracting 2 s from that same count spends 1.5 s to reach the start of this second and
      // leaves -0.5 s for the sum below.
      rhs += frac;
      frac = 0;
    } else {
      // frac + rhs lies between 0 and 2 * 10^9 - 1 here, so the second count does not change.
      return DateTime(secs, static_cast<uint32_t>(frac + rhs));
    }
  }
  __int128 total = static_cast<__int128>(secs) * kNanosPerSec + frac + rhs;
  __int128 s = total / kNanosPerSec;
  __int128 r = total % kNanosPerSec;
  // Keeps the nanosecond part non-negative: a total of -1 ns becomes second -1 with 999999999 ns.
  if (r < 0) {
    r += kNanosPerSec;
    s -= 1;
  }
  if (s < kMinSecs || s > kMaxSecs) return std::nullopt;
  return DateTime(static_cast<int64_t>(s), static_cast<uint32_t>(r));
}

std::optional<DateTime> DateTime::checked_sub(Duration d) const {
  if (d == Duration::min_value()) return std::nullopt;
  return checked_add(-d);
}

Duration DateTime::since(DateTime earlier) const {
  // A leap second that lies between the two instants counts as one more second.
  int64_t adjust = 0;
  // From second 59 with 1500000000 ns to the start of the next second, the difference is 1 s,
  // adjust adds 1, and the nanoseconds take off 1.5 s. That leaves 0.5 s, the true rest of the
  // leap second.
  if (secs_ > earlier.secs_)
    adjust = earlier.nanos_ >= kNanosPerSec ? 1 : 0;
  else if (secs_ < earlier.secs_)
    adjust = nanos_ >= kNanosPerSec ? -1 : 0;
  return Duration::from_secs(secs_ - earlier.secs_ + adjust) +
         Duration::from_nanos(static_cast<int64_t>(nanos_) - static_cast<int64_t>(earlier.nanos_));
}

void append_datetime(std::string& out, DateTime t) { append_datetime_with(out, t, "Z"); }

std::string format_datetime(DateTime t) {
  std::string out;
  // Fits a four-digit year with nine fraction digits and Z. The +00:00 form needs five bytes more.
  out.reserve(30);
  append_datetime(out, t);
  return out;
}

std::string format_datetime_offset(DateTime t) {
  std::string out;
  out.reserve(35);
  append_datetime_with(out, t, "+00:00");
  return out;
}

Result<DateTime, std::string> parse_datetime_strict(std::string_view s) {
  auto fail = [](Step e) { return Result<DateTime, std::string>(hl::err(std::string(e))); };
  // 19 is the length of date and time without a zone. A text of just that length still fails,
  // since numeric_offset then finds nothing to read.
  if (s.size() < 19) return fail(kTooShort);
  Fields f;
  if (Step e = number(s, 4, 4, f.year)) return fail(e);
  if (Step e = literal(s, '-')) return fail(e);
  if (Step e = number(s, 2, 2, f.month)) return fail(e);
  if (Step e = literal(s, '-')) return fail(e);
  if (Step e = number(s, 2, 2, f.day)) return fail(e);
  if (Step e = date_time_separator(s)) return fail(e);
  if (Step e = number(s, 2, 2, f.hour)) return fail(e);
  if (Step e = literal(s, ':')) return fail(e);
  if (Step e = number(s, 2, 2, f.minute)) return fail(e);
  if (Step e = literal(s, ':')) return fail(e);
  if (Step e = number(s, 2, 2, f.second)) return fail(e);
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (Step e = fraction(s, f.nanos)) return fail(e);
  }
  if (!s.empty() && (s[0] == 'Z' || s[0] == 'z')) {
    s.remove_prefix(1);
  } else if (Step e = numeric_offset(s, false, f.offset)) {
    return fail(e);
  }
  // assemble repeats these checks; running them here reports a bad month or hour ahead of trailing
  // text.
  if (Step e = range_checks(f)) return fail(e);
  if (!s.empty()) return fail(kTooLong);
  return assemble(f);
}

// Accepts blanks around most fields, one-digit fields, UTC in any case and loose offsets. "2024 -
// 1 - 5  7:8:9 utc" gives 2024-01-05T07:08:09Z. The zone is still required.
Result<DateTime, std::string> parse_datetime_relaxed(std::string_view s) {
  auto fail = [](Step e) { return Result<DateTime, std::string>(hl::err(std::string(e))); };
  Fields f;
  // Year: a sign allows any number of digits, otherwise at most four.
  skip_space(s);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    bool negative = s[0] == '-';
    s.remove_prefix(1);
    if (Step e = number(s, 1, std::numeric_limits<size_t>::max(), f.year)) return fail(e);
    if (negative) f.year = -f.year;
  } else if (Step e = number(s, 1, 4, f.year)) {
    return fail(e);
  }
  struct Part {
    char sep;
    int64_t* field;
  };
  for (Part p : {Part{'-', &f.month}, Part{'-', &f.day}}) {
    skip_space(s);
    if (Step e = literal(s, p.sep)) return fail(e);
    skip_space(s);
    if (Step e = number(s, 1, 2, *p.field)) return fail(e);
  }
  // No blanks are skipped before this, because a blank may itself be the separator.
  if (Step e = date_time_separator(s)) return fail(e);
  skip_space(s);
  if (Step e = number(s, 1, 2, f.hour)) return fail(e);
  for (Part p : {Part{':', &f.minute}, Part{':', &f.second}}) {
    skip_space(s);
    if (Step e = literal(s, p.sep)) return fail(e);
    skip_space(s);
    if (Step e = number(s, 1, 2, *p.field)) return fail(e);
  }
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (Step e = fraction(s, f.nanos)) return fail(e);
  }
  skip_space(s);
  if (s.empty()) return fail(kTooShort);
  if (s[0] == 'Z' || s[0] == 'z') {
    s.remove_prefix(1);
  } else if (s[0] == 'U' || s[0] == 'u') {
    if (s.size() < 3 || (s[1] != 'T' && s[1] != 't') || (s[2] != 'C' && s[2] != 'c')) return fail(kInvalid);
    s.remove_prefix(3);
  } else if (Step e = numeric_offset(s, true, f.offset)) {
    return fail(e);
  }
  skip_space(s);
  if (!s.empty()) return fail(kTooLong);
  return assemble(f);
}

}  // namespace hl::models
