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

// Whether a test can make the symbolic links (or junctions) it sets up. Not on Windows: the
// Windows tests run under wine 8, where a junction fails with ERROR_NOT_SUPPORTED and
// CreateSymbolicLinkW reports success without making anything.
#ifdef _WIN32
inline constexpr bool kCanMakeLinks = false;
#else
inline constexpr bool kCanMakeLinks = true;
#endif
inline constexpr const char* kNoLinksReason = "wine 8 cannot make symbolic links or junctions";

}  // namespace hl::test_support
