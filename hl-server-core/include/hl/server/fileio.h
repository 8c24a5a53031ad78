// Whole-file reads with the operating system's error number on failure.
#pragma once

#include <filesystem>
#include <string>

#include "hl/models/result.h"

namespace hl::server::fileio {

// Reads from `fd` to its end; the error is an errno value.
hl::Result<std::string, int> read_fd(int fd);
// Opens `path` read-only (following links) and reads it whole.
hl::Result<std::string, int> read_file(const std::filesystem::path& path);
// Writes all of `data` to `fd`, retrying short writes.
hl::Result<void, int> write_all(int fd, std::string_view data);

}  // namespace hl::server::fileio
