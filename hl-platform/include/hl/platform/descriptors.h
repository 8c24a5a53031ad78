// Reads and writes through open descriptors (files, pipes, nameless staging files), an owned
// handle on one open file, and a read-only view of a file in memory. Errors are the system's
// error codes; callers word them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "hl/models/result.h"

namespace hl::platform {

// Reads at most buffer.size() bytes, what is there now; 0 at the end. Interrupted reads are
// retried.
hl::Result<size_t, std::error_code> read_some(int fd, std::span<char> buffer);
// Writes all of `bytes`, retrying short and interrupted writes.
hl::Result<void, std::error_code> write_all(int fd, std::string_view bytes);
// Moves the descriptor's offset back to the start of the file.
hl::Result<void, std::error_code> rewind(int fd);
// Closes the descriptor (it is gone either way) and tells what the close reported.
std::error_code close_descriptor(int fd);

// One open file, closed with the object (or by close(), which reports the error).
class OpenFile {
 public:
  // Opens for reading, following links.
  static hl::Result<OpenFile, std::error_code> open_for_reading(const std::filesystem::path& path);
  // Creates a new file for writing: never an existing one and never through a symbolic link
  // (file_exists for both). `mode` applies before the process's umask.
  static hl::Result<OpenFile, std::error_code> create_new(const std::filesystem::path& path,
                                                          std::filesystem::perms mode);

  OpenFile() = default;
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { (void)close(); }

  bool is_open() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  hl::Result<size_t, std::error_code> read_some(std::span<char> buffer) { return platform::read_some(fd_, buffer); }
  hl::Result<void, std::error_code> write_all(std::string_view bytes) { return platform::write_all(fd_, bytes); }
  hl::Result<void, std::error_code> rewind() { return platform::rewind(fd_); }
  // The file's size now.
  hl::Result<uint64_t, std::error_code> size() const;
  // Sets the permission bits exactly (not masked).
  hl::Result<void, std::error_code> set_mode(std::filesystem::perms mode);
  // Closes the file; what the close reported (none when it was not open).
  std::error_code close();

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The first `size` bytes of a file, mapped read-only into memory while the object lives. A
// size of 0 maps nothing (after the file was opened, so a missing file is still an error).
class MappedFile {
 public:
  static hl::Result<MappedFile, std::error_code> open(const std::filesystem::path& path, size_t size);

  MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; o.size_ = 0; }
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }

 private:
  MappedFile(void* data, size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace hl::platform
