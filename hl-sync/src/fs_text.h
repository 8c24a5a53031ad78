// Names of files as the engine's modules read them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "hl/models/os_error.h"
#include "hl/models/text.h"

namespace hl::sync::detail {

// The name's text when it is valid UTF-8 and not empty.
inline std::optional<std::string> unicode_name(const std::filesystem::path& name) {
  const std::string& raw = name.native();
  if (raw.empty() || !models::valid_utf8(raw)) return std::nullopt;
  return raw;
}

using models::os_error;

}  // namespace hl::sync::detail
