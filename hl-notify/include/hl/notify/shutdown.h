// The stop signal of one service loop: a stop message, or every sender gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace hl::notify {

enum class WaitResult { Timeout, Signal, Disconnected };

class Shutdown {
 public:
  // Never blocks; a stop that is already pending absorbs the new one.
  void signal();
  // The loop's owner is gone without a word (a disconnected channel).
  void disconnect();
  // Ends at a stop (consumed), a disconnection or the time-out.
  WaitResult wait_for(std::chrono::steady_clock::duration timeout);
  WaitResult check() { return wait_for(std::chrono::steady_clock::duration::zero()); }
  WaitResult wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool disconnected_ = false;
};

// Waits up to `timeout`; true on the time-out. A stop logs "Shutdown signal received, stopping
// <what>" (info), a disconnection "Shutdown channel disconnected, stopping <what>" (warning).
bool wait_or_stop(Shutdown& shutdown, std::chrono::steady_clock::duration timeout, std::string_view what);

}  // namespace hl::notify
