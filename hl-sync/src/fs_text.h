// Names of files as the engine's modules read them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "hl/models/os_error.h"
#include "hl/models/text.h"
#include "hl/platform/path_text.h"

namespace hl::sync::detail {

// The name's text when it is valid UTF-8 and not empty.
inline std::optional<std::string> unicode_name(const std::filesystem::path& name) {
  std::optional<std::string> text = platform::path_utf8(name);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

using models::os_error;

}  // namespace hl::sync::detail
