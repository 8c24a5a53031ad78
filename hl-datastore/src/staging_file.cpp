// StagingFile: an owned file descriptor for export requests.
#include "hl/datastore/staging_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hl/platform/files.h"

namespace hl::datastore {

StagingFile& StagingFile::operator=(StagingFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void StagingFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

hl::Result<StagingFile, std::string> StagingFile::create_anonymous() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  auto fd = platform::open_anonymous_file(dir);
  if (!fd) return hl::err(fd.error().message());
  return StagingFile(*fd);
}

}  // namespace hl::datastore
