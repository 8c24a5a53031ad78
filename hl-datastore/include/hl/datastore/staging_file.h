// StagingFile: an open file that an export request carries to the worker and back.
#pragma once

#include <string>

#include "hl/models/result.h"

namespace hl::datastore {

// Owns one file descriptor, closed on destruction. Move-only.
class StagingFile {
 public:
  StagingFile() = default;
  explicit StagingFile(int fd) : fd_(fd) {}
  StagingFile(StagingFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StagingFile& operator=(StagingFile&& o) noexcept;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() { close(); }

  // An anonymous read-write file in the temporary folder ($TMPDIR, else /tmp) that the
  // system deletes when its last descriptor is closed. The error is the system's text.
  static hl::Result<StagingFile, std::string> create_anonymous();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

}  // namespace hl::datastore
