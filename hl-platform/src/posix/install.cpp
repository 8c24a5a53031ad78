// Linux implementation of the install layer: renameat2, fsync over a tree, close_range.
#include "hl/platform/install.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hl::platform {

namespace fs = std::filesystem;

namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }

// O_NOFOLLOW makes a link fail to open instead of flushing its target.
std::error_code sync_one(const fs::path& path, bool folder) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  if (folder) flags |= O_DIRECTORY;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return os_error(errno);
  std::error_code ec;
  if (::fsync(fd) != 0) ec = os_error(errno);
  ::close(fd);
  return ec;
}

}  // namespace

std::error_code sync_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
  return sync_one(path, S_ISDIR(st.st_mode));
}

// Both paths must exist; they trade places in one step, so neither name is missing at any moment.
// A kernel without the call is reported as not_supported.
std::error_code exchange_paths(const fs::path& a, const fs::path& b) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int e = errno;
  if (e == ENOSYS) return std::make_error_code(std::errc::not_supported);
  return os_error(e);
#else
  return std::make_error_code(std::errc::not_supported);
#endif
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  // EINVAL is how a file system without the flag answers and ENOSYS how an old kernel does; other
  // errors are final.
  if (e != EINVAL && e != ENOSYS) return os_error(e);
  // A file system without the flag: link() refuses an existing target as atomically; where
  // there are no hard links either, test first and rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return {};
    // The old name could not be removed, so the new one is taken away again and the file does not
    // stay under both.
    const int u = errno;
    ::unlink(to.c_str());
    return os_error(u);
  }
  if (errno == EEXIST) return std::make_error_code(std::errc::file_exists);
  std::error_code ec;
  // Folders end up here too, since they cannot be hard-linked. symlink_status does not follow
  // links, so a dangling link at the target counts as existing.
  if (fs::exists(fs::symlink_status(to, ec))) return std::make_error_code(std::errc::file_exists);
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return {};
}

bool folder_writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

tl::expected<fs::path, std::error_code> make_unique_folder(const std::string& prefix) {
  std::string name = prefix + "XXXXXX";
  // mkdtemp fills in the X's in place and creates the folder with access for its owner alone.
  if (::mkdtemp(name.data()) == nullptr) return tl::unexpected(os_error(errno));
  return fs::path(name);
}

tl::expected<UniqueFile, std::error_code> make_unique_file(const std::string& prefix, const std::string& suffix) {
  std::string name = prefix + "XXXXXX" + suffix;
  // The suffix length tells mkostemps where the X's end. The descriptor passes to the caller open.
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return tl::unexpected(os_error(errno));
  return UniqueFile{fd, fs::path(name)};
}

// Returns only on failure, as success replaces the process. args must start with the program's own
// name, because it becomes argv as it is.
std::error_code exec_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Marks everything above standard error to close on exec instead of closing it now, so the
  // descriptors still work if execv fails. The loop stands in where the kernel lacks the call or
  // the flag.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv(program.c_str(), argv.data());
  return os_error(errno);
}

tl::expected<fs::path, std::error_code> own_executable() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running program, whatever argv[0] or the working
  // folder say.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(ec);
  return p;
}

std::error_code open_with_shell(const fs::path&, const std::string&) {
  return std::make_error_code(std::errc::not_supported);
}

}  // namespace hl::platform
