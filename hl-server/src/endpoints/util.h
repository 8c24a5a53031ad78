// Error answers shared by every route, filter and catcher; the JSON body guards, the readers
// of query parameters and the small answer builders of the REST handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "endpoints/router.h"
#include "hl/datastore/error.h"
#include "hl/models/datetime.h"
#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::server::endpoints {

// An error answer: the status and {"message": text}.
struct HttpErrorJson {
  int status = 500;
  std::string message;

  // Content-Type "application/json" and the compact JSON body. When the text cannot be
  // written as JSON the failure is logged and the answer is the 500 error page.
  Response to_response(const Request& req) const;
};

// The catchers' message: the reason phrase, plus ": " and the text a failing body guard left
// for this request (taken out).
HttpErrorJson catcher_message(int status, RequestContext& ctx);

// A datastore failure as status and message (NoSuchBucket 404, BucketAlreadyExists 304, ...).
HttpErrorJson datastore_error_to_http(const datastore::DatastoreError& error);

// ---- answers ----

// The error as the handler's answer; a 304 goes out without body or Content-Type.
Outcome answer_error(const HttpErrorJson& error, const RequestContext& ctx);
inline Outcome answer_error(const datastore::DatastoreError& error, const RequestContext& ctx) {
  return answer_error(datastore_error_to_http(error), ctx);
}
// Content-Type "application/json".
Outcome answer_json(std::string body);
// No body, no Content-Type.
Outcome answer_empty(int status = 200);

// ---- JSON bodies ----

// The "json" body limit; the framework refuses longer bodies before any route runs.
inline constexpr uint64_t kJsonLimit = 1'000'000'000;

// Why a body could not be read: the status to answer and the description ("i/o error: ...",
// "parse error: ...").
struct BodyFailure {
  int status = 400;
  std::string description;
};

// The body as UTF-8 text within the limit (413 over it, 400 when it is not UTF-8).
hl::Result<std::string_view, BodyFailure> read_text_body(std::string_view body);
// A reader's error: 400 for malformed JSON or an early end, 422 for JSON that does not fit.
BodyFailure parse_failure(const models::JsonError& error);

// A failed body guard: logs "Data guard `<guard>` failed: <description quoted>" at warning
// level under `target`, leaves the description for the catchers when `leave_message`, and
// ends the routing with the status.
Outcome body_guard_failed(RequestContext& ctx, std::string_view guard, std::string_view target,
                          const BodyFailure& failure, bool leave_message);

// Reads the request body with `read` (text -> Result<T, JsonError>). `leave_message` is true
// for the API's own guard (ApiJson), false for the framework's plain JSON guard.
template <class Read>
auto read_json_body(RequestContext& ctx, std::string_view guard, std::string_view target, Read read,
                    bool leave_message = true)
    -> hl::Result<typename decltype(read(std::string_view()))::value_type, Outcome> {
  std::string_view raw = ctx.request.raw ? std::string_view(ctx.request.raw->body) : std::string_view();
  auto text = read_text_body(raw);
  if (!text) return hl::err(body_guard_failed(ctx, guard, target, text.error(), leave_message));
  auto value = read(*text);
  if (!value) return hl::err(body_guard_failed(ctx, guard, target, parse_failure(value.error()), leave_message));
  return std::move(*value);
}

// ---- query and path parameters ----

// Unsigned decimal, an optional leading "+"; nullopt when it is not one or does not fit.
std::optional<uint64_t> parse_u64(std::string_view text);
// Signed decimal with an optional sign.
std::optional<int64_t> parse_i64(std::string_view text);
// A decimal float with optional sign, fraction and exponent, or inf, infinity, nan (any case).
std::optional<double> parse_f64(std::string_view text);
// A form boolean: false/no/off and true/yes/on in any case, the empty text as true.
std::optional<bool> parse_bool_form(std::string_view text);
// The value of an optional parameter; unreadable counts as absent.
std::optional<uint64_t> optional_u64(const std::optional<std::string>& text);

// The `start` (name "starttime") or `end` (name "endtime") bound of a range: absent stays
// absent; a text that is not RFC 3339 or lies outside the nanosecond range answers 400 (and
// the message is logged at warning level under hl_server::endpoints::bucket).
hl::Result<std::optional<models::DateTime>, HttpErrorJson> parse_datetime_param(
    std::string_view name, const std::optional<std::string>& value);

}  // namespace hl::server::endpoints
