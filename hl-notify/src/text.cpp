#include "text.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "hl/models/os_error.h"
#include "hl/models/debug_text.h"
#include "hl/models/text.h"

namespace hl::notify {

std::string describe_json(const models::Json& v) {
  switch (v.type()) {
    case models::Json::value_t::null: return "null";
    case models::Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case models::Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case models::Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case models::Json::value_t::number_float: return fmt::format("floating point `{}`", models::display_f64(v.get<double>()));
    case models::Json::value_t::string: return "string " + models::debug_quoted(v.get<std::string>());
    case models::Json::value_t::array: return "sequence";
    case models::Json::value_t::object: return "map";
    default: return "value";
  }
}

Result<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(models::os_error(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace hl::notify
