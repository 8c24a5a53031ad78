// The termination watcher, over the system's wait for a request.
#include "hl/platform/termination.h"

namespace hl::platform {

TerminationWatcher::TerminationWatcher(std::function<void(int)> on_request) : on_request_(std::move(on_request)) {
  thread_ = std::thread([this] { body(); });
}

void TerminationWatcher::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    finishing_ = true;
  }
  interrupt_termination_wait(thread_);
  thread_.join();
}

// Sleeps in the wait until a request or finish() wakes it: an idle program never polls.
void TerminationWatcher::body() {
  for (;;) {
    const int sig = wait_termination_request();
    {
      std::lock_guard lk(mu_);
      if (finishing_) return;
    }
    if (sig > 0) on_request_(sig);
  }
}

}  // namespace hl::platform
