// Linux: a path is its bytes; they are text when they are valid UTF-8.
#include "hl/platform/path_text.h"

#include "hl/models/text.h"

namespace hl::platform {

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!models::valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string path_text_lossy(const std::filesystem::path& path) { return models::utf8_lossy_per_sequence(path.native()); }

}  // namespace hl::platform
