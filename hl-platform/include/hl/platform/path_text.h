// Paths as UTF-8 text: what the programs match by name, write into configuration and show,
// without assuming how the system spells a path natively.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hl::platform {

// The path as UTF-8 text, or nullopt when it has none (on Linux: its bytes are not valid UTF-8).
std::optional<std::string> path_utf8(const std::filesystem::path& path);

// The path as UTF-8 text with each maximal sequence that has no text replaced by one U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace hl::platform
