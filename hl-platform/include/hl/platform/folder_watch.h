// A file-system watch on one folder (not its subfolders) for created, written and modified
// entries: inotify on Linux, ReadDirectoryChangesW on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace hl::platform {

class FolderWatch {
 public:
  // Watches `folder` for entries created, modified or closed after writing.
  static tl::expected<FolderWatch, std::error_code> open(const std::filesystem::path& folder);
  FolderWatch(FolderWatch&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderWatch& operator=(FolderWatch&&) = delete;
  ~FolderWatch();

  // Blocks until events arrive; returns the names of the entries they concern (a name may
  // appear more than once). An error ends the watch.
  tl::expected<std::vector<std::string>, std::error_code> next();

 private:
  explicit FolderWatch(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace hl::platform
