// Linux: open(2) and flock(2) (a lock file that is deleted and recreated would not exclude with
// other mechanisms); the user database through getpwuid.
#include "hl/platform/file_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace hl::platform {

namespace {

std::error_code last_error(int e = errno) { return {e, std::system_category()}; }

}  // namespace

// Opens or creates the file without locking it, and without O_TRUNC, so what a current holder
// wrote there stays.
hl::Result<LockFile, std::error_code> LockFile::open(const std::filesystem::path& path, const Options& options) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.mode));
  if (fd < 0) return hl::err(last_error());
  return LockFile(fd);
}


void LockFile::close() {
  // Closing the last descriptor of this open file also drops its flock. Storing -1 makes a second
  // call do nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// False means that another open of the file holds the lock, which is an expected answer and not an
// error.
hl::Result<bool, std::error_code> LockFile::try_lock() {
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return hl::err(last_error());
}

hl::Result<void, std::error_code> LockFile::lock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX) == 0) return {};
    if (errno != EINTR) return hl::err(last_error());
  }
}

std::optional<std::filesystem::path> account_home() {
  // getpwuid returns static storage that a later lookup may overwrite, so the folder is copied
  // into a path before returning.
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return std::nullopt;
  return std::filesystem::path(pw->pw_dir);
}

}  // namespace hl::platform
