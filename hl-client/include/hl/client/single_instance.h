// The per-user lock that keeps a second client of the same name, host and port from running.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "hl/models/result.h"
#include "hl/platform/file_lock.h"

namespace hl::client {

class SingleInstanceError {
 public:
  enum class Kind { AlreadyRunning, Io, LockDirCreation };

  static SingleInstanceError already_running() { return SingleInstanceError(Kind::AlreadyRunning, {}); }
  static SingleInstanceError io(std::error_code cause) { return SingleInstanceError(Kind::Io, cause); }
  static SingleInstanceError lock_dir_creation() { return SingleInstanceError(Kind::LockDirCreation, {}); }

  Kind kind() const { return kind_; }
  // The operating-system error of an Io failure; empty for the other kinds.
  std::error_code cause() const { return cause_; }

  // "Another instance is already running", "IO error: <os text>", "Failed to create lock directory".
  std::string text() const;
  // "AlreadyRunning", "Io(Os { code: 13, message: \"Permission denied\" })", "LockDirCreation".
  std::string debug_string() const;

 private:
  SingleInstanceError(Kind kind, std::error_code cause) : kind_(kind), cause_(cause) {}
  Kind kind_;
  std::error_code cause_;
};

// Holds an exclusive flock on <local data>/hourloom/client_locks/<name> from create() until it
// is destroyed. The file itself is never deleted: a lock on a file that can be removed and
// created again would not exclude anything. The kernel drops the lock with the process, so a
// client that crashed never blocks the next one.
class SingleInstance {
 public:
  static Result<SingleInstance, SingleInstanceError> create(std::string_view name);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  bool locked() const { return locked_ && locked_->load(); }
  const std::filesystem::path& path() const { return path_; }

  // <local data folder>/hourloom/client_locks, or nullopt when there is no local data folder
  // ($XDG_DATA_HOME when absolute, else ~/.local/share).
  static std::optional<std::filesystem::path> lock_dir();

 private:
  SingleInstance(platform::LockFile file, std::filesystem::path path);
  void release();

  platform::LockFile file_;
  std::shared_ptr<std::atomic<bool>> locked_;
  std::filesystem::path path_;
};

}  // namespace hl::client
