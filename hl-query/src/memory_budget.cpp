// The budget that the running queries of a server share.
#include "hl/query/memory_budget.h"

namespace hl::query {

bool MemoryBudget::take(uint64_t bytes) {
  uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool BudgetShare::hold(uint64_t bytes) {
  if (!budget_ || bytes <= held_) return true;
  if (!budget_->take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

}  // namespace hl::query
