// Windows: CreateFileW with every share mode (readers of a log or a database never block a
// rename or a replace here, and the other way round), FlushFileBuffers, MoveFileExW with
// REPLACE_EXISTING | WRITE_THROUGH, anonymous pipes, delete-on-close staging files.
#include "hl/platform/files.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "win.h"

namespace hl::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD read_only_attribute(std::filesystem::perms mode) {
  using std::filesystem::perms;
  return (mode & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none
             ? FILE_ATTRIBUTE_READONLY
             : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace

hl::Result<void, FileFailure> write_file(const std::filesystem::path& path, std::string_view bytes,
                                         const FileWrite& how) {
  const bool exclusive = how.creation == FileWrite::Creation::Exclusive;
  // CREATE_NEW never opens an existing name, so a link standing there is never written through.
  HANDLE h = ::CreateFileW(win::system_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                           exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return hl::err(FileFailure{FileStep::Open, win::last_error()});
  win::Handle file(h);
  if (auto e = win::write_handle(h, bytes)) return hl::err(FileFailure{FileStep::Write, e});
  if (how.durable && !::FlushFileBuffers(h)) return hl::err(FileFailure{FileStep::Sync, win::last_error()});
  if (how.exact_mode && read_only_attribute(*how.exact_mode) == FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info))
      return hl::err(FileFailure{FileStep::Open, win::last_error()});
    info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info))
      return hl::err(FileFailure{FileStep::Open, win::last_error()});
  }
  if (!::CloseHandle(file.release())) return hl::err(FileFailure{FileStep::Close, win::last_error()});
  return {};
}

hl::Result<std::string, FileFailure> read_file(const std::filesystem::path& path, const FileRead& how) {
  const std::wstring name = win::system_path(path);
  HANDLE h = how.follow_links ? ::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                              : win::open_no_follow(name, GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return hl::err(FileFailure{FileStep::Open, win::last_error()});
  win::Handle file(h);
  if (!how.follow_links && win::handle_is_link(h))
    return hl::err(FileFailure{FileStep::Open, std::make_error_code(std::errc::too_many_symbolic_link_levels)});
  if (how.regular_only || !how.follow_links) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return hl::err(FileFailure{FileStep::Open, win::last_error()});
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (how.regular_only && ::GetFileType(h) != FILE_TYPE_DISK))
      return hl::err(FileFailure{FileStep::Open, std::make_error_code(std::errc::invalid_argument)});
  }
  std::string out;
  char buf[65536];
  while (out.size() < how.max_bytes) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, how.max_bytes - out.size()));
    if (!::ReadFile(h, buf, want, &n, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) break;
      return hl::err(FileFailure{FileStep::Read, win::error(e)});
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

hl::Result<void, std::error_code> replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(win::system_path(from).c_str(), win::system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return hl::err(win::last_error());
  return {};
}

hl::Result<void, std::error_code> remove_file(const std::filesystem::path& path) {
  const std::wstring name = win::system_path(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return hl::err(win::error(e));
  }
  // A link to a folder (a junction, a directory symbolic link) is removed as a folder entry;
  // what it names stays. A real folder is refused.
  bool ok;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      return hl::err(std::make_error_code(std::errc::is_a_directory));
    ok = ::RemoveDirectoryW(name.c_str());
  } else {
    ok = ::DeleteFileW(name.c_str());
  }
  if (!ok) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return hl::err(win::error(e));
  }
  return {};
}

bool is_link(const std::filesystem::path& path) {
  const std::wstring name = win::system_path(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  win::Handle h(win::open_no_follow(name, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, 0));
  return h.valid() && win::handle_is_link(h.get());
}

bool may_execute(const std::filesystem::path& path) {
  // What runs on Windows is told by the name; the file only has to exist and be a file.
  const DWORD attributes = ::GetFileAttributesW(win::system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

hl::Result<AppendFile, std::error_code> AppendFile::open(const std::filesystem::path& path) {
  // Appending access only: each write lands at the end, also beside another writer. Every
  // share mode, so the file can be read, renamed away (rotation) or removed while it is open.
  HANDLE h = ::CreateFileW(win::system_path(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                           kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return hl::err(win::last_error());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    const std::error_code e = win::last_error();
    ::CloseHandle(h);
    return hl::err(e);
  }
  return AppendFile(win::handle_slot(h), true, static_cast<uint64_t>(size.QuadPart));
}


// A console: a character device whose console mode can be read.
bool AppendFile::is_terminal() const {
  if (fd_ < 0) return false;
  HANDLE h = win::descriptor_handle(fd_);
  DWORD mode = 0;
  return ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode);
}

void AppendFile::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && owned_) ::CloseHandle(win::slot_handle(fd));
}

hl::Result<void, std::error_code> AppendFile::write(std::string_view text, size_t& written) {
  if (auto e = win::write_handle(win::descriptor_handle(fd_), text, &written)) return hl::err(e);
  return {};
}

hl::Result<PipeEnds, std::error_code> open_pipe() {
  // Not inheritable: a child gets only the ends handed to it on purpose.
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return hl::err(win::last_error());
  return PipeEnds{win::handle_slot(r), win::handle_slot(w)};
}

hl::Result<int, std::error_code> open_anonymous_file(const std::filesystem::path& folder) {
  // A name nobody else guesses, gone with the last handle: delete-on-close.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = L"hl-staging-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(counter++);
    HANDLE h = ::CreateFileW(win::system_path(folder / name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                             kShareAll, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return win::handle_slot(h);
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return hl::err(win::error(e));
  }
  return hl::err(std::make_error_code(std::errc::file_exists));
}

void sync_folder(const std::filesystem::path& folder) {
  // A folder's handle opened for writing can be flushed on NTFS; elsewhere the call fails and
  // the entries are as durable as the file system makes them.
  HANDLE h = ::CreateFileW(win::system_path(folder).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  ::FlushFileBuffers(h);
  ::CloseHandle(h);
}

}  // namespace hl::platform
