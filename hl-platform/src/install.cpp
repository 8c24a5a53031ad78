// What installing does the same on every system: flushing a tree entry by entry.
#include "hl/platform/install.h"

namespace hl::platform {

namespace fs = std::filesystem;

std::error_code sync_tree(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return ec;
    if (fs::is_regular_file(st) || fs::is_directory(st)) {
      if (auto e = sync_path(it->path())) return e;
    }
  }
  if (ec) return ec;
  return sync_path(root);
}

}  // namespace hl::platform
