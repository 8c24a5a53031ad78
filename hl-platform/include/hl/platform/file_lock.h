// Exclusive locks on lock files. The lock belongs to the open file: it ends when the LockFile
// goes (or the process ends), and the file itself stays, so that removing and recreating it
// cannot let a second holder in.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

#include "hl/models/result.h"

namespace hl::platform {

class LockFile {
 public:
  struct Options {
    // Permission bits of a created lock file, before the process's umask.
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                  std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    // false: a symbolic link at the path is refused (too_many_symbolic_link_levels), so the lock
    // cannot be redirected onto another file.
    bool follow_links = true;
  };

  // Opens the lock file, creating it when missing; no lock is taken yet.
  static hl::Result<LockFile, std::error_code> open(const std::filesystem::path& path, const Options& options);
  static hl::Result<LockFile, std::error_code> open(const std::filesystem::path& path) { return open(path, Options{}); }

  LockFile() = default;
  LockFile(LockFile&& o) noexcept;
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Takes the lock without waiting: false when another holder has it.
  hl::Result<bool, std::error_code> try_lock();
  // Waits until the lock is taken.
  hl::Result<void, std::error_code> lock();
  // Closes the file, which ends the lock.
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The home folder the system's user database names for this account (when HOME says none).
std::optional<std::filesystem::path> account_home();

}  // namespace hl::platform
