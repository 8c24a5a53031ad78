#include "text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

Result<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(models::os_error(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = models::os_error(errno);
      ::close(fd);
      return err(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!models::valid_utf8(out)) return err(std::string("stream did not contain valid UTF-8"));
  return out;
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
