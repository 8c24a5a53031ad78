// The interpreter: evaluates statements in order, expressions depth first, consuming the
// syntax tree. Every step returns a value or the error that ends the run.
#include "hl/query/interpret.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hl/query/functions.h"

namespace hl::query {

using Result = hl::Result<DataType, QueryError>;

namespace {
std::atomic<bool> g_queries_stopped{false};
}  // namespace

bool deadline_passed(const std::optional<Deadline>& deadline) {
  if (g_queries_stopped.load(std::memory_order_relaxed)) return true;
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

void stop_running_queries() { g_queries_stopped.store(true, std::memory_order_relaxed); }
void allow_queries() { g_queries_stopped.store(false, std::memory_order_relaxed); }

QueryError time_budget_exceeded(std::string_view where) {
  return QueryError::time_budget_exceeded(fmt::format(
      "query stopped before {}: time budget exceeded (split the query into shorter timeperiods, or raise "
      "query_timeout_secs)",
      where));
}

hl::Result<bool, QueryError> values_equal(const DataType& a, const DataType& b) {
  if (a.kind() != b.kind() || a.is(DataType::Kind::Function)) {
    return hl::err(QueryError::invalid_type(
        fmt::format("Cannot compare values of different types {} and {}", a.to_string(), b.to_string())));
  }
  return a.eq(b);
}

namespace {

QueryError too_large(const Limits& limits) { return QueryError::invalid_type(value_too_large_text(limits)); }

// What one run holds of the server-wide budget: its variables and, on top of them, the value
// it is building. Every estimate that is checked against a per-query limit passes here too.
class RunMemory {
 public:
  explicit RunMemory(const Limits& limits) : share_(limits.shared) {}
  uint64_t env_bytes = 0;  // the variables with their names, as stored
  // With `building` bytes under construction beside the variables.
  std::optional<QueryError> hold(uint64_t building) {
    const uint64_t total = building > UINT64_MAX - env_bytes ? UINT64_MAX : env_bytes + building;
    if (share_.hold(total)) return std::nullopt;
    return QueryError::invalid_type(shared_limit_text(*share_.budget()));
  }

 private:
  BudgetShare share_;
};

// Sums the footprints of the items of a list or dict as they are built.
class GrowthCheck {
 public:
  // An argument list is no value of its own and adds no nesting level.
  GrowthCheck(const Limits& limits, bool nests, RunMemory& memory) : limits_(limits), nests_(nests), memory_(memory) {}
  std::optional<QueryError> add(const Footprint& f, uint64_t extra = 0) {
    bytes_ += f.bytes + extra;
    const size_t max_depth = std::min(limits_.value_depth, kMaxValueDepth);
    if (nests_ && f.depth + 1 > max_depth) {
      return QueryError::invalid_type(fmt::format("value nested deeper than {} levels", max_depth));
    }
    if (bytes_ > limits_.value_bytes) return too_large(limits_);
    return memory_.hold(bytes_);
  }

 private:
  const Limits& limits_;
  bool nests_;
  RunMemory& memory_;
  uint64_t bytes_ = sizeof(DataType);
};

Result arithmetic(ExprKind op, DataType l, DataType r, const Limits& limits, RunMemory& memory) {
  const double* ln = l.as_number();
  const double* rn = r.as_number();
  switch (op) {
    case ExprKind::Add:
      if (ln) {
        if (!rn) return hl::err(QueryError::invalid_type("Cannot use + on something that is not a number with a number!"));
        return DataType(*ln + *rn);
      }
      if (std::string* ls = l.as_string()) {
        const std::string* rs = r.as_string();
        if (!rs) return hl::err(QueryError::invalid_type("Cannot use + on something that is not a string with a string!"));
        if (ls->size() + rs->size() > limits.value_bytes) return hl::err(too_large(limits));
        // Growing the string keeps its old buffer until the new one is filled.
        if (auto error = memory.hold(2 * (ls->size() + rs->size()))) return hl::err(std::move(*error));
        *ls += *rs;
        return l;
      }
      if (ValueList* ll = l.as_list()) {
        ValueList* rl = r.as_list();
        if (!rl) return hl::err(QueryError::invalid_type("Cannot use + on something that is not a list with a list!"));
        const uint64_t sum = value_footprint(l).bytes + value_footprint(r).bytes;
        if (sum > limits.value_bytes) return hl::err(too_large(limits));
        // Both operands stay whole while the grown list is filled.
        if (auto error = memory.hold(2 * sum)) return hl::err(std::move(*error));
        ll->reserve(ll->size() + rl->size());
        for (auto& item : *rl) ll->push_back(std::move(item));
        return l;
      }
      return hl::err(QueryError::invalid_type("Cannot use + on something that is not a number, list or string!"));
    case ExprKind::Sub:
      if (!ln || !rn) return hl::err(QueryError::invalid_type("Cannot sub something that is not a number!"));
      return DataType(*ln - *rn);
    case ExprKind::Mul:
      if (!ln || !rn) return hl::err(QueryError::invalid_type("Cannot multiply something that is not a number!"));
      return DataType(*ln * *rn);
    case ExprKind::Div:
      if (!ln || !rn) return hl::err(QueryError::invalid_type("Cannot divide something that is not a number!"));
      if (*rn == 0.0) return hl::err(QueryError::math_error("Tried to divide by zero!"));
      return DataType(*ln / *rn);
    case ExprKind::Mod:
      if (!ln || !rn) return hl::err(QueryError::invalid_type("Cannot modulo something that is not a number!"));
      return DataType(std::fmod(*ln, *rn));
    case ExprKind::Equal: {
      auto eq = values_equal(l, r);
      if (!eq) return hl::err(std::move(eq.error()));
      return DataType(*eq);
    }
    default:
      break;
  }
  return hl::err(QueryError::invalid_type("not an operator"));
}

bool is_binary(ExprKind k) { return k <= ExprKind::Equal; }

// The reads of variables that no later step of the program reads again before the variable
// is stored anew: such a read takes the value over instead of copying it (x = f(x) hands its
// list to f). The walk follows the order in which eval runs the program; a read in an if
// block that may not run still counts as a later read, and only a statement of the program
// itself (never one inside an if block) stores for certain. RETURN is read after the program
// and TIMEINTERVAL by query_bucket, so theirs are never last.
class LastReads {
 public:
  explicit LastReads(const Program& program) {
    for (const auto& stmt : program.statements) {
      visit(*stmt, 0);
      // Reads within the statement are evaluated before its store, which follows unless an
      // error ends the run.
      if (stmt->kind == ExprKind::Assign) settle(stmt->as<ast::Assign>().name);
    }
    // A program nested deeper than eval goes is refused there; its reads all copy.
    if (too_deep_) {
      moves_.clear();
      return;
    }
    for (const auto& [name, expr] : last_) settle_read(name, expr);
  }

  bool is_last(const Expr& var) const { return moves_.contains(&var); }

 private:
  void visit(const Expr& e, size_t depth) {
    if (depth > kMaxExprDepth || too_deep_) {
      too_deep_ = true;
      return;
    }
    switch (e.kind) {
      case ExprKind::Var: last_[e.as<ast::Var>().name] = &e; break;
      case ExprKind::List:
        for (const auto& item : e.as<ast::List>().items) visit(*item, depth + 1);
        break;
      case ExprKind::Dict:
        for (const auto& [key, item] : e.as<ast::Dict>().entries) visit(*item, depth + 1);
        break;
      case ExprKind::Assign: visit(*e.as<ast::Assign>().value, depth + 1); break;
      case ExprKind::Return: visit(*e.as<ast::Return>().value, depth + 1); break;
      case ExprKind::Call: {
        const auto& call = e.as<ast::Call>();
        for (const auto& item : call.args->as<ast::List>().items) visit(*item, depth + 1);
        last_[call.name] = nullptr;  // the function is read after its arguments
        break;
      }
      case ExprKind::If:
        for (const auto& branch : e.as<ast::If>().branches) {
          visit(*branch.condition, depth + 1);
          for (const auto& stmt : branch.block) visit(*stmt, depth + 1);
        }
        break;
      case ExprKind::Bool:
      case ExprKind::Number:
      case ExprKind::String: break;
      default: {
        // A chain a op b op c leans left: its operands in order, as eval_binary_chain takes them.
        std::vector<const Expr*> chain;
        const Expr* node = &e;
        while (is_binary(node->kind)) {
          chain.push_back(node);
          node = node->as<ast::Binary>().lhs.get();
        }
        visit(*node, depth + 1);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) visit(*(*it)->as<ast::Binary>().rhs, depth + 1);
        break;
      }
    }
  }

  // The variable `name` is stored anew: its last read so far is its value's last.
  void settle(const std::string& name) {
    auto it = last_.find(name);
    if (it == last_.end()) return;
    settle_read(name, it->second);
    last_.erase(it);
  }

  void settle_read(const std::string& name, const Expr* read) {
    if (read && name != "RETURN" && name != "TIMEINTERVAL") moves_.insert(read);
  }

  bool too_deep_ = false;
  std::unordered_map<std::string, const Expr*> last_;  // null: last read by a call
  std::unordered_set<const Expr*> moves_;
};

class Interpreter {
 public:
  // `last_reads` (may be null: every read copies) must outlive the interpreter.
  Interpreter(Environment& env, const DatastoreAccess& datastore, std::optional<Deadline> deadline,
              const Limits& limits, const LastReads* last_reads = nullptr, SharedWork* shared = nullptr)
      : env_(env), ctx_{env, datastore, deadline, limits, shared}, last_reads_(last_reads), memory_(limits) {
    for (const auto& [name, value] : env_) {
      Footprint f = value_footprint(value);
      memory_.env_bytes += f.bytes + name.size();
      sizes_.emplace(name, f);
    }
  }

  // The error when what the environment holds at the start does not fit the common budget.
  std::optional<QueryError> hold_environment() { return memory_.hold(0); }

  Result eval(Expr& e, size_t depth) {
    if (depth > ctx_.limits.expr_depth) {
      return hl::err(QueryError::invalid_type(fmt::format("query nested deeper than {} levels", ctx_.limits.expr_depth)));
    }
    switch (e.kind) {
      case ExprKind::Bool: return DataType(e.as<ast::Bool>().value);
      case ExprKind::Number: return DataType(e.as<ast::Number>().value);
      case ExprKind::String: return DataType(std::move(e.as<ast::String>().value));
      case ExprKind::List: return eval_list(e.as<ast::List>(), depth);
      case ExprKind::Dict: return eval_dict(e.as<ast::Dict>(), depth);
      case ExprKind::Var: {
        const std::string& name = e.as<ast::Var>().name;
        auto it = env_.find(name);
        if (it == env_.end()) return hl::err(QueryError::variable_not_defined(name));
        return take_or_copy(e, it->second);
      }
      case ExprKind::Assign: {
        auto& a = e.as<ast::Assign>();
        return assign(a.name, *a.value, depth);
      }
      case ExprKind::Return: return assign("RETURN", *e.as<ast::Return>().value, depth);
      case ExprKind::Call: return eval_call(e.as<ast::Call>(), depth);
      case ExprKind::If: return eval_if(e.as<ast::If>(), depth);
      default: return eval_binary_chain(e, depth);
    }
  }

  Environment& env() { return env_; }

 private:
  // a op1 b op2 c ... is a tree leaning left; walk its left spine instead of recursing.
  Result eval_binary_chain(Expr& e, size_t depth) {
    std::vector<Expr*> chain;
    Expr* node = &e;
    while (is_binary(node->kind)) {
      chain.push_back(node);
      node = node->as<ast::Binary>().lhs.get();
    }
    auto acc = eval(*node, depth + 1);
    if (!acc) return acc;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto rhs = eval(*(*it)->as<ast::Binary>().rhs, depth + 1);
      if (!rhs) return rhs;
      acc = arithmetic((*it)->kind, std::move(*acc), std::move(*rhs), ctx_.limits, memory_);
      if (!acc) return acc;
    }
    return acc;
  }

  // The value of the variable that `var` reads: taken over at its last read (the variable
  // keeps its recorded size, so the limits see what they saw before), copied otherwise.
  DataType take_or_copy(const Expr& var, DataType& value) const {
    if (last_reads_ && last_reads_->is_last(var)) return std::move(value);
    return value;
  }

  struct StoredVar {
    DataType* value = nullptr;
    Footprint size;
  };
  // The variable that `e` reads whole, with its stored size, so that a copy of it is counted
  // before it is made. No value for other expressions, nor for a variable past the depth
  // limit (eval refuses it).
  hl::Result<StoredVar, QueryError> stored_var(const Expr& e, size_t depth) {
    if (e.kind != ExprKind::Var || depth + 1 > ctx_.limits.expr_depth) return StoredVar{};
    const std::string& name = e.as<ast::Var>().name;
    auto it = env_.find(name);
    if (it == env_.end()) return hl::err(QueryError::variable_not_defined(name));
    auto size = sizes_.find(name);
    return StoredVar{&it->second, size != sizes_.end() ? size->second : value_footprint(it->second)};
  }

  // One item of a list, dict or argument list, counted before it joins them.
  Result eval_item(Expr& item, size_t depth, GrowthCheck& growth, uint64_t extra = 0) {
    auto var = stored_var(item, depth);
    if (!var) return hl::err(std::move(var.error()));
    if (var->value) {
      // One expression can copy a large variable many times over (concat(x, x, x, ...)): the
      // time budget is tested before each copy, not only before the statement.
      if (deadline_passed(ctx_.deadline))
        return hl::err(time_budget_exceeded(fmt::format("a copy of {}", item.as<ast::Var>().name)));
      if (auto error = growth.add(var->size, extra)) return hl::err(std::move(*error));
      return take_or_copy(item, *var->value);
    }
    auto v = eval(item, depth + 1);
    if (!v) return v;
    if (auto error = growth.add(value_footprint(*v), extra)) return hl::err(std::move(*error));
    return v;
  }

  hl::Result<ValueList, QueryError> eval_items(std::vector<ExprPtr>& items, size_t depth, bool nests) {
    ValueList values;
    values.reserve(items.size());
    GrowthCheck growth(ctx_.limits, nests, memory_);
    for (auto& item : items) {
      auto v = eval_item(*item, depth, growth);
      if (!v) return hl::err(std::move(v.error()));
      values.push_back(std::move(*v));
    }
    return values;
  }

  Result eval_list(ast::List& list, size_t depth) {
    auto values = eval_items(list.items, depth, true);
    if (!values) return hl::err(std::move(values.error()));
    return DataType(std::move(*values));
  }

  Result eval_dict(ast::Dict& dict, size_t depth) {
    ValueDict values;
    GrowthCheck growth(ctx_.limits, true, memory_);
    for (auto& [key, expr] : dict.entries) {
      auto v = eval_item(*expr, depth, growth, key.size());
      if (!v) return v;
      values.insert_or_assign(key, std::move(*v));
    }
    return DataType(std::move(values));
  }

  Result eval_call(ast::Call& call, size_t depth) {
    auto& items = call.args->as<ast::List>().items;
    if (auto fast = try_borrowing_fast_path(call.name, items)) return std::move(*fast);

    auto args = eval_items(items, depth, false);
    if (!args) return hl::err(std::move(args.error()));
    auto it = env_.find(call.name);
    if (it == env_.end()) return hl::err(QueryError::variable_not_defined(call.name));
    const Function* f = it->second.as_function();
    if (!f) return hl::err(QueryError::invalid_type(call.name));
    if (f->owning) {
      OwningCallback cb = f->owning;
      return cb(std::move(*args), ctx_);
    }
    std::vector<const DataType*> refs;
    refs.reserve(args->size());
    for (const auto& a : *args) refs.push_back(&a);
    return f->borrowing(refs, ctx_);
  }

  // Arguments that are all variables or scalar literals reach a borrowing built-in as
  // references to the stored values, so large lists in variables are not copied.
  std::optional<Result> try_borrowing_fast_path(const std::string& name, std::vector<ExprPtr>& items) {
    for (const auto& item : items) {
      switch (item->kind) {
        case ExprKind::Var:
        case ExprKind::Bool:
        case ExprKind::Number:
        case ExprKind::String: break;
        default: return std::nullopt;
      }
    }
    auto it = env_.find(name);
    if (it == env_.end()) return std::nullopt;
    const Function* f = it->second.as_function();
    if (!f || !f->borrowing) return std::nullopt;

    std::vector<DataType> literals;
    literals.reserve(items.size());  // no reallocation: refs point into it
    std::vector<const DataType*> refs;
    refs.reserve(items.size());
    for (auto& item : items) {
      if (item->kind == ExprKind::Var) {
        const std::string& var = item->as<ast::Var>().name;
        auto found = env_.find(var);
        if (found == env_.end()) return Result(hl::err(QueryError::variable_not_defined(var)));
        refs.push_back(&found->second);
      } else {
        auto v = eval(*item, 0);
        literals.push_back(std::move(*v));
        refs.push_back(&literals.back());
      }
    }
    return f->borrowing(refs, ctx_);
  }

  Result eval_if(ast::If& node, size_t depth) {
    const DataType yes(true);
    for (auto& branch : node.branches) {
      auto cond = eval(*branch.condition, depth + 1);
      if (!cond) return cond;
      auto taken = values_equal(*cond, yes);
      if (!taken) return hl::err(std::move(taken.error()));
      if (!*taken) continue;
      for (auto& stmt : branch.block) {
        if (deadline_passed(ctx_.deadline)) return hl::err(time_budget_exceeded("the next statement of an if block"));
        auto v = eval(*stmt, depth + 1);
        if (!v) return v;
      }
      break;
    }
    return DataType();
  }

  // Stores the value of `expr` in the variable `name`, within the limit of all variables.
  Result assign(const std::string& name, Expr& expr, size_t depth) {
    auto var = stored_var(expr, depth);
    if (!var) return hl::err(std::move(var.error()));
    if (var->value) {
      if (auto error = check_store(name, var->size)) return hl::err(std::move(*error));
      put(name, take_or_copy(expr, *var->value), var->size);
      return DataType();
    }
    auto value = eval(expr, depth + 1);
    if (!value) return value;
    const Footprint f = value_footprint(*value);
    if (auto error = check_store(name, f)) return hl::err(std::move(*error));
    put(name, std::move(*value), f);
    return DataType();
  }

  uint64_t env_bytes_after(const std::string& name, const Footprint& f) const {
    auto old = sizes_.find(name);
    const uint64_t removed = old == sizes_.end() ? 0 : old->second.bytes + name.size();
    return memory_.env_bytes - removed + f.bytes + name.size();
  }

  // The old value of the variable is freed only once the new one is stored: both count.
  std::optional<QueryError> check_store(const std::string& name, const Footprint& f) {
    if (env_bytes_after(name, f) > ctx_.limits.environment_bytes)
      return QueryError::invalid_type(
          fmt::format("variables larger than the limit of {} bytes", ctx_.limits.environment_bytes));
    return memory_.hold(f.bytes + name.size());
  }

  void put(const std::string& name, DataType value, const Footprint& f) {
    memory_.env_bytes = env_bytes_after(name, f);
    sizes_.insert_or_assign(name, f);
    env_.insert_or_assign(name, std::move(value));
  }

  Environment& env_;
  CallContext ctx_;
  const LastReads* last_reads_;
  // The footprint of every variable as it was stored, and their sum with the names.
  std::unordered_map<std::string, Footprint> sizes_;
  RunMemory memory_;
};

}  // namespace

