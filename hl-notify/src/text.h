// Private helpers of hl-notify: its log target, JSON value descriptions for reader errors and
// whole-file reading and writing.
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

// The whole file as UTF-8 text; the error is the system's text, or "stream did not contain
// valid UTF-8".
Result<std::string, std::string> read_file_text(const std::filesystem::path& path);

// Writes all of `text` to `fd`, retrying short and interrupted writes.
Result<void, std::string> write_all(int fd, std::string_view text);

}  // namespace hl::notify
