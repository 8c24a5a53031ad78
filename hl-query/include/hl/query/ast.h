// The syntax tree of one query program. Every node owns its children; destroying a node
// destroys its subtree without recursion, so trees of any depth can be dropped.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hl/query/lexer.h"

namespace hl::query {

enum class ExprKind : uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Equal,
  Var,
  Assign,
  Call,
  If,
  Return,
  Bool,
  Number,
  String,
  List,
  Dict,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
// Statements of a program or of a block.
using Block = std::vector<ExprPtr>;

namespace ast {
struct Binary {  // Add, Sub, Mul, Div, Mod, Equal
  ExprPtr lhs;
  ExprPtr rhs;
};
struct Var {
  std::string name;
};
struct Assign {
  std::string name;
  ExprPtr value;
};
struct Call {
  std::string name;
  ExprPtr args;  // always a List node
};
struct Branch {
  ExprPtr condition;  // a Bool true node for an else part
  Block block;
};
struct If {
  std::vector<Branch> branches;  // at least one, in source order
};
struct Return {
  ExprPtr value;  // may be an Assign node
};
struct Bool {
  bool value;
};
struct Number {
  double value;
};
struct String {
  std::string value;
};
struct List {
  std::vector<ExprPtr> items;
};
struct Dict {
  std::unordered_map<std::string, ExprPtr> entries;
};
}  // namespace ast

struct Expr {
  using Node = std::variant<ast::Binary, ast::Var, ast::Assign, ast::Call, ast::If, ast::Return, ast::Bool,
                            ast::Number, ast::String, ast::List, ast::Dict>;

  Expr(ExprKind k, Span s, Node n) : kind(k), span(s), node(std::move(n)) {}
  ~Expr();
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;

  ExprKind kind;
  Span span;
  Node node;

  template <class T>
  T& as() { return std::get<T>(node); }
  template <class T>
  const T& as() const { return std::get<T>(node); }

  // Moves every child of this node into `out`, leaving the node without children.
  void release_children(std::vector<ExprPtr>& out);
};

template <class T>
ExprPtr make_expr(ExprKind kind, Span span, T node) {
  return std::make_unique<Expr>(kind, span, Expr::Node(std::move(node)));
}

struct Program {
  Block statements;
};

}  // namespace hl::query