namespace interpret {

hl::Result<DataType, QueryError> run_program(Program program, const models::TimeInterval& period,
                                             const DatastoreAccess& datastore, std::optional<Deadline> deadline,
                                             const Limits& limits, SharedWork* shared) {
  std::optional<SharedWork> own;
  if (!shared) shared = &own.emplace();
  // Declared before the environment, so that the lists still held are freed first.
  const SpareListScope spares;
  Environment env;
  env.insert_or_assign("TIMEINTERVAL", DataType(period.fmt()));
  functions::fill_env(env);
  const LastReads last_reads(program);
  Interpreter interpreter(env, datastore, deadline, limits, &last_reads, shared);
  if (auto error = interpreter.hold_environment()) return hl::err(std::move(*error));
  const size_t count = program.statements.size();
  for (size_t i = 0; i < count; ++i) {
    if (deadline_passed(deadline)) {
      return hl::err(time_budget_exceeded(fmt::format("statement {} of {}", i + 1, count)));
    }
    auto value = interpreter.eval(*program.statements[i], 0);
    if (!value) return value;
    program.statements[i].reset();  // consumed
  }
  auto node = env.extract("RETURN");
  if (node.empty()) return hl::err(QueryError::empty_query());
  return std::move(node.mapped());
}

hl::Result<DataType, QueryError> interpret_expr(Environment& env, const DatastoreAccess& datastore, Expr& expr,
                                                std::optional<Deadline> deadline, const Limits& limits) {
  Interpreter interpreter(env, datastore, deadline, limits);
  return interpreter.eval(expr, 0);
}

}  // namespace interpret

}  // namespace hl::query
