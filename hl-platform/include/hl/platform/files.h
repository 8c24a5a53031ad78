// File operations whose durability or atomicity matters: writing a file and flushing it to the
// device, reading one whole, replacing a file by rename, removing one, flushing a folder's entries.
// Errors are the system's error codes; callers word them.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "hl/models/result.h"

namespace hl::platform {

// The step of a file operation that failed, with the system's error.
enum class FileStep { Open, Read, Write, Sync, Close };
struct FileFailure {
  FileStep step;
  std::error_code error;
};

struct FileWrite {
  enum class Creation {
    Exclusive,  // a new file: never an existing one, never through a symbolic link
    Truncate,   // created, or emptied when it exists
  };
  Creation creation = Creation::Exclusive;
  // Permission bits of a created file, before the process's umask.
  std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  // Set exactly (not masked) before the file is closed.
  std::optional<std::filesystem::perms> exact_mode;
  // Flushed to the device before it is closed.
  bool durable = true;
};

// Writes `bytes` as the whole file (a failure to create it is FileStep::Open). A failure leaves
// whatever was written in place: removing a partial file is the caller's decision.
hl::Result<void, FileFailure> write_file(const std::filesystem::path& path, std::string_view bytes,
                                         const FileWrite& how = {});

struct FileRead {
  bool follow_links = true;   // false: a symbolic link at the path is refused
  // true: anything but a regular file is refused (EINVAL), and opening never waits (a FIFO
  // does not block the call).
  bool regular_only = false;
  size_t max_bytes = SIZE_MAX;  // at most this many bytes from the start
};
// The whole file's bytes.
hl::Result<std::string, FileFailure> read_file(const std::filesystem::path& path, const FileRead& how = {});

// Renames `from` over `to`, replacing a file there, in one step.
hl::Result<void, std::error_code> replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file or a symbolic link (never what it points to, never a folder); a missing one
// is no error.
hl::Result<void, std::error_code> remove_file(const std::filesystem::path& path);

// Flushes a folder's entries (a rename or a new file in it), as far as the system allows; a
// folder that cannot be opened is left alone, and a link to a folder is followed. The refusing
// rename and the flush of a given file or tree are in install.h (rename_no_replace, sync_path).
void sync_folder(const std::filesystem::path& folder);

// Whether `path` itself (not what it names) is a link: a symbolic link, and on Windows also a
// junction or another name-surrogate reparse point. False when it cannot be told.
bool is_link(const std::filesystem::path& path);

// Whether this process may run the file at `path` (following links).
bool may_execute(const std::filesystem::path& path);

// A file opened for appending, created when missing (permission bits 0644 before the umask);
// closed with the object.
class AppendFile {
 public:
  static hl::Result<AppendFile, std::error_code> open(const std::filesystem::path& path);
  // The process's standard output and error streams (never closed by the object).
  static AppendFile standard_output() { return AppendFile(1, false, 0); }
  static AppendFile standard_error() { return AppendFile(2, false, 0); }

  AppendFile() = default;
  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { close(); }

  // The file's size when it was opened.
  uint64_t size_at_open() const { return size_at_open_; }
  // Writes all of `text`; `written` is set to the bytes that went out, also on failure.
  hl::Result<void, std::error_code> write(std::string_view text, size_t& written);
  void close();
  bool is_open() const { return fd_ >= 0; }
  // Whether the open file is a terminal (so that colour sequences mean something there).
  bool is_terminal() const;

 private:
  AppendFile(int fd, bool owned, uint64_t size) : fd_(fd), owned_(owned), size_at_open_(size) {}
  int fd_ = -1;
  bool owned_ = true;
  uint64_t size_at_open_ = 0;
};

// A pipe: the read end and the write end, both closed on exec. The caller owns (and closes)
// the descriptors.
struct PipeEnds {
  int read = -1;
  int write = -1;
};
hl::Result<PipeEnds, std::error_code> open_pipe();

// A new file in `folder` that has no name (removed at once where the file system cannot make
// a nameless one), open for reading and writing, closed on exec; the caller owns the descriptor.
hl::Result<int, std::error_code> open_anonymous_file(const std::filesystem::path& folder);

}  // namespace hl::platform
