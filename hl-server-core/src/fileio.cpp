// Whole-file reads and writes over file descriptors.
#include "hl/server/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace hl::server::fileio {

// Reads from the descriptor's current position to the end and leaves it open. On an error the
// bytes read so far are dropped and errno is returned.
hl::Result<std::string, int> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hl::err(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

hl::Result<std::string, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hl::err(errno);
  // The result already holds the read's errno, so close cannot overwrite it.
  auto r = read_fd(fd);
  ::close(fd);
  return r;
}

hl::Result<void, int> write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next call offers the
    // remaining 6.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hl::err(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace hl::server::fileio
