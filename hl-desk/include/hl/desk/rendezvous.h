// Rendezvous: one value published by one thread, awaited by any number of others.
#pragma once

#include <condition_variable>
#include <mutex>

#include "hl/models/once_cell.h"

namespace hl::desk {

// A value published once by one thread and waited for by others. A publication before the
// wait and one during the wait both release the waiter; spurious wake-ups do no harm.
template <class T>
class Rendezvous {
 public:
  // Stores `value` unless one is stored (then `value` is dropped); releases every waiter.
  // True when this call stored it.
  bool publish(T value) {
    bool stored = cell_.set(std::move(value));
    {
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    return stored;
  }
  // Blocks until a value is published.
  const T& wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
    return *cell_.get();
  }
  const T* get() const { return cell_.get(); }

 private:
  OnceCell<T> cell_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ready_ = false;
};

}  // namespace hl::desk
