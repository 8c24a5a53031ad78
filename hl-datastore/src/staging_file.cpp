// StagingFile: an owned file descriptor for export requests.
#include "hl/datastore/staging_file.h"

#include <string>

#include "hl/models/os_error.h"
#include "hl/platform/descriptors.h"
#include "hl/platform/files.h"
#include "hl/platform/known_folders.h"

namespace hl::datastore {

StagingFile& StagingFile::operator=(StagingFile&& o) noexcept {
  if (this != &o) {
    // Overwriting fd_ without this would leak the descriptor held so far.
    close();
    fd_ = o.fd_;
    // The source gives up ownership; its later close() then skips the descriptor now held here.
    o.fd_ = -1;
  }
  return *this;
}

void StagingFile::close() {
  if (fd_ >= 0) (void)platform::close_descriptor(fd_);
  // Reset even if closing failed, so a repeated call cannot close a descriptor number reused
  // since.
  fd_ = -1;
}

hl::Result<StagingFile, std::string> StagingFile::create_anonymous() {
  auto fd = platform::open_anonymous_file(platform::temporary_folder());
  if (!fd) return hl::err(models::os_error_text(fd.error()));
  return StagingFile(*fd);
}

}  // namespace hl::datastore
