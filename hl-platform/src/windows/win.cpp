// Windows: text conversion, long paths, error codes and handle slots for the other files here.
#include <winsock2.h>

#include "win.h"

#include "hl/models/os_error.h"
#include "hl/platform/quoted_argument.h"

#include <mutex>

namespace hl::platform::win {

namespace {

// The system's errors that the callers compare with std::errc.
struct Mapped {
  // Holds GetLastError and WSAGetLastError values alike, and WAIT_TIMEOUT, a wait result, as well.
  DWORD code;
  std::errc errc;
};
// Several codes may share one errc, so the mapping can't be turned back into the code. error()
// takes the first row that matches, so a second row for the same code would have no effect.
constexpr Mapped kMapped[] = {
    {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
    {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
    {ERROR_INVALID_DRIVE, std::errc::no_such_file_or_directory},
    {ERROR_BAD_NETPATH, std::errc::no_such_file_or_directory},
    {ERROR_FILE_EXISTS, std::errc::file_exists},
    {ERROR_ALREADY_EXISTS, std::errc::file_exists},
    {ERROR_ACCESS_DENIED, std::errc::permission_denied},
    {ERROR_SHARING_VIOLATION, std::errc::permission_denied},
    {ERROR_LOCK_VIOLATION, std::errc::resource_unavailable_try_again},
    {ERROR_INVALID_HANDLE, std::errc::bad_file_descriptor},
    {ERROR_NOT_ENOUGH_MEMORY, std::errc::not_enough_memory},
    {ERROR_OUTOFMEMORY, std::errc::not_enough_memory},
    {ERROR_INVALID_PARAMETER, std::errc::invalid_argument},
    {ERROR_INVALID_NAME, std::errc::invalid_argument},
    {ERROR_DIRECTORY, std::errc::not_a_directory},
    {ERROR_DIR_NOT_EMPTY, std::errc::directory_not_empty},
    {ERROR_DISK_FULL, std::errc::no_space_on_device},
    {ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device},
    {ERROR_NOT_SAME_DEVICE, std::errc::cross_device_link},
    {ERROR_BROKEN_PIPE, std::errc::broken_pipe},
    {ERROR_NO_DATA, std::errc::broken_pipe},
    {ERROR_NOT_SUPPORTED, std::errc::not_supported},
    {ERROR_CALL_NOT_IMPLEMENTED, std::errc::function_not_supported},
    {ERROR_CANT_RESOLVE_FILENAME, std::errc::too_many_symbolic_link_levels},
    {ERROR_TIMEOUT, std::errc::timed_out},
    {WAIT_TIMEOUT, std::errc::timed_out},
    {ERROR_FILENAME_EXCED_RANGE, std::errc::filename_too_long},
    {WSAEADDRINUSE, std::errc::address_in_use},
    {WSAEACCES, std::errc::address_in_use},  // another program holds the port exclusively
    {WSAECONNREFUSED, std::errc::connection_refused},
    {WSAECONNRESET, std::errc::connection_reset},
    {WSAECONNABORTED, std::errc::connection_aborted},
    {WSAESHUTDOWN, std::errc::broken_pipe},
    {WSAENOTCONN, std::errc::not_connected},
    {WSAETIMEDOUT, std::errc::timed_out},
    {WSAEWOULDBLOCK, std::errc::operation_would_block},
    {WSAEINTR, std::errc::interrupted},
    {WSAENOTSOCK, std::errc::not_a_socket},
};

// The comma expression runs the call while this file's globals are initialized and keeps true just
// to have something to store. Globals of one file are initialized from top to bottom, so this runs
// before kSystemTextReady.
const bool kProgramDataReady = (prepare_program_data(), true);
// Messages then carry the system's text for its own codes, not the C runtime's for an errno value.
const bool kSystemTextReady =
    (models::set_system_error_text([](int code) { return system_text(static_cast<DWORD>(code)); }), true);

// MAX_PATH is 260 and an 8.3 file name takes 12, which leaves 248.
constexpr size_t kOldPathLimit = 248;  // what CreateDirectoryW takes; MAX_PATH less a file name

}  // namespace

std::wstring wide(std::string_view utf8) {
  // The conversion call reports a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only measures. As the length is passed explicitly, no terminator is counted:
  // two bytes that encode U+00E9 give n = 1, and a four-byte sequence gives n = 2, a surrogate
  // pair.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // Measures, then converts, as in wide(): n is the exact byte count without a terminator.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool valid_utf16(std::wstring_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The end test comes first, so text[i + 1] is read only when it exists.
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // Steps over the low half of the pair; otherwise the next round would take it for a lone
      // one.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // A low surrogate met here has no high one before it, since the branch above skips those in
      // pairs.
      return false;
    }
  }
  return true;
}

std::wstring system_path(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (given.starts_with(L"\\\\?\\") || given.empty()) return given;
  // With no buffer the count includes the terminator; the second call returns it without. For
  // "C:\a" that is 5, then 4, and the resize drops the extra character.
  DWORD n = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  // There is no way to report an error from here, so the path goes back as given and the caller's
  // file call meets it.
  if (n == 0) return given;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(given.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // A full path of 247 characters stays plain and one of 248 gets the prefix. The prefix turns off
  // the system's own path parsing, so it may only go on after "..", "." and forward slashes have
  // been resolved above.
  if (full.size() < kOldPathLimit) return full;
  // "\\server\share" becomes "\\?\UNC\server\share"; substr(2) drops the two leading backslashes.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::error_code error(DWORD code) {
  for (const Mapped& m : kMapped)
    if (m.code == code) return std::make_error_code(m.errc);
  // A code without a row keeps its number in the system category.
  return {static_cast<int>(code), std::system_category()};
}

std::string system_text(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer through the cast argument.
  // On failure n is 0 and text stays null, which makes an empty view below.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view shown(text, n);
  while (!shown.empty() && (shown.back() == L'\r' || shown.back() == L'\n' || shown.back() == L' ')) shown.remove_suffix(1);
  // The text is copied out before the buffer that `shown` points into is freed.
  std::string out = shown.empty() ? std::string("Unknown error") : utf8(shown);
  if (text != nullptr) ::LocalFree(text);
  return out;
}

HANDLE descriptor_handle(int slot) {
  if (slot == 1) return ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (slot == 2) return ::GetStdHandle(STD_ERROR_HANDLE);
  return slot_handle(slot);
}

bool is_link(DWORD attributes, DWORD reparse_tag) {
  // The tag has a meaning only when the attribute is set. Reparse points that don't stand for
  // another name don't count as links.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
}

HANDLE open_no_follow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  // BACKUP_SEMANTICS is what lets CreateFileW open a directory; OPEN_REPARSE_POINT stops it from
  // following the link.
  return ::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                       flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool handle_is_link(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  // A failed query is answered as "not a link".
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
  return is_link(info.FileAttributes, info.ReparseTag);
}

std::wstring quoted_argument(std::wstring_view arg) { return platform::quoted_argument(arg); }

std::error_code write_handle(HANDLE h, std::string_view bytes, size_t* written) {
  if (written) *written = 0;
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so larger data goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three calls.
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD n = 0;
    // On failure *written still tells how much the earlier calls wrote. The error is read at once,
    // before another call can replace it.
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return last_error();
    // A call may take less than the chunk; the loop goes on with the rest.
    bytes.remove_prefix(n);
    if (written) *written += n;
  }
  return {};
}

void ensure_winsock() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished.
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace hl::platform::win
