// How the system names the programs it runs and lists the folders it finds them in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hl::platform {

// A search path's value (PATH) split into its folders, in order. Linux: separated by ':'.
// Windows: separated by ';', a double-quoted stretch keeping its ';' and losing its quotes.
// An empty part gives an empty entry, which names no folder (never the working folder).
std::vector<std::filesystem::path> split_search_path(std::string_view value);

// The name under which the file `file_name` is a program, or nullopt when its name says it is
// none. Linux: a name without any '.', as it is. Windows: a name ending in ".exe" (exactly,
// lower case), without those four characters.
std::optional<std::string> program_name(std::string_view file_name);

}  // namespace hl::platform
