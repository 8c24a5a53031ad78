// Termination requests (SIGINT, SIGTERM, SIGHUP) taken by one thread instead of ending the
// process: they are blocked in every thread, and a watcher thread takes them with sigwait.
// Windows: the console's control events (Ctrl+C as SIGINT, Ctrl+Break as SIGBREAK, closing the
// console, log-off and shut-down as SIGTERM), taken by a console control handler that only
// wakes the waiting thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace hl::platform {

// Blocks the three signals in the calling thread, and so in every thread it starts from then
// on, and installs a handler that forwards a request landing on any other thread (one that a
// library started before main()) to wait_termination_request(). Call it before the program's
// first thread exists.
void block_termination_signals();

// Why block_termination_signals could not take the requests (Windows: the console control
// handler was refused); none when it could, as always on Linux.
std::error_code termination_handler_error();

// Lets the three signals reach the calling thread again (for a main loop that takes them
// itself); the other threads keep them blocked.
void unblock_termination_signals();

// Waits in the calling thread for a termination request; returns its signal number (0 when
// interrupt_termination_wait ended the wait).
int wait_termination_request();
// Ends a wait_termination_request() running in `waiter` as if a request had come for that
// thread alone.
void interrupt_termination_wait(std::thread& waiter);
// The signal's short name ("TERM"), or "?".
std::string signal_name(int sig);

// Runs `on_request` on its own thread for every termination request until finish().
class TerminationWatcher {
 public:
  explicit TerminationWatcher(std::function<void(int signal)> on_request);
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;
  ~TerminationWatcher() { finish(); }

  // Ends and joins the thread; requests that arrive afterwards stay pending, blocked.
  void finish();

 private:
  void body();
  std::function<void(int)> on_request_;
  std::mutex mu_;
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace hl::platform
