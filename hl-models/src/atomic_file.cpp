// Atomic whole-file replacement: exclusive temporary file, fsync, rename, fsync of the folder.
#include "hl/models/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace hl {
namespace {

// Replaces a whole file in one step: write_file_atomic writes the contents to a dot-named sibling
// with a random suffix, syncs and closes it, renames it over the target, then syncs the folder.
// The sibling lives in the target's own folder because rename cannot cross filesystems. A failure
// after creation and up to the rename removes the sibling and leaves the target as it was. Error
// text comes from errno, so it must be built before a cleanup call can change errno.
std::string errno_text(std::string_view step, const std::filesystem::path& p) {
  return fmt::format("{} {}: {}", step, p.string(), std::strerror(errno));
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

Result<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
  // A bare file name has an empty parent path, which open would reject as a folder.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp;
  int fd = -1;
  // O_EXCL with O_NOFOLLOW: a planted file or link under the temporary name is never written through.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a name clash draws a new suffix; any other error ends the loop at once.
    if (fd < 0 && errno != EEXIST) return err(errno_text("Failed to create", tmp));
  }
  if (fd < 0) return err(errno_text("Failed to create", tmp));

  auto fail = [&](std::string_view step) {
    std::string text = errno_text(step, tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(std::move(text));
  };
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to write");
    }
    // write may take fewer bytes than asked, so the next round resumes at the new offset.
    done += static_cast<size_t>(n);
  }
  // Must come before the rename, or a crash could leave the target name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("Failed to sync");
  // Not routed through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    std::string text = errno_text("Failed to close", tmp);
    ::unlink(tmp.c_str());
    return err(std::move(text));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string text = errno_text("Failed to rename onto", path);
    ::unlink(tmp.c_str());
    return err(std::move(text));
  }
  // The new file is already in place here, so a folder that cannot be opened or synced does not
  // turn the result into an error.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace hl
