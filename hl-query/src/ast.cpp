// Destruction of syntax trees with an explicit work list instead of recursion.
#include "hl/query/ast.h"

namespace hl::query {

// Moves a node's non-null child pointers onto the caller's list, so that the destructor can free a
// tree in a loop, with stack use independent of nesting depth.
void Expr::release_children(std::vector<ExprPtr>& out) {
  auto take = [&out](ExprPtr& p) {
    if (p) out.push_back(std::move(p));
  };
  // A node kind without a branch here keeps its children; if it owned any, they would be destroyed
  // recursively.
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ast::Binary>) {
          take(n.lhs);
          take(n.rhs);
        } else if constexpr (std::is_same_v<T, ast::Assign> || std::is_same_v<T, ast::Return>) {
          take(n.value);
        } else if constexpr (std::is_same_v<T, ast::Call>) {
          take(n.args);
        } else if constexpr (std::is_same_v<T, ast::If>) {
          for (auto& b : n.branches) {
            take(b.condition);
            for (auto& s : b.block) take(s);
          }
          n.branches.clear();
        } else if constexpr (std::is_same_v<T, ast::List>) {
          for (auto& item : n.items) take(item);
          n.items.clear();
        } else if constexpr (std::is_same_v<T, ast::Dict>) {
          for (auto& [key, value] : n.entries) take(value);
          n.entries.clear();
        }
      },
      node);
}

// For (1 + 2) + 3, pending starts as [1 + 2, 3]; 3 goes first, then 1 + 2, whose operands take its
// place.
Expr::~Expr() {
  std::vector<ExprPtr> pending;
  release_children(pending);
  while (!pending.empty()) {
    ExprPtr next = std::move(pending.back());
    // Must precede release_children, which appends to the same vector; popping afterwards could
    // drop a child.
    pending.pop_back();
    next->release_children(pending);
    // `next` now has no children, so its destructor does not descend.
  }
}

}  // namespace hl::query
