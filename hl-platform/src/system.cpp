// Linux: getrandom(2), localtime_r, setenv/unsetenv, malloc_trim, mallopt.
#include "hl/platform/system.h"

#include <malloc.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace hl::platform {

// Wraps a small set of Linux and glibc services: random bytes, local time text, environment
// changes, the process id and allocator tuning. Random bytes and setting a variable report failure
// as an error code; the allocator calls drop their results.
hl::Result<void, std::error_code> random_bytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hl::err(std::error_code(errno, std::system_category()));
    }
    // A short read from getrandom is continued here, so success means the whole span is filled; an
    // empty span succeeds at once.
    got += static_cast<size_t>(n);
  }
  return {};
}

std::string format_local_time(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[128];
  // Text that does not fit in 128 bytes, terminator included, yields 0 and so an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

hl::Result<void, std::error_code> set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return hl::err(std::error_code(errno, std::system_category()));
  return {};
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

int process_id() { return static_cast<int>(::getpid()); }

void give_memory_back() { ::malloc_trim(0); }

void limit_memory_pools(int pools) { ::mallopt(M_ARENA_MAX, pools); }

}  // namespace hl::platform
