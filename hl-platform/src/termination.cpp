// Termination requests on a watcher thread.
#include "hl/platform/termination.h"

#include <signal.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace hl::platform {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void block_termination_signals() {
  sigset_t set = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_termination_request() {
  const sigset_t set = termination_signals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void interrupt_termination_wait(std::thread& waiter) { ::pthread_kill(waiter.native_handle(), SIGTERM); }

std::string signal_name(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name ? name : "?";
}

TerminationWatcher::TerminationWatcher(std::function<void(int)> on_request) : on_request_(std::move(on_request)) {
  thread_ = std::thread([this] { body(); });
}

void TerminationWatcher::finish() {
  {
    std::lock_guard lk(mu_);
    finishing_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void TerminationWatcher::body() {
  const sigset_t set = termination_signals();
  // Short waits, so that finish() never has to signal the thread to end it.
  const timespec step{0, 200'000'000};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (finishing_) return;
    }
    int sig = ::sigtimedwait(&set, nullptr, &step);
    if (sig > 0) on_request_(sig);
  }
}

}  // namespace hl::platform
