// Linux: getrandom(2), localtime_r, TZ, getenv/setenv/unsetenv, SIGPIPE ignored, malloc_trim, mallopt,
// sysconf for the physical memory, sched_getaffinity for the usable processors.
#include "hl/platform/system.h"

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <thread>

#include "hl/models/text.h"

namespace hl::platform {

// Wraps the process-wide services of Linux and glibc: random bytes, local time, number parsing,
// environment variables, signals, allocator settings, and memory and processor counts. Failures
// take different forms: an error code, an empty optional, or a fallback such as 0 bytes of memory
// or one processor.
hl::Result<void, std::error_code> random_bytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hl::err(std::error_code(errno, std::system_category()));
    }
    // getrandom may return fewer bytes than asked, so the next round continues after those already
    // filled.
    got += static_cast<size_t>(n);
  }
  return {};
}

std::string format_local_time(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit in the buffer, which gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

double c_locale_strtod(const std::string& text) {
  // Made once and kept for the life of the program; with it the decimal point is '.' whatever
  // locale the program has set.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

hl::Result<void, std::error_code> set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return hl::err(std::error_code(errno, std::system_category()));
  return {};
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A value that is not valid UTF-8 looks the same as an unset variable.
std::optional<std::string> env_text(const std::string& name) {
  std::optional<std::string> v = env_value(name);
  if (v && !models::valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> time_zone_setting() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return std::nullopt;
  std::string_view name(tz);
  // POSIX allows a leading colon: ":Europe/Paris" gives "Europe/Paris". A TZ that is set but empty
  // stays an empty string, distinct from unset.
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  return std::string(name);
}

// Writing to a pipe with no reader then fails with EPIPE instead of ending the process.
void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void enable_console_colours() {}

int process_id() { return static_cast<int>(::getpid()); }

void give_memory_back() { ::malloc_trim(0); }

uint64_t physical_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  // Widened before multiplying, so the product is computed in 64 bits even where long is 32.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// Counts the processors the calling thread may run on: pinned to 2 of 16, it gives 2.
size_t usable_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A machine with more processors than a cpu_set_t holds fails here (EINVAL).
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<size_t>(CPU_COUNT(&set));
  // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

void limit_memory_pools(int pools) { ::mallopt(M_ARENA_MAX, pools); }

// A fixed M_MMAP_THRESHOLD also turns off glibc's raising of it (and of M_TRIM_THRESHOLD).
void map_large_blocks_apart(size_t bytes) { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

}  // namespace hl::platform
