// Windows: BCryptGenRandom, localtime_s, the environment through the wide calls (the C
// runtime's copy kept in step for getenv readers), heap trimming.
#include "hl/platform/system.h"

#include "win.h"  // windows.h before the other system headers

#include <bcrypt.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <locale.h>
#include <thread>

#include <fmt/format.h>

#include "hl/models/text.h"

namespace hl::platform {

hl::Result<void, std::error_code> random_bytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ULONG chunk = out.size() - got > 0x10000000 ? 0x10000000 : static_cast<ULONG>(out.size() - got);
    const NTSTATUS s = ::BCryptGenRandom(nullptr, out.data() + got, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (s < 0) return hl::err(std::make_error_code(std::errc::io_error));
    got += chunk;
  }
  return {};
}

// The C runtime's %z is the zone's name ("W. Europe Standard Time"); the offset ("+0100") that
// it means elsewhere is put in its place before the rest is formatted.
std::string format_local_time(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_s(&tm, &t);
  std::tm as_utc = tm;
  const long long offset_minutes = static_cast<long long>(::_mkgmtime(&as_utc) - t) / 60;
  const std::string offset = fmt::format("{}{:02}{:02}", offset_minutes < 0 ? '-' : '+',
                                         std::llabs(offset_minutes) / 60, std::llabs(offset_minutes) % 60);
  std::string pattern;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'z') {
      pattern += offset;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      pattern += "%%";
      ++p;
    } else {
      pattern += *p;
    }
  }
  char buf[256];
  const size_t n = std::strftime(buf, sizeof buf, pattern.c_str(), &tm);
  return std::string(buf, n);
}

double c_locale_strtod(const std::string& text) {
  static const _locale_t c_locale = ::_create_locale(LC_ALL, "C");
  return ::_strtod_l(text.c_str(), nullptr, c_locale);
}

hl::Result<void, std::error_code> set_env(const std::string& name, const std::string& value) {
  const std::wstring n = win::wide(name), v = win::wide(value);
  // Libraries read the C runtime's copy. It cannot hold an empty value: given one, it removes
  // the variable, also from the process's environment, so the system's value is set after it.
  ::_wputenv_s(n.c_str(), v.c_str());
  if (!::SetEnvironmentVariableW(n.c_str(), v.c_str())) return hl::err(win::last_error());
  return {};
}

void unset_env(const std::string& name) {
  const std::wstring n = win::wide(name);
  ::SetEnvironmentVariableW(n.c_str(), nullptr);
  ::_wputenv_s(n.c_str(), L"");
}

namespace {

std::optional<std::wstring> wide_env(const std::string& name) {
  const std::wstring n = win::wide(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(n.c_str(), value.data(), size);
  value.resize(size);
  return value;
}

}  // namespace

// The system keeps the environment as UTF-16; "as the system keeps it" is its UTF-8 form.
std::optional<std::string> env_value(const std::string& name) {
  std::optional<std::wstring> value = wide_env(name);
  if (!value) return std::nullopt;
  return win::utf8(*value);
}

std::optional<std::string> env_text(const std::string& name) {
  std::optional<std::wstring> value = wide_env(name);
  if (!value || !win::valid_utf16(*value)) return std::nullopt;
  return win::utf8(*value);
}

std::optional<std::string> time_zone_setting() {
  std::optional<std::string> tz = env_value("TZ");
  if (!tz) return std::nullopt;
  if (!tz->empty() && tz->front() == ':') tz->erase(0, 1);
  return tz;
}

// Writes to a closed pipe fail with ERROR_NO_DATA here; nothing ends the process.
void ignore_broken_pipes() {}

void enable_console_colours() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode))
    ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int process_id() { return static_cast<int>(::GetCurrentProcessId()); }

void give_memory_back() { ::_heapmin(); }

uint64_t physical_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

// Within the processor group the process runs in.
size_t usable_processor_count() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    size_t n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The system's heap has no per-thread pools to limit.
void limit_memory_pools(int) {}

// The system's heap already takes blocks this large straight from virtual memory and returns
// them when they are freed.
void map_large_blocks_apart(size_t) {}

}  // namespace hl::platform
