// Windows implementation of the install layer: FlushFileBuffers over a tree, MoveFileExW, and
// starting the installed program in place of this one or an installer through the shell.
#include "hl/platform/install.h"

#include <atomic>
#include <random>

#include "hl/platform/system.h"
#include "win.h"

#include <shellapi.h>

namespace hl::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::error_code sync_one(const fs::path& path) {
  // A folder's handle needs backup semantics; it can be flushed on NTFS only, and elsewhere
  // its entries are as durable as the file system makes them.
  win::Handle h(win::open_no_follow(win::system_path(path), GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0));
  if (!h.valid()) return win::last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool folder = ::GetFileInformationByHandle(h.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  if (!::FlushFileBuffers(h.get()) && !folder) return win::last_error();
  return {};
}

std::wstring random_letters(size_t n) {
  static constexpr wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[16];
  std::wstring out;
  if (!random_bytes(std::span(bytes, n))) {
    static std::atomic<unsigned> counter{0};
    std::mt19937 rng(::GetTickCount() ^ ::GetCurrentProcessId() ^ counter++);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(rng());
  }
  for (size_t i = 0; i < n; ++i) out += kLetters[bytes[i] % 62];
  return out;
}

}  // namespace

std::error_code sync_path(const fs::path& path) { return sync_one(path); }

std::error_code exchange_paths(const fs::path&, const fs::path&) {
  // The system has no call that swaps two names in one step.
  return std::make_error_code(std::errc::not_supported);
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused (ERROR_ALREADY_EXISTS).
  if (::MoveFileExW(win::system_path(from).c_str(), win::system_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return win::last_error();
}

bool folder_writable(const fs::path& folder) {
  const std::wstring probe = win::system_path(folder / (L".hl-write-probe-" + random_letters(8)));
  HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

tl::expected<fs::path, std::error_code> make_unique_folder(const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path name = fs::path(win::wide(prefix) + random_letters(6));
    if (::CreateDirectoryW(win::system_path(name).c_str(), nullptr)) return name;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return tl::unexpected(win::last_error());
  }
  return tl::unexpected(std::make_error_code(std::errc::file_exists));
}

tl::expected<UniqueFile, std::error_code> make_unique_file(const std::string& prefix, const std::string& suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path name = fs::path(win::wide(prefix) + random_letters(6) + win::wide(suffix));
    HANDLE h = ::CreateFileW(win::system_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return UniqueFile{win::handle_slot(h), name};
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return tl::unexpected(win::error(e));
  }
  return tl::unexpected(std::make_error_code(std::errc::file_exists));
}

// The system cannot replace a process's program: the new one is started with this one's
// console, environment and folder, and inherits no handle (locks, sockets and pipes stay
// here and go with this process), then this process ends.
std::error_code exec_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  if (words.empty()) words.push_back(program.string());
  std::wstring line;
  for (const std::string& w : words) {
    if (!line.empty()) line += L' ';
    line += win::quoted_argument(win::wide(w));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(win::system_path(program).c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi))
    return win::last_error();
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ::ExitProcess(0);
}

std::error_code open_with_shell(const fs::path& file, const std::string& parameters) {
  // The shell takes no "\\?\" long-path form.
  const std::wstring path = fs::path(file).make_preferred().wstring(), params = win::wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No dialog of the shell's own; the call returns once the program has been started.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = path.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) return win::last_error();
  return {};
}

tl::expected<fs::path, std::error_code> own_executable() {
  std::wstring buf(512, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return tl::unexpected(win::last_error());
    if (n < buf.size()) {
      buf.resize(n);
      if (buf.starts_with(L"\\\\?\\") && !buf.starts_with(L"\\\\?\\UNC\\")) buf.erase(0, 4);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace hl::platform
