// The per-client lock file: an exclusive, non-blocking flock on a file that is never deleted.
#include "hl/client/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "hl/models/debug_text.h"
#include "hl/models/log.h"
#include "hl/models/product.h"

namespace hl::client {

namespace {

constexpr std::string_view kLogTarget = "hl_client::single_instance";

}  // namespace

std::string SingleInstanceError::text() const {
  switch (kind_) {
    case Kind::AlreadyRunning: return "Another instance is already running";
    case Kind::Io: return fmt::format("IO error: {} (os error {})", cause_.message(), cause_.value());
    case Kind::LockDirCreation: return "Failed to create lock directory";
  }
  return {};
}

std::string SingleInstanceError::debug_string() const {
  switch (kind_) {
    case Kind::AlreadyRunning: return "AlreadyRunning";
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {} }})", cause_.value(), models::debug_quoted(cause_.message()));
    case Kind::LockDirCreation: return "LockDirCreation";
  }
  return {};
}

std::optional<std::filesystem::path> SingleInstance::lock_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* pw = getpwuid(getuid());
      home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') return std::nullopt;
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / models::kProductFolder / "client_locks";
}

Result<SingleInstance, SingleInstanceError> SingleInstance::create(std::string_view name) {
  std::optional<std::filesystem::path> dir = lock_dir();
  if (!dir) return err(SingleInstanceError::lock_dir_creation());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return err(SingleInstanceError::lock_dir_creation());

  std::filesystem::path path = *dir / std::string(name);
  log::debug(kLogTarget, "SingleInstance lockfile: {}", models::debug_quoted(path.string()));

  // O_NOFOLLOW: a symbolic link at the lock path is never followed, so the lock cannot be
  // redirected onto some other file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) {
      log::error(kLogTarget, "Another instance is already running");
      return err(SingleInstanceError::already_running());
    }
    return err(SingleInstanceError::io(std::error_code(e, std::system_category())));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      log::error(kLogTarget, "Another instance is already running");
      return err(SingleInstanceError::already_running());
    }
    return err(SingleInstanceError::io(std::error_code(e, std::system_category())));
  }
  return SingleInstance(fd, std::move(path));
}

SingleInstance::SingleInstance(int fd, std::filesystem::path path)
    : fd_(fd), locked_(std::make_shared<std::atomic<bool>>(true)), path_(std::move(path)) {}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::move(other.locked_)), path_(std::move(other.path_)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::move(other.locked_);
    path_ = std::move(other.path_);
  }
  return *this;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (!locked_ || !locked_->exchange(false)) return;
  // Closing the only descriptor of this open file releases the flock; the file stays.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace hl::client
