// What the Windows implementation shares: UTF-8 <-> UTF-16, paths in the form the wide calls
// take (absolute, with the long-path prefix when they are long), the system's errors as
// std::error_code, and handles carried in the int slots of the public headers.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace hl::platform::win {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8(std::wstring_view text);
// Whether `text` is UTF-16 without lone surrogates.
bool valid_utf16(std::wstring_view text);

// The path as the wide file calls take it: made absolute, and given the "\\?\" (or
// "\\?\UNC\") prefix when it is too long for the old limit, so paths past 260 characters work
// without the system's opt-in.
std::wstring system_path(const std::filesystem::path& path);

// The system error `code` (GetLastError, WSAGetLastError) as an error code. The common ones
// compare equal to their std::errc (file_exists, no_such_file_or_directory, ...).
std::error_code error(DWORD code);
inline std::error_code last_error() { return error(::GetLastError()); }
// The system's own text of `code` in the user's language, without the line break it ends with;
// "Unknown error" for a code the system has no text for. Inserts ("%1") are left as they are.
std::string system_text(DWORD code);

// Handles travel in the headers' int slots: the system keeps a handle's value in 32 bits.
inline int handle_slot(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
inline HANDLE slot_handle(int slot) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(slot)); }
// The standard streams' slots (1, 2), which no real handle takes (those are multiples of 4),
// stand for the process's standard output and error.
HANDLE descriptor_handle(int slot);

// Whether the file's attributes and reparse tag make it a link: a symbolic link, a junction
// or another name surrogate.
bool is_link(DWORD attributes, DWORD reparse_tag);
// Opens `path` itself (a link, not what it names) for reading its attributes; INVALID_HANDLE_VALUE
// on failure.
HANDLE open_no_follow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
// Whether the open handle's file is a link (see is_link).
bool handle_is_link(HANDLE h);

// An owned handle, closed with the object.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// One argument of a command line, quoted the way the C runtime's parser reads it back
// (hl/platform/quoted_argument.h).
std::wstring quoted_argument(std::wstring_view arg);

// Writes all of `bytes` to the handle.
std::error_code write_handle(HANDLE h, std::string_view bytes, size_t* written = nullptr);

}  // namespace hl::platform::win

namespace hl::platform::win {

// Starts Winsock once for the process (it stays up until the process ends).
void ensure_winsock();

// Points ICU and the time-zone library at the data beside the executable. Runs before main.
void prepare_program_data();

}  // namespace hl::platform::win
