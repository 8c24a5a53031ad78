// StagingFile: an owned file descriptor for export requests.
#include "hl/datastore/staging_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return StagingFile(fd);
  // File systems without O_TMPFILE: a named file removed at once.
  std::string name = dir + "/hl-staging-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return hl::err(std::string(std::strerror(errno)));
  ::unlink(name.c_str());
  return StagingFile(fd);
}

}  // namespace hl::datastore
