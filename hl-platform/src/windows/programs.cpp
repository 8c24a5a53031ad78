// Windows: programs end in ".exe"; PATH is split on ';' outside double quotes.
#include "hl/platform/programs.h"

#include "win.h"

namespace hl::platform {

// Splits a search path into directories and takes the suffix off program file names. Quotes are
// dropped and only switch whether ';' separates, so "a;b";c gives a;b and c.
std::vector<std::filesystem::path> split_search_path(std::string_view value) {
  std::vector<std::filesystem::path> dirs;
  std::string part;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      dirs.emplace_back(win::wide(part));
      part.clear();
    } else {
      part += c;
    }
  }
  // No ';' ends the last part; an empty value gives one empty path.
  dirs.emplace_back(win::wide(part));
  return dirs;
}

std::optional<std::string> program_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".exe";
  // A bare ".exe" is refused, so a returned name is never empty.
  if (file_name.size() <= kSuffix.size() || !file_name.ends_with(kSuffix)) return std::nullopt;
  return std::string(file_name.substr(0, file_name.size() - kSuffix.size()));
}

}  // namespace hl::platform
