// What a lock file does the same on every system: moving it.
#include "hl/platform/file_lock.h"

#include <utility>

namespace hl::platform {

LockFile::LockFile(LockFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() { close(); }

}  // namespace hl::platform
