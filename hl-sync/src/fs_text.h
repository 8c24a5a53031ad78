// Names and error texts of files, shared by the engine's modules.
#pragma once

#include <unicode/unistr.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace hl::sync::detail {

// The name's text when it is valid UTF-8 and not empty.
inline std::optional<std::string> unicode_name(const std::filesystem::path& name) {
  const std::string& raw = name.native();
  if (raw.empty()) return std::nullopt;
  std::string round;
  icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), int32_t(raw.size()))).toUTF8String(round);
  if (round != raw) return std::nullopt;
  return raw;
}

// "Permission denied (os error 13)".
inline std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace hl::sync::detail
