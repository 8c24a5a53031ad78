// HttpErrorJson answers, the catchers' message, the datastore error mapping, the JSON body
// guards and the parameter readers.
#include "endpoints/util.h"

#include <cstring>

#include <fmt/format.h>

#include "hl/models/debug_text.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/models/text.h"
#include "hl/platform/system.h"

namespace hl::server::endpoints {
namespace {

using datastore::DatastoreError;

constexpr auto iequals = models::iequals_ascii;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bodies are mostly ASCII: skip it a word at a time, check the rest byte by byte.
bool body_is_utf8(std::string_view s) {
  // Every pass leaves i at a multiple of 8; bytes before it are known to be ASCII.
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // memcpy, because s.data() + i need not be aligned for a uint64_t.
    std::memcpy(&w, s.data() + i, 8);
    // The mask holds the top bit of all eight bytes, so byte order does not matter.
    if (w & 0x8080808080808080ull) break;
  }
  // Only ASCII was skipped, so i cannot lie inside a multi-byte character. With 20 bytes and an
  // "é" at byte 10, the loop stops at i = 8 and bytes 8 to 19 are checked here.
  return models::valid_utf8(s.substr(i));
}

}  // namespace

Response HttpErrorJson::to_response(const Request& req) const {
  if (!models::valid_utf8(message)) {
    hl::log::error("hl_server::endpoints::util", "Failed to serialize error response: {}",
                   "invalid UTF-8 in the message");
    return default_error_page(500, req);
  }
  std::string body = "{\"message\":";
  models::append_json_string(body, message);
  body += "}";
  return Response::with(status, "application/json", std::move(body));
}

HttpErrorJson catcher_message(int status, RequestContext& ctx) {
  std::string message(reason_phrase(status));
  if (auto detail = ctx.local.guard_message.take()) message += ": " + *detail;
  return {status, std::move(message)};
}

HttpErrorJson datastore_error_to_http(const DatastoreError& e) {
  using K = DatastoreError::Kind;
  switch (e.kind()) {
    case K::NoSuchBucket: return {404, fmt::format("The requested bucket '{}' does not exist", e.text())};
    // answer_error sends a 304 without this text.
    case K::BucketAlreadyExists: return {304, fmt::format("Bucket '{}' already exists", e.text())};
    case K::NoSuchKey: return {404, fmt::format("The requested key(s) '{}' do not exist", e.text())};
    case K::NoSuchEvent:
      // For this kind text() is the bucket's name, so the event id goes first.
      return {404, fmt::format("The requested event '{}' does not exist in bucket '{}'", e.event_id(), e.text())};
    case K::InvalidEvent: return {400, e.text()};
    case K::MpscError: return {500, "Unexpected Mpsc error!"};
    case K::InternalError: return {e.storage_full() ? 507 : 500, e.text()};
    case K::CorruptEvent:
    case K::Uninitialized:
    case K::OldDbVersion: return {500, e.text()};
  }
  return {500, e.text()};
}

// ---- answers ----

Outcome answer_error(const HttpErrorJson& error, const RequestContext& ctx) {
  if (error.status == 304) return Outcome::success(Response::with(304, "", ""));
  // Still a success outcome: the response is finished here, while body_guard_failed passes on a
  // bare status.
  return Outcome::success(error.to_response(ctx.request));
}

Outcome answer_json(std::string body) { return Outcome::success(Response::with(200, "application/json", std::move(body))); }

Outcome answer_empty(int status) { return Outcome::success(Response::with(status, "", "")); }

// ---- JSON bodies ----

hl::Result<std::string_view, BodyFailure> read_text_body(std::string_view body) {
  // Tested before the UTF-8 scan, so an oversized body costs no pass over its bytes. Exactly
  // kJsonLimit bytes still pass.
  if (body.size() > kJsonLimit) return hl::err(BodyFailure{413, "i/o error: data limit exceeded"});
  if (!body_is_utf8(body)) return hl::err(BodyFailure{400, "i/o error: stream did not contain valid UTF-8"});
  // A view into the caller's buffer, not a copy: the body must outlive it.
  return body;
}

BodyFailure parse_failure(const models::JsonError& error) {
  return {error.is_syntax() ? 400 : 422, "parse error: " + error.text()};
}

Outcome body_guard_failed(RequestContext& ctx, std::string_view guard, std::string_view target,
                          const BodyFailure& failure, bool leave_message) {
  hl::log::warn(target, "Data guard `{}` failed: {}", guard, models::debug_quoted(failure.description));
  // Stored unquoted, unlike in the log, since catcher_message appends it as it is; the outcome
  // below carries only the status.
  if (leave_message) ctx.local.guard_message.set(failure.description);
  return Outcome::failure(failure.status);
}

// ---- parameters ----

std::optional<uint64_t> parse_u64(std::string_view s) {
  // At most one sign is taken off: "+5" gives 5, while "++5" and "-5" fail at the digit test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Comes after the sign, so that a lone "+" is refused like the empty text.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    // 18446744073709551615 still fits. With a last digit of 6 the product 18446744073709551610
    // fits but the addition overflows. The builtins store a wrapped value then, so v must not be
    // used afterwards.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    int64_t d = c - '0';
    // Accumulate on the negative side, which holds one value more.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, d, &v)) return std::nullopt;
  }
  // "-12" runs through 0, -1 and -12 and is returned as it stands; "12" takes the same path and is
  // negated below.
  if (negative) return v;
  // "9223372036854775808" ends at INT64_MIN, which has no positive counterpart, so negating it
  // would overflow. With a "-" in front the same digits are valid and have already been returned.
  if (v == INT64_MIN) return std::nullopt;
  return -v;
}

// The grammar is checked here and strtod only converts: on its own it would also take leading
// blanks, hexadecimal floats and trailing text. `body` is the text without its sign; `s` keeps the
// sign for the conversion.
std::optional<double> parse_f64(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The words are matched whole and before the digit scan, which would refuse them for having no
  // mantissa digit.
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t i = 0, mantissa = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa;
  }
  // Digits on either side of the point will do: "5." and ".5" pass, "." does not.
  if (mantissa == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The checked text is all strtod reads; the "C" locale keeps "." the decimal point.
  return platform::c_locale_strtod(std::string(s));
}

std::optional<bool> parse_bool_form(std::string_view s) {
  if (s.empty() || iequals(s, "true") || iequals(s, "yes") || iequals(s, "on")) return true;
  if (iequals(s, "false") || iequals(s, "no") || iequals(s, "off")) return false;
  // "1" and "0" end here too: numbers are not read as booleans.
  return std::nullopt;
}

std::optional<uint64_t> optional_u64(const std::optional<std::string>& text) {
  return text ? parse_u64(*text) : std::nullopt;
}

hl::Result<std::optional<models::DateTime>, HttpErrorJson> parse_datetime_param(
    std::string_view name, const std::optional<std::string>& value) {
  if (!value) return std::optional<models::DateTime>();
  std::string message;
  auto parsed = models::parse_datetime_strict(*value);
  if (!parsed)
    message = fmt::format("Failed to parse {}, datetime needs to be in rfc3339 format: {}", name, parsed.error());
  else if (!parsed->unix_nanos())
    message = fmt::format("{} {} is outside the supported range (1677-2262)", name, *value);
  else
    return std::optional<models::DateTime>(*parsed);
  // Both failures arrive here. The message is logged first because the next line moves it away.
  hl::log::warn("hl_server::endpoints::bucket", "{}", message);
  return hl::err(HttpErrorJson{400, std::move(message)});
}

}  // namespace hl::server::endpoints
