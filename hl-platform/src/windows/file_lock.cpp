// Windows: LockFileEx on a lock file opened without delete sharing. Delete sharing is left out
// on purpose: with it another process could delete the held file (newer systems remove the
// name at once) and create a fresh one to lock, and two holders would run.
#include "hl/platform/file_lock.h"

#include <shlobj.h>

#include <utility>

#include "win.h"

namespace hl::platform {

namespace {

// The whole file, as far as a lock can reach.
std::error_code lock_range(HANDLE h, DWORD flags) {
  OVERLAPPED at{};
  if (::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at)) return {};
  return win::last_error();
}

}  // namespace

hl::Result<LockFile, std::error_code> LockFile::open(const std::filesystem::path& path, const Options& options) {
  const std::wstring name = win::system_path(path);
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h = options.follow_links
                 ? ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr)
                 : win::open_no_follow(name, GENERIC_READ | GENERIC_WRITE, kShare, OPEN_ALWAYS, 0);
  if (h == INVALID_HANDLE_VALUE) return hl::err(win::last_error());
  if (!options.follow_links && win::handle_is_link(h)) {
    ::CloseHandle(h);
    return hl::err(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  return LockFile(win::handle_slot(h));
}


void LockFile::close() {
  // Closing the handle ends its locks.
  if (fd_ >= 0) ::CloseHandle(win::slot_handle(std::exchange(fd_, -1)));
}

hl::Result<bool, std::error_code> LockFile::try_lock() {
  const std::error_code e = lock_range(win::slot_handle(fd_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
  if (!e) return true;
  if (e == std::errc::resource_unavailable_try_again) return false;  // ERROR_LOCK_VIOLATION: held
  return hl::err(e);
}

hl::Result<void, std::error_code> LockFile::lock() {
  if (auto e = lock_range(win::slot_handle(fd_), LOCKFILE_EXCLUSIVE_LOCK)) return hl::err(e);
  return {};
}

std::optional<std::filesystem::path> account_home() {
  PWSTR found = nullptr;
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &found)))
    out = std::filesystem::path(std::wstring(found));
  ::CoTaskMemFree(found);
  return out;
}

}  // namespace hl::platform
