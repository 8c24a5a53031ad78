// Child processes on Linux: fork and exec with the child's set-up done in between, pidfds for
// signalling and waiting, the group kill at the end.
//
// posix_spawn cannot arm PR_SET_PDEATHSIG in the child, so the child is made by fork; between
// fork and exec it calls only async-signal-safe functions and touches no memory that it would
// have to allocate (the argument vector is built before the fork).
#include "hl/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hl::platform {

namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe whose two ends are above the standard descriptors, so that moving the
// write ends onto 1 and 2 in the child can neither clobber one of them nor leave one marked
// close-on-exec (dup2 onto itself keeps the flag).
bool pipe_above_stdio(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      close_fd(fds[1 - i]);
      errno = saved;
      return false;
    }
  }
  return true;
}

// Writes errno to the report pipe and ends the child. Async-signal-safe.
[[noreturn]] void child_fail(int report_fd) {
  int code = errno;
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// The child between fork and exec. Async-signal-safe calls only.
[[noreturn]] void child_main(const char* path, char* const* argv, int out_fd, int err_fd, int report_fd,
                             pid_t parent) {
  // Dispositions first, then the mask, so that no inherited handler can run here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // refused ones stay as they are
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setpgid(0, 0) != 0) child_fail(report_fd);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
  // The spawning thread waits for the report, so only the death of the whole program can have
  // come before the signal was armed; then this child is an orphan already.
  if (::getppid() != parent) ::_exit(127);

  if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) child_fail(report_fd);
  // Whatever else this program had open, without close-on-exec, stays here.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(path, argv);
  child_fail(report_fd);
}

// Reaps `pid` after a failed start; the child is ending or has ended.
void reap_pid(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- ProcessHandle ----

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code ProcessHandle::send_signal(int signal) const {
  if (::pidfd_send_signal(fd_, signal, nullptr, 0) != 0) return os_error(errno);
  return {};
}

std::error_code ProcessHandle::request_termination() const { return send_signal(SIGTERM); }

std::error_code ProcessHandle::kill() const { return send_signal(SIGKILL); }

// ---- OutputPipe ----


void OutputPipe::close() {
  close_fd(fd_);
  process_.reset();
}

tl::expected<size_t, std::error_code> OutputPipe::read(std::span<char> buffer) {
  if (fd_ < 0) return tl::unexpected(os_error(EBADF));
  if (buffer.empty()) return 0;
  for (;;) {
    if (!draining_ && process_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {process_->fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(os_error(errno));
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        if ((fds[1].revents & POLLIN) == 0) continue;
        // The child has ended: what is in the pipe now is the last of its output.
        int pending = 0;
        if (::ioctl(fd_, FIONREAD, &pending) != 0) pending = 0;
        draining_ = true;
        drain_left_ = pending > 0 ? static_cast<size_t>(pending) : 0;
      }
    }
    size_t want = buffer.size();
    if (draining_) {
      if (drain_left_ == 0) return 0;
      want = std::min(want, drain_left_);
    }
    ssize_t n = ::read(fd_, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_error(errno));
    }
    auto got = static_cast<size_t>(n);
    if (draining_) drain_left_ = got == 0 ? 0 : drain_left_ - got;
    return got;
  }
}

// ---- Child ----

Child::~Child() {
  if (!handle_ || reaped_) return;
  handle_->send_signal(SIGKILL);
  ::killpg(static_cast<pid_t>(handle_->pid()), SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(handle_->fd()), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

tl::expected<uint32_t, std::error_code> Child::wait() {
  if (reaped_) return tl::unexpected(os_error(ECHILD));
  const auto fd = static_cast<id_t>(handle_->fd());
  siginfo_t info{};
  // Not reaped yet: the zombie keeps its id, so the group id below is still the child's.
  while (::waitid(P_PIDFD, fd, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return tl::unexpected(os_error(errno));
  }
  ::killpg(static_cast<pid_t>(handle_->pid()), SIGKILL);  // ESRCH: nothing was left
  while (::waitid(P_PIDFD, fd, &info, WEXITED) != 0) {
    if (errno != EINTR) return tl::unexpected(os_error(errno));
  }
  reaped_ = true;
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status) & 0xFFu;
  return 128u + static_cast<uint32_t>(info.si_status);
}

// ---- spawn ----

tl::expected<Child, std::error_code> spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Everything the child needs is built here: it may not allocate.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.native());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (!pipe_above_stdio(out) || !pipe_above_stdio(err) || !pipe_above_stdio(report)) {
    int code = errno;
    close_all();
    return tl::unexpected(os_error(code));
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    close_all();
    return tl::unexpected(os_error(code));
  }
  if (pid == 0) child_main(words[0].c_str(), argv.data(), out[1], err[1], report[1], parent);

  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);

  // The report pipe closes at the exec; an errno arrives instead when the child failed.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close_fd(report[0]);
  if (n != 0) {
    reap_pid(pid);
    close_all();
    return tl::unexpected(os_error(n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO));
  }

  int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    int code = errno;
    ::kill(pid, SIGKILL);  // not reaped yet, so the id is still this child's
    ::killpg(pid, SIGKILL);
    reap_pid(pid);
    close_all();
    return tl::unexpected(os_error(code));
  }
  auto handle = std::make_shared<const ProcessHandle>(pidfd, static_cast<uint32_t>(pid));
  OutputPipe out_pipe(out[0], handle), err_pipe(err[0], handle);
  return Child(std::move(handle), std::move(out_pipe), std::move(err_pipe));
}

}  // namespace hl::platform
