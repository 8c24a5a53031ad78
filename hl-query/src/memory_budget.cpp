// The budget that the running queries of a server share.
#include "hl/query/memory_budget.h"

#include "hl/models/bounded_add.h"

namespace hl::query {

bool MemoryBudget::take(uint64_t bytes) { return models::add_within(held_, bytes, limit_); }

bool BudgetShare::hold(uint64_t bytes) {
  if (!budget_ || bytes <= held_) return true;
  if (!budget_->take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

}  // namespace hl::query
