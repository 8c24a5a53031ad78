// What the file calls share on every system: moving an append file.
#include "hl/platform/files.h"

#include <utility>

namespace hl::platform {

AppendFile::AppendFile(AppendFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), owned_(o.owned_), size_at_open_(o.size_at_open_) {}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    owned_ = o.owned_;
    size_at_open_ = o.size_at_open_;
  }
  return *this;
}

}  // namespace hl::platform
