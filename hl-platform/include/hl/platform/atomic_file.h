// Whole-file replacement that a crash cannot leave half-written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl::platform {

// Writes `contents` to a new temporary file beside `path` (created exclusively, never
// through a link), flushes it, renames it over `path` and flushes the folder. On failure
// the temporary file is removed and `path` is as it was. The error text names the step.
Result<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view contents);

}  // namespace hl::platform
