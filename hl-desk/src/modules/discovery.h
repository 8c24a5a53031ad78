// Finding modules on disk: the folders searched, in order, and the walk through them.
//
// A module is an executable regular file whose name begins with "hl-" and names a program
// (platform::program_name: no dot on Linux, ".exe" on Windows); its name is that program name.
// Folders whose names begin with "hl-" are entered, at any depth; other folders are not.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hl::desk::manager {

namespace fs = std::filesystem;

// The search path split the system's way (platform::split_search_path); an empty part gives an
// empty entry, which cannot be listed and so is skipped (it never means the working folder).
std::vector<fs::path> path_dirs(std::string_view search_path);

// The folders in search order: `program` (each moved to the front, in its order, so the
// last ends first), the configured folders from last to first (those not already in the
// PATH list), then the PATH folders.
std::vector<fs::path> search_dirs(std::vector<fs::path> path, const std::vector<fs::path>& configured,
                                  const std::vector<fs::path>& program);

// Module name -> executable. The first file found under a name wins; each folder is walked
// once, its own files before its "hl-" sub-folders. Unreadable folders, entries and
// metadata are skipped without a message.
std::map<std::string, fs::path> discover_modules(const std::vector<fs::path>& dirs);

// Names that are never modules: this program and the other parts of the suite.
bool is_excluded_name(std::string_view name);

}  // namespace hl::desk::manager
