// What the running queries of a server may hold together, counted by the same estimate as one
// query's limit (value_footprint). Each run takes what it holds from the budget as it grows
// and gives it all back when it ends.
#pragma once

#include <atomic>
#include <cstdint>

namespace hl::query {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t bytes) : limit_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes` more; false, taking nothing, when that would pass the limit.
  bool take(uint64_t bytes);
  void give_back(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  uint64_t limit() const { return limit_; }
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

// One run's share of a budget: it only grows while the run goes on (the allocator keeps a
// run's peak anyway) and goes back whole when the share is destroyed. Without a budget every
// request succeeds. One thread only.
class BudgetShare {
 public:
  explicit BudgetShare(MemoryBudget* budget) : budget_(budget) {}
  ~BudgetShare() {
    if (budget_) budget_->give_back(held_);
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Holds at least `bytes`; false when the budget cannot give the difference.
  bool hold(uint64_t bytes);
  MemoryBudget* budget() const { return budget_; }

 private:
  MemoryBudget* budget_;
  uint64_t held_ = 0;
};

}  // namespace hl::query
