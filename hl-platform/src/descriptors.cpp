// What an open file does the same on every system: moving and closing it.
#include "hl/platform/descriptors.h"

namespace hl::platform {

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::error_code OpenFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  return close_descriptor(fd);
}

}  // namespace hl::platform
