// Windows: the console control handler (Ctrl+C, Ctrl+Break, closing the console, log-off,
// shut-down) reports each event as handled and queues it for the one waiting thread; nothing
// else happens inside the system's callback.
//
// Events are given signal numbers so that callers read them as on Linux: Ctrl+C is SIGINT,
// Ctrl+Break SIGBREAK, and the console's close, log-off and shut-down SIGTERM.
#include "hl/platform/termination.h"

#include "win.h"

#include <condition_variable>
#include <csignal>
#include <deque>

namespace hl::platform {

namespace {

struct Request {
  int signal;
  std::thread::id for_thread;  // none: whichever thread waits
};

struct Requests {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Request> queue;
  bool installed = false;
  DWORD install_error = 0;
};

Requests& requests() {
  static Requests* r = new Requests();  // never destroyed: the system's callback may run during exit
  return *r;
}

void push(Request request) {
  auto& r = requests();
  {
    std::lock_guard lk(r.mu);
    r.queue.push_back(request);
  }
  r.cv.notify_all();
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: push({SIGINT, {}}); return TRUE;
    case CTRL_BREAK_EVENT: push({SIGBREAK, {}}); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      push({SIGTERM, {}});
      // Returning would end the process at once: this thread waits here while the exit
      // sequence runs, and ends with the process (the system allows a few seconds).
      ::Sleep(INFINITE);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void block_termination_signals() {
  auto& r = requests();
  std::lock_guard lk(r.mu);
  if (r.installed) return;
  if (::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    r.installed = true;
    r.install_error = 0;
  } else {
    r.install_error = ::GetLastError();
  }
}

std::error_code termination_handler_error() {
  auto& r = requests();
  std::lock_guard lk(r.mu);
  if (r.installed) return {};
  return win::error(r.install_error != 0 ? r.install_error : ERROR_INVALID_FUNCTION);
}

// The console's events go back to their default action (ending the process).
void unblock_termination_signals() {
  auto& r = requests();
  std::lock_guard lk(r.mu);
  if (r.installed && ::SetConsoleCtrlHandler(on_console_event, FALSE)) r.installed = false;
}

int wait_termination_request() {
  auto& r = requests();
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lk(r.mu);
  for (;;) {
    for (auto it = r.queue.begin(); it != r.queue.end(); ++it) {
      if (it->for_thread != std::thread::id() && it->for_thread != self) continue;
      const int sig = it->signal;
      r.queue.erase(it);
      return sig;
    }
    r.cv.wait(lk);
  }
}

void interrupt_termination_wait(std::thread& waiter) {
  push({0, waiter.get_id()});
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "INT";
    case SIGBREAK: return "BREAK";
    case SIGTERM: return "TERM";
    default: return "?";
  }
}

}  // namespace hl::platform
