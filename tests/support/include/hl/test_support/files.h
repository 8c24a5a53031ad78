// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hl::test_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

// Replaces the file with `text`, creating its parent folders.
void write_file(const std::filesystem::path& p, std::string_view text);

}  // namespace hl::test_support
