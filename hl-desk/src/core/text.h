// Small text helpers of hl-desk's modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hl::desk::text {

// The bytes of the first UTF-8 character of a valid text (empty for an empty text).
std::string_view first_char(std::string_view s);

// The length in bytes of the Unicode white-space character at the start of `s` (0 if none).
size_t white_space_at(std::string_view s);
// `s` without leading (and trailing) Unicode white space.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace hl::desk::text
