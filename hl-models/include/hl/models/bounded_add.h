// A shared count raised only while it stays within a limit.
#pragma once

#include <atomic>

namespace hl::models {

// Adds `amount` to `count` unless the sum would pass `limit` (or overflow); false leaves it as it was.
template <typename T>
bool add_within(std::atomic<T>& count, T amount, T limit) {
  T held = count.load(std::memory_order_relaxed);
  do {
    if (amount > limit || held > limit - amount) return false;
  } while (!count.compare_exchange_weak(held, held + amount, std::memory_order_relaxed));
  return true;
}

}  // namespace hl::models
