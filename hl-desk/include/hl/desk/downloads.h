// Downloads of the dashboard's web view (exports): saved in the user's Downloads folder under
// a safe name that collides neither with a file there nor with a name handed out before.
// Log target "hl_desk_lib".
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "hl/models/result.h"

namespace hl::desk::downloads {

namespace fs = std::filesystem;

// The names handed out while the window lives, in full Unicode upper case; never cleared.
struct ClaimedNames {
  std::mutex mu;
  std::set<std::string> names;
};

// The path to save a download proposed at `proposed` to, inside `folder`, or the error text.
// REQUIRES: the set's lock held. On success the chosen name is claimed.
hl::Result<fs::path, std::string> choose_download_path(std::set<std::string>& claimed, const fs::path& folder,
                                                       const fs::path& proposed);

// The full Unicode upper case of a UTF-8 text.
std::string unicode_upper(const std::string& text);

}  // namespace hl::desk::downloads
