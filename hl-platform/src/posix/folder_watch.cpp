// The folder watch on inotify.
#include "hl/platform/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace hl::platform {

tl::expected<FolderWatch, std::error_code> FolderWatch::open(const std::filesystem::path& folder) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
  // IN_ONLYDIR makes the call fail when the path is not a folder. Entries inside subfolders are
  // not watched.
  if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ONLYDIR) < 0) {
    const int e = errno;
    ::close(fd);
    return tl::unexpected(std::error_code(e, std::system_category()));
  }
  return FolderWatch(fd);
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<std::vector<std::string>, std::error_code> FolderWatch::next() {
  // inotify refuses a read into a buffer too small for the next event; this one holds 16 with the
  // longest names.
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(std::error_code(n < 0 ? errno : EIO, std::system_category()));
    std::vector<std::string> names;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // The kernel sends this once the watch is gone, as when the folder is deleted. No further
      // events would come, so waiting on would block for good.
      if (e->mask & IN_IGNORED) return tl::unexpected(std::error_code(ENOENT, std::system_category()));
      if (e->len > 0 && !(e->mask & IN_ISDIR)) names.emplace_back(e->name);
      // len covers the name with its NUL padding, so this lands on the next event.
      p += sizeof(inotify_event) + e->len;
    }
    if (!names.empty()) return names;
  }
}

}  // namespace hl::platform
