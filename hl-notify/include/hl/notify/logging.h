// hl-notify's logger: standard error and <local data>/hourloom/Logs/hl-notify/hl-notify.log,
// lines "[<local time> <LEVEL> <target>] <message>", Info or Debug for every target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "hl/models/log.h"
#include "hl/models/result.h"

namespace hl::notify::logging {

inline constexpr uint64_t kMaxLogBytes = 33'554'432;
inline constexpr size_t kRotatedLogsKept = 5;

std::string format_line(const log::Record& record);

// Rotates the file when it is over 32 MiB, opens it for appending and installs both outputs;
// logs "Logging initialized (log file: ...)". Old copies that cannot be deleted are warnings.
Result<std::filesystem::path, std::string> init_logger(bool verbose);

}  // namespace hl::notify::logging
