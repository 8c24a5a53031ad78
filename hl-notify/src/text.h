// Private helpers of hl-notify: its log target, JSON value descriptions for reader errors and
// whole writes to an open descriptor (standard output, the log file).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/models/result.h"

namespace hl::notify {

inline constexpr std::string_view kLog = "hl_notify";

// How reader errors name a value: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence, map.
std::string describe_json(const models::Json& v);

// Outside text (a poster's sender, title, message) for a log line: control characters,
// backslashes and quotes escaped, so that it can neither end the line nor fake another one.
std::string log_text(std::string_view text);

// Writes all of `text` to `fd`, retrying short and interrupted writes.
Result<void, std::string> write_all(int fd, std::string_view text);

}  // namespace hl::notify
