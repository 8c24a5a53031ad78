// Linux: open(2) with O_CLOEXEC everywhere, fsync(2), rename(2), unlink(2), pipe2(2), O_TMPFILE.
#include "hl/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace hl::platform {

namespace {

std::error_code last_error(int e = errno) { return {e, std::system_category()}; }

}  // namespace

// A failure after the open leaves the file in place, possibly with part of the bytes; removing it
// is up to the caller.
hl::Result<void, FileFailure> write_file(const std::filesystem::path& path, std::string_view bytes,
                                         const FileWrite& how) {
  const int flags = how.creation == FileWrite::Creation::Exclusive ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                                                   : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(how.mode));
  if (fd < 0) return hl::err(FileFailure{FileStep::Open, last_error()});
  // The error number arrives by value, read before the close here can change errno.
  auto fail = [&](FileStep step, int e) {
    ::close(fd);
    return hl::err(FileFailure{step, last_error(e)});
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileStep::Write, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (how.durable && ::fsync(fd) != 0) return fail(FileStep::Sync, errno);
  // The umask cuts the mode given to open: 0666 under umask 022 creates 0644. fchmod is not
  // subject to it, and it also changes a file that existed before.
  if (how.exact_mode && ::fchmod(fd, static_cast<mode_t>(*how.exact_mode)) != 0) return fail(FileStep::Open, errno);
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return hl::err(FileFailure{FileStep::Close, last_error()});
  return {};
}

hl::Result<std::string, FileFailure> read_file(const std::filesystem::path& path, const FileRead& how) {
  // Opening a FIFO for reading would wait for a writer before the type check below could reject
  // it; O_NONBLOCK prevents that.
  int fd = ::open(path.c_str(),
                  O_RDONLY | O_CLOEXEC | (how.follow_links ? 0 : O_NOFOLLOW) | (how.regular_only ? O_NONBLOCK : 0));
  if (fd < 0) return hl::err(FileFailure{FileStep::Open, last_error()});
  auto fail = [&](FileStep step, int e) {
    ::close(fd);
    return hl::err(FileFailure{step, last_error(e)});
  };
  if (how.regular_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(FileStep::Open, errno);
    if (!S_ISREG(st.st_mode)) return fail(FileStep::Open, EINVAL);
  }
  std::string out;
  char buf[8192];
  // A longer file is cut at max_bytes without an error. With a limit of 10000, the first read asks
  // for 8192 bytes and, if that is filled, the next for 1808.
  while (out.size() < how.max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, how.max_bytes - out.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(FileStep::Read, errno);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// An existing target is replaced in one step, so others see the old file or the new one. Both
// paths must be on the same file system, else rename fails with EXDEV.
hl::Result<void, std::error_code> replace_by_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return hl::err(last_error());
  return {};
}

hl::Result<void, std::error_code> remove_file(const std::filesystem::path& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return hl::err(last_error());
  return {};
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// access tests the real user's rights, and a folder that may be searched passes too.
bool may_execute(const std::filesystem::path& path) { return ::access(path.c_str(), X_OK) == 0; }

hl::Result<AppendFile, std::error_code> AppendFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return hl::err(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return hl::err(last_error(e));
  }
  // The size is taken before this object writes anything, so it tells what the file held when it
  // was opened.
  return AppendFile(fd, true, static_cast<uint64_t>(st.st_size));
}


bool AppendFile::is_terminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

void AppendFile::close() {
  const int fd = std::exchange(fd_, -1);
  // A descriptor that is not owned is forgotten but left open for its owner.
  if (fd >= 0 && owned_) ::close(fd);
}

hl::Result<void, std::error_code> AppendFile::write(std::string_view text, size_t& written) {
  // Kept up to date through the loop, so that after an error the caller knows how many bytes of
  // text went out.
  written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hl::err(last_error());
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

hl::Result<PipeEnds, std::error_code> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return hl::err(last_error());
  // pipe2 puts the read end first and the write end second.
  return PipeEnds{fds[0], fds[1]};
}

hl::Result<int, std::error_code> open_anonymous_file(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a named file removed at once.
  std::string name = (folder / "hl-staging-XXXXXX").string();
  // mkostemp writes the chosen name over the X's in place, and the unlink below needs that result.
  // The open descriptor keeps the nameless file alive.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return hl::err(last_error());
  ::unlink(name.c_str());
  return fd;
}

// Flushes the folder's entries, so that a file created or renamed in it survives a crash. It is
// best effort: failures are not reported.
void sync_folder(const std::filesystem::path& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace hl::platform
