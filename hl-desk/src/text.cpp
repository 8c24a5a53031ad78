// Reads of text the desk gets from outside: profile names and environment values.
#include "text.h"

#include <cstdlib>

#include "hl/models/text.h"

namespace hl::desk::text {

std::string_view first_char(std::string_view s) {
  if (s.empty()) return s;
  const size_t n = models::utf8_sequence_length(s, 0);
  return s.substr(0, n == 0 ? 1 : n);
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !models::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace hl::desk::text
