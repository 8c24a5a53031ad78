// One lock per bucket for the endpoints that change events. Each holds its bucket's lock
// around its datastore requests and the query cache's invalidation, so that a read followed by
// a write of one bucket (an insert that replaces stored events, a delete that looks the events
// up first) sees no other write of that bucket in between. Writes to different buckets do not
// wait for each other: watchers each feed a bucket of their own.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <map>

namespace hl::server::endpoints {

class BucketWriteLocks {
  struct Entry {
    std::mutex mu;
    size_t users = 0;  // holders and waiters; the entry goes when none is left
  };
  using Table = std::map<std::string, Entry, std::less<>>;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), entry_(o.entry_) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class BucketWriteLocks;
    Guard(BucketWriteLocks* owner, Table::iterator entry) : owner_(owner), entry_(entry) {}
    BucketWriteLocks* owner_ = nullptr;
    Table::iterator entry_;
  };

  BucketWriteLocks() = default;
  BucketWriteLocks(const BucketWriteLocks&) = delete;
  BucketWriteLocks& operator=(const BucketWriteLocks&) = delete;

  // Blocks until the bucket's lock is held.
  Guard lock(std::string_view bucket_id);
  // Buckets whose lock is held or waited for now.
  size_t size() const;

 private:
  void release(Table::iterator entry);

  mutable std::mutex table_mu_;
  Table table_;  // a guard's iterator stays valid while other entries come and go
};

}  // namespace hl::server::endpoints
