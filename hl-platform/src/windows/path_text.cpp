// Windows: a path is UTF-16; it is text when it has no lone surrogate.
#include "hl/platform/path_text.h"

#include "win.h"

namespace hl::platform {

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
  if (!win::valid_utf16(path.native())) return std::nullopt;
  return win::utf8(path.native());
}

std::string path_text_lossy(const std::filesystem::path& path) { return win::utf8(path.native()); }

}  // namespace hl::platform
