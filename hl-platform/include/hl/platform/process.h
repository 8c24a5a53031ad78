// Child processes that live and die with this program: what the desktop program runs its
// modules in.
//
// Windows: a child runs in a job object of its own that kills its processes when its last
// handle closes (when the child is waited for, and when this program ends however it ends),
// without a console window; every request to end it is TerminateProcess with exit code 1.
//
// Linux: a child gets a process group of its own, is sent SIGKILL when the thread that started it
// ends (PR_SET_PDEATHSIG, so also when this program dies), and is addressed through a pidfd:
// a signal sent through its handle reaches exactly that process or fails, never a process
// that took over its id. When the child has ended, wait() kills what is left of its group
// before it reaps the child, so helpers that the child started do not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace hl::platform {

// An open pidfd (Windows: process handle) of one child. Shared by the child's owner, its output
// pipes and whoever may stop it; the descriptor is closed when the last holder lets go, so its
// number is never reused under a holder.
class ProcessHandle {
 public:
  // `group`: Windows, the child's job object (owned); unused on Linux.
  ProcessHandle(int pidfd, uint32_t pid, int group = -1) : fd_(pidfd), pid_(pid), group_(group) {}
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  uint32_t pid() const { return pid_; }
  int fd() const { return fd_; }
  int group() const { return group_; }
  // Sends `signal` to this process only. ESRCH once it has been reaped.
  std::error_code send_signal(int signal) const;
  // Asks the process to end (SIGTERM), or ends it at once (SIGKILL).
  std::error_code request_termination() const;
  std::error_code kill() const;

 private:
  int fd_;
  uint32_t pid_;
  int group_;
};

// The read end of a child's standard output or error.
class OutputPipe {
 public:
  OutputPipe() = default;
  OutputPipe(int fd, std::shared_ptr<const ProcessHandle> process) : fd_(fd), process_(std::move(process)) {}
  OutputPipe(OutputPipe&& o) noexcept;
  OutputPipe& operator=(OutputPipe&& o) noexcept;
  ~OutputPipe();

  bool is_open() const { return fd_ >= 0; }
  // Blocks until bytes arrive; returns how many were read, 0 at the end. The end comes when
  // every write end is closed, or once the child has ended and the bytes that were in the pipe
  // at that moment are read: a descendant that escaped the group and holds the write end
  // cannot keep a reader waiting. Interrupted reads are retried.
  tl::expected<size_t, std::error_code> read(std::span<char> buffer);
  void close();

 private:
  int fd_ = -1;
  std::shared_ptr<const ProcessHandle> process_;
  bool draining_ = false;
  size_t drain_left_ = 0;
};

class Child {
 public:
  Child(std::shared_ptr<const ProcessHandle> handle, OutputPipe out, OutputPipe err)
      : handle_(std::move(handle)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // A child that was not waited for is killed with its group and reaped.
  ~Child();

  uint32_t pid() const { return handle_->pid(); }
  const std::shared_ptr<const ProcessHandle>& handle() const { return handle_; }
  OutputPipe take_stdout() { return std::move(stdout_); }
  OutputPipe take_stderr() { return std::move(stderr_); }

  // Blocks until the child has ended, sends SIGKILL to its process group (the child's id
  // cannot be reused meanwhile: the child is not reaped yet), then reaps it. The exit code
  // is the status the child exited with, or 128 plus the number of the signal that ended it.
  tl::expected<uint32_t, std::error_code> wait();

 private:
  std::shared_ptr<const ProcessHandle> handle_;
  OutputPipe stdout_, stderr_;
  bool reaped_ = false;
};

// Starts `program` (run as it is, no search) with `args` after it. The child has this
// process's environment, working folder and standard input, its standard output and error
// on pipes, no other descriptor, no blocked signal and the default action for every signal.
// Call it from the thread that will wait for the child: the child is killed when that thread
// ends. A program that cannot be run gives the error of the exec (ENOENT, EACCES, ...).
tl::expected<Child, std::error_code> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace hl::platform
