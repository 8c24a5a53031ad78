// Linux: read(2)/write(2) retried on EINTR, lseek(2), fstat(2), fchmod(2), mmap(2); every open
// is O_CLOEXEC.
#include "hl/platform/descriptors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hl::platform {

namespace {

// The default argument reads errno at the moment of the call. Where another system call comes in
// between, save errno first and pass it in.
std::error_code last_error(int e = errno) { return {e, std::system_category()}; }

}  // namespace

// May return fewer bytes than the buffer holds; for a non-empty buffer, 0 means end of file.
hl::Result<size_t, std::error_code> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return hl::err(last_error());
  }
}

hl::Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return hl::err(last_error());
    }
    // A write may take part of the bytes: if 6 of 10 go out, the next round sends the remaining 4.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

hl::Result<void, std::error_code> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return hl::err(last_error());
  return {};
}

// Not retried on EINTR: Linux has released the number by then, and a second close could hit a file
// another thread just opened.
std::error_code close_descriptor(int fd) {
  if (::close(fd) != 0) return last_error();
  return {};
}

hl::Result<OpenFile, std::error_code> OpenFile::open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hl::err(last_error());
  return OpenFile(fd);
}

// O_EXCL makes an existing name, even a dangling link, an error. The umask narrows mode here;
// set_mode sets the bits exactly.
hl::Result<OpenFile, std::error_code> OpenFile::create_new(const std::filesystem::path& path,
                                                           std::filesystem::perms mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return hl::err(last_error());
  return OpenFile(fd);
}


hl::Result<uint64_t, std::error_code> OpenFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return hl::err(last_error());
  return static_cast<uint64_t>(st.st_size);
}

hl::Result<void, std::error_code> OpenFile::set_mode(std::filesystem::perms mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return hl::err(last_error());
  return {};
}


// The caller supplies size, which must not exceed the file's length by a page or more, as touching
// such pages raises SIGBUS.
hl::Result<MappedFile, std::error_code> MappedFile::open(const std::filesystem::path& path, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hl::err(last_error());
  // mmap refuses a length of zero, so an empty file becomes a null mapping, which the destructor
  // skips.
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved because the close below may change errno. The mapping itself stays valid without the
  // descriptor.
  const int e = errno;
  ::close(fd);
  if (map == MAP_FAILED) return hl::err(last_error(e));
  return MappedFile(map, size);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace hl::platform
