/*
 * Polls a condition every 5 ms until it holds or the limit passes.
 */
#include "hl/test_support/wait.h"

#include <thread>

namespace hl::test_support {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last check, so a zero limit still calls pred once.
  return pred();
}

}  // namespace hl::test_support
