// Linux: programs have no suffix; PATH is split on ':'.
#include "hl/platform/programs.h"

namespace hl::platform {

// Splits a search path at colons and decides which file names count as programs: those that are
// non-empty and hold no dot.
std::vector<std::filesystem::path> split_search_path(std::string_view value) {
  std::vector<std::filesystem::path> dirs;
  size_t start = 0;
  for (;;) {
    size_t colon = value.find(':', start);
    // Empty pieces are kept: "a::b" gives "a", an empty path and "b".
    dirs.emplace_back(std::string(value.substr(start, colon - start)));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return dirs;
}

std::optional<std::string> program_name(std::string_view file_name) {
  if (file_name.empty() || file_name.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(file_name);
}

}  // namespace hl::platform
