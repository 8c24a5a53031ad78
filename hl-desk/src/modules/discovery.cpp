// The module search: folder order and the depth-first walk.
#include "discovery.h"
#include "hl/models/text.h"
#include "hl/platform/files.h"
#include "hl/platform/path_text.h"
#include "hl/platform/programs.h"


#include <algorithm>
#include <array>
#include <set>


namespace hl::desk::manager {

namespace {
// Builds the ordered list of folders to look in and walks it into a map from module name to
// executable. path_dirs gives the base list, search_dirs puts configured and program folders ahead
// of it, and discover_modules goes through the result from front to back. Since the first file
// found under a name is kept, the folder order decides which copy of a module is started.
constexpr std::string_view kPrefix = "hl-";
}

std::vector<fs::path> path_dirs(std::string_view search_path) { return platform::split_search_path(search_path); }

std::vector<fs::path> search_dirs(std::vector<fs::path> dirs, const std::vector<fs::path>& configured,
                                  const std::vector<fs::path>& program) {
  // A configured folder that is already listed keeps its place. With dirs [/usr/bin], configured
  // [/a, /b] and program [/p, /q], the result is /q, /p, /b, /a, /usr/bin.
  for (const auto& folder : configured)
    if (std::find(dirs.begin(), dirs.end(), folder) == dirs.end()) dirs.insert(dirs.begin(), folder);
  for (const auto& folder : program) {
    // Erasing first moves a listed folder to the front, where the loop above would leave it in
    // place.
    std::erase(dirs, folder);
    dirs.insert(dirs.begin(), folder);
  }
  return dirs;
}

bool is_excluded_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kExcluded = {"hl-qt",     "hl-cli",    "hl-desk",
                                                               "hl-client-cmd", "hl-server", "hl-server-ng"};
  return std::find(kExcluded.begin(), kExcluded.end(), name) != kExcluded.end();
}

std::map<std::string, fs::path> discover_modules(const std::vector<fs::path>& dirs) {
  std::map<std::string, fs::path> found;
  std::set<fs::path> visited;
  for (const auto& root : dirs) {
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
      fs::path folder = std::move(stack.back());
      stack.pop_back();
      if (!visited.insert(folder).second) continue;
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& entry = it->path();
        const std::optional<std::string> text = platform::path_utf8(entry.filename());
        if (!text || !text->starts_with(kPrefix)) continue;
        const std::string& name = *text;
        std::error_code stat_ec;
        const fs::file_status status = fs::status(entry, stat_ec);  // follows links
        if (stat_ec) continue;
        if (fs::is_directory(status)) {
          stack.push_back(entry);
          continue;
        }
        const std::optional<std::string> module = platform::program_name(name);
        if (!fs::is_regular_file(status) || !module) continue;
        // The exclusion compares the program name, not the file name, so an ".exe" ending cannot
        // hide a match.
        if (!platform::may_execute(entry) || is_excluded_name(*module)) continue;
        found.try_emplace(*module, entry);
      }
    }
  }
  return found;
}

}  // namespace hl::desk::manager
