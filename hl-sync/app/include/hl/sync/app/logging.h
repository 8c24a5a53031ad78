// hl-sync's logger: standard output (the level coloured) and a new file per start in
// <local>/<product folder>/Logs/<module>/, lines "[<local time>][LEVEL][target]: message".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hl/models/log.h"
#include "hl/models/result.h"

namespace hl::sync::app::logging {

std::string format_line(const log::Record& record, bool colour);
// Debug when verbose or for the testing profile, else info; LOG_LEVEL (any letter case) wins.
log::Level choose_level(bool verbose, std::string_view profile, const std::optional<std::string>& log_level_env);
// <local>/<product folder of the stored profile>/Logs/<module>, created; none without a local folder.
hl::Result<std::optional<std::filesystem::path>, std::string> log_dir(std::string_view module);

// Installs both outputs and the terminate handler; the path of the new file. Once per process.
hl::Result<std::filesystem::path, std::string> setup_logger(std::string_view module, std::string_view profile,
                                                            bool verbose);

}  // namespace hl::sync::app::logging
