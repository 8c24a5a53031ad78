// Per-bucket write locks of the event-changing endpoints.
#include "hl/server/endpoints/bucket_write_locks.h"

#include <chrono>

namespace hl::server::endpoints {

BucketWriteLocks::Guard& BucketWriteLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    owner_ = o.owner_;
    entry_ = o.entry_;
    o.owner_ = nullptr;
  }
  return *this;
}

void BucketWriteLocks::Guard::unlock() {
  if (!owner_) return;
  entry_->second.mu.unlock();
  owner_->release(entry_);
  owner_ = nullptr;
}

BucketWriteLocks::Guard BucketWriteLocks::lock(std::string_view bucket_id) {
  Table::iterator it;
  {
    std::lock_guard lk(table_mu_);
    it = table_.find(bucket_id);
    if (it == table_.end()) it = table_.try_emplace(std::string(bucket_id)).first;
    ++it->second.users;
  }
  std::mutex& mu = it->second.mu;
  // A holder keeps the lock for about one datastore round trip, which is shorter than waking
  // a thread that went to sleep on it, so a waiter tries for a short while before it blocks.
  if (!mu.try_lock()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    bool held = false;
    do {
      for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      held = mu.try_lock();
    } while (!held && std::chrono::steady_clock::now() < until);
    if (!held) mu.lock();
  }
  return Guard(this, it);
}

void BucketWriteLocks::release(Table::iterator entry) {
  std::lock_guard lk(table_mu_);
  if (--entry->second.users == 0) table_.erase(entry);
}

size_t BucketWriteLocks::size() const {
  std::lock_guard lk(table_mu_);
  return table_.size();
}

}  // namespace hl::server::endpoints
