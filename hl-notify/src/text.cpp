/*
 * Turns JSON values, outside text and failed writes into wording for messages and logs.
 */
#include "text.h"

#include <fmt/format.h>

#include "hl/models/os_error.h"
#include "hl/models/debug_text.h"
#include "hl/models/text.h"
#include "hl/platform/descriptors.h"

namespace hl::notify {

std::string describe_json(const models::Json& v) {
  switch (v.type()) {
    case models::Json::value_t::null: return "null";
    case models::Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // Unsigned values have their own case because those above the int64 range, such as
    // 18446744073709551615, would come out negative through the signed one.
    case models::Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case models::Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case models::Json::value_t::number_float: return fmt::format("floating point `{}`", models::display_f64(v.get<double>()));
    case models::Json::value_t::string: return "string " + models::debug_quoted(v.get<std::string>());
    case models::Json::value_t::array: return "sequence";
    case models::Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string log_text(std::string_view text) {
  std::string quoted = models::debug_quoted(text);
  // Strips the quote that debug_quoted puts at each end and keeps the escapes inside, so a"b
  // becomes a\"b. An empty text quotes to two characters and comes back empty.
  return quoted.substr(1, quoted.size() - 2);
}

Result<void, std::string> write_all(int fd, std::string_view text) {
  if (auto r = platform::write_all(fd, text); !r) return err(models::os_error(r.error()));
  return {};
}

}  // namespace hl::notify
