/*
 * Passes a stop request or a disconnect notice to waiting threads through two flags under one
 * mutex and a condition variable. A wait that reports a signal also clears it, while a disconnect
 * stays set and answers later waits too. With both set, the first wait returns Signal and the next
 * Disconnected. wait_or_stop turns that outcome into a keep-going flag for periodic loops.
 */
#include "hl/notify/shutdown.h"

#include "text.h"

namespace hl::notify {

void Shutdown::signal() {
  {
    // Setting the flag under the mutex keeps a waiter from missing it between testing the
    // predicate and going to sleep.
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

void Shutdown::disconnect() {
  {
    std::lock_guard lk(mu_);
    disconnected_ = true;
  }
  cv_.notify_all();
}

WaitResult Shutdown::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return pending_ || disconnected_; });
  if (pending_) {
    pending_ = false;
    return WaitResult::Signal;
  }
  return disconnected_ ? WaitResult::Disconnected : WaitResult::Timeout;
}

WaitResult Shutdown::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return pending_ || disconnected_; });
  if (pending_) {
    pending_ = false;
    return WaitResult::Signal;
  }
  return WaitResult::Disconnected;
}

bool wait_or_stop(Shutdown& shutdown, std::chrono::steady_clock::duration timeout, std::string_view what) {
  switch (shutdown.wait_for(timeout)) {
    case WaitResult::Timeout: return true;
    case WaitResult::Signal: log::info(kLog, "Shutdown signal received, stopping {}", what); return false;
    case WaitResult::Disconnected: log::warn(kLog, "Shutdown channel disconnected, stopping {}", what); return false;
  }
  return false;
}

}  // namespace hl::notify
