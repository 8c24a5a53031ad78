// The query grammar. Bison builds its LALR(1) tables at build time; reductions happen only on
// the lookaheads of each item (no default reductions), so a token is refused in exactly the
// state where it has no action, and the message lists the tokens of that state.
%require "3.8"
%language "c++"
%skeleton "lalr1.cc"
%define api.namespace {hl::query::detail}
%define api.parser.class {Parser}
%define api.value.type variant
%define api.value.automove
%define api.token.constructor
%define api.location.type {hl::query::detail::Loc}
%define parse.error custom
%define lr.type lalr
%define lr.default-reduction accepting
%locations
%expect 0
%param {hl::query::detail::ParseDriver& driver}

%code requires {
#include <optional>
#include <string>

#include "hl/query/ast.h"
#include "hl/query/lexer.h"

namespace hl::query::detail {

// The span of a stacked symbol; absent for an empty statement list.
struct Loc {
  bool present = false;
  hl::query::Span span;
};

struct ParseDriver {
  hl::query::Lexer& lexer;
  hl::query::Program program;
  bool failed = false;
  std::optional<std::pair<hl::query::Token, hl::query::Span>> error_token;
  std::string error_message;
};

}  // namespace hl::query::detail

// A production's span runs from the first present span of its symbols to the last one.
#define YYLLOC_DEFAULT(Current, Rhs, N)                  \
  do {                                                   \
    (Current) = hl::query::detail::Loc{};                \
    for (int yyk_ = 1; yyk_ <= (N); ++yyk_) {            \
      const hl::query::detail::Loc& yyl_ = YYRHSLOC(Rhs, yyk_); \
      if (!yyl_.present) continue;                       \
      if (!(Current).present) {                          \
        (Current) = yyl_;                                \
      } else {                                           \
        (Current).span.hi = yyl_.span.hi;                \
      }                                                  \
    }                                                    \
  } while (false)
}

%code {
namespace hl::query::detail {
Parser::symbol_type yylex(ParseDriver& driver);
}

namespace {
using hl::query::Block;
using hl::query::ExprKind;
using hl::query::ExprPtr;
using hl::query::make_expr;
namespace ast = hl::query::ast;

ExprPtr binary(ExprKind kind, const hl::query::detail::Loc& loc, ExprPtr lhs, ExprPtr rhs) {
  return make_expr(kind, loc.span, ast::Binary{std::move(lhs), std::move(rhs)});
}
}  // namespace
}

/* Declared in the order of hl::query::TokenKind: symbol kind = 3 + token kind. */
%token <std::string> Ident
%token If ElseIf Else Return
%token <bool> Bool
%token <double> Number
%token <std::string> String
%token Plus Minus Star Slash Percent Equals Assign LParen RParen LBracket RBracket LBrace RBrace Comma Colon Semi

%type <Block> statements
%type <ExprPtr> statement if_statement cond_block if_head if_elif if_else simple_statement assign_or_expr
%type <ExprPtr> expr call_expr dict_expr list_expr atom items dict_entries

%start program

%%

program
  : statements { driver.program.statements = $1; }
  ;

statements
  : %empty { $$ = Block{}; }
  | statements statement { $$ = $1; $$.push_back($2); }
  | statements Semi { $$ = $1; }
  ;

statement
  : if_statement { $$ = $1; }
  | simple_statement Semi { $$ = $1; }
  ;

if_statement
  : if_head { $$ = $1; }
  | if_elif { $$ = $1; }
  | if_else { $$ = $1; }
  ;

cond_block
  : expr LBrace statements RBrace {
      ast::If node;
      node.branches.push_back(ast::Branch{$1, $3});
      $$ = make_expr(ExprKind::If, @$.span, std::move(node));
    }
  ;

if_head
  : If cond_block { $$ = $2; }
  ;

if_elif
  : if_head ElseIf cond_block {
      $$ = $1;
      ExprPtr more = $3;
      for (auto& b : more->as<ast::If>().branches) $$->as<ast::If>().branches.push_back(std::move(b));
      more->as<ast::If>().branches.clear();
      $$->span = @$.span;
    }
  | if_elif ElseIf cond_block {
      $$ = $1;
      ExprPtr more = $3;
      for (auto& b : more->as<ast::If>().branches) $$->as<ast::If>().branches.push_back(std::move(b));
      more->as<ast::If>().branches.clear();
      $$->span = @$.span;
    }
  ;

if_else
  : if_head Else LBrace statements RBrace {
      $$ = $1;
      $$->as<ast::If>().branches.push_back(
          ast::Branch{make_expr(ExprKind::Bool, @$.span, ast::Bool{true}), $4});
      $$->span = @$.span;
    }
  | if_elif Else LBrace statements RBrace {
      $$ = $1;
      $$->as<ast::If>().branches.push_back(
          ast::Branch{make_expr(ExprKind::Bool, @$.span, ast::Bool{true}), $4});
      $$->span = @$.span;
    }
  ;

simple_statement
  : Return assign_or_expr { $$ = make_expr(ExprKind::Return, @$.span, ast::Return{$2}); }
  | assign_or_expr { $$ = $1; }
  ;

assign_or_expr
  : Ident Assign expr { $$ = make_expr(ExprKind::Assign, @$.span, ast::Assign{$1, $3}); }
  | expr { $$ = $1; }
  ;

expr
  : expr Plus call_expr { $$ = binary(ExprKind::Add, @$, $1, $3); }
  | expr Minus call_expr { $$ = binary(ExprKind::Sub, @$, $1, $3); }
  | expr Star call_expr { $$ = binary(ExprKind::Mul, @$, $1, $3); }
  | expr Slash call_expr { $$ = binary(ExprKind::Div, @$, $1, $3); }
  | expr Percent call_expr { $$ = binary(ExprKind::Mod, @$, $1, $3); }
  | expr Equals call_expr { $$ = binary(ExprKind::Equal, @$, $1, $3); }
  | call_expr { $$ = $1; }
  ;

call_expr
  : Ident LParen items RParen { $$ = make_expr(ExprKind::Call, @$.span, ast::Call{$1, $3}); }
  | Ident LParen RParen {
      $$ = make_expr(ExprKind::Call, @$.span, ast::Call{$1, make_expr(ExprKind::List, @$.span, ast::List{})});
    }
  | dict_expr { $$ = $1; }
  ;

dict_expr
  : LBrace dict_entries RBrace { $$ = $2; }
  | LBrace RBrace { $$ = make_expr(ExprKind::Dict, @$.span, ast::Dict{}); }
  | list_expr { $$ = $1; }
  ;

list_expr
  : LBracket items RBracket { $$ = $2; }
  | LBracket RBracket { $$ = make_expr(ExprKind::List, @$.span, ast::List{}); }
  | atom { $$ = $1; }
  ;

items
  : expr {
      ast::List list;
      list.items.push_back($1);
      $$ = make_expr(ExprKind::List, @$.span, std::move(list));
    }
  | items Comma expr {
      $$ = $1;
      $$->as<ast::List>().items.push_back($3);
      $$->span = @$.span;
    }
  ;

dict_entries
  : String Colon expr {
      ast::Dict dict;
      dict.entries.emplace($1, $3);
      $$ = make_expr(ExprKind::Dict, @$.span, std::move(dict));
    }
  | dict_entries Comma String Colon expr {
      $$ = $1;
      $$->as<ast::Dict>().entries.insert_or_assign($3, $5);
      $$->span = @$.span;
    }
  ;

atom
  : Ident { $$ = make_expr(ExprKind::Var, @$.span, ast::Var{$1}); }
  | Bool { $$ = make_expr(ExprKind::Bool, @$.span, ast::Bool{$1}); }
  | Number { $$ = make_expr(ExprKind::Number, @$.span, ast::Number{$1}); }
  | Minus Number { $$ = make_expr(ExprKind::Number, @$.span, ast::Number{-$2}); }
  | String { $$ = make_expr(ExprKind::String, @$.span, ast::String{$1}); }
  | LParen expr RParen { $$ = $2; }
  ;

%%

#include <algorithm>
#include <string_view>
#include <vector>

namespace hl::query::detail {

Parser::symbol_type yylex(ParseDriver& driver) {
  auto next = driver.lexer.tokenize();
  if (!next) return Parser::make_YYEOF(Loc{});
  auto& [token, span] = *next;
  Loc loc{true, span};
  using K = hl::query::TokenKind;
  switch (token.kind) {
    case K::Ident: return Parser::make_Ident(std::move(std::get<std::string>(token.payload)), loc);
    case K::If: return Parser::make_If(loc);
    case K::ElseIf: return Parser::make_ElseIf(loc);
    case K::Else: return Parser::make_Else(loc);
    case K::Return: return Parser::make_Return(loc);
    case K::Bool: return Parser::make_Bool(token.flag(), loc);
    case K::Number: return Parser::make_Number(token.number(), loc);
    case K::String: return Parser::make_String(std::move(std::get<std::string>(token.payload)), loc);
    case K::Plus: return Parser::make_Plus(loc);
    case K::Minus: return Parser::make_Minus(loc);
    case K::Star: return Parser::make_Star(loc);
    case K::Slash: return Parser::make_Slash(loc);
    case K::Percent: return Parser::make_Percent(loc);
    case K::Equals: return Parser::make_Equals(loc);
    case K::Assign: return Parser::make_Assign(loc);
    case K::LParen: return Parser::make_LParen(loc);
    case K::RParen: return Parser::make_RParen(loc);
    case K::LBracket: return Parser::make_LBracket(loc);
    case K::RBracket: return Parser::make_RBracket(loc);
    case K::LBrace: return Parser::make_LBrace(loc);
    case K::RBrace: return Parser::make_RBrace(loc);
    case K::Comma: return Parser::make_Comma(loc);
    case K::Colon: return Parser::make_Colon(loc);
    case K::Semi: return Parser::make_Semi(loc);
  }
  return Parser::make_YYEOF(Loc{});
}

namespace {

constexpr int kFirstTokenSymbol = 3;  // after end of file, error and undefined

struct StateActions {
  bool has_shift = false;
  std::vector<int> reduce_rules;  // distinct
  std::vector<int> terminals;     // symbol kinds with an action
};

}  // namespace

void Parser::report_syntax_error(const context& ctx) const {
  // Everything the parser can do in `state`, read from Bison's compressed tables.
  auto actions_of = [](int state) {
    StateActions actions;
    const int pact = yypact_[state];
    for (int sym = 0; sym < YYNTOKENS; ++sym) {
      if (sym == symbol_kind::S_YYerror || sym == symbol_kind::S_YYUNDEF) continue;
      int act = 0;
      bool found = false;
      if (!yy_pact_value_is_default_(pact)) {
        const int idx = pact + sym;
        if (0 <= idx && idx <= yylast_ && yycheck_[idx] == sym && !yy_table_value_is_error_(yytable_[idx])) {
          act = yytable_[idx];
          found = true;
        }
      }
      if (!found && yydefact_[state] != 0) {
        act = -yydefact_[state];
        found = true;
      }
      if (!found) continue;
      actions.terminals.push_back(sym);
      if (act > 0) {
        actions.has_shift = true;
      } else if (std::find(actions.reduce_rules.begin(), actions.reduce_rules.end(), -act) ==
                 actions.reduce_rules.end()) {
        actions.reduce_rules.push_back(-act);
      }
    }
    return actions;
  };

  std::vector<int> states;
  states.reserve(yystack_.size());
  for (int i = static_cast<int>(yystack_.size()) - 1; i >= 0; --i) states.push_back(yystack_[i].state);

  const bool at_end = ctx.token() == symbol_kind::S_YYEOF;
  StateActions actions = actions_of(states.back());
  // At end of input only, a state that can do nothing but one reduction takes it first, so
  // the message names what could still complete the construct.
  while (at_end && !actions.has_shift && actions.reduce_rules.size() == 1) {
    int rule = actions.reduce_rules.front();
    for (int n = yyr2_[rule]; n > 0; --n) states.pop_back();
    states.push_back(yy_lr_goto_state_(static_cast<state_type>(states.back()), yyr1_[rule]));
    actions = actions_of(states.back());
  }

  std::vector<std::string_view> names;
  bool end_of_file = false;
  for (int sym : actions.terminals) {
    if (sym == 0) {
      end_of_file = true;
    } else {
      names.push_back(hl::query::token_kind_name(static_cast<hl::query::TokenKind>(sym - kFirstTokenSymbol)));
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> items;
  for (auto n : names) items.push_back("`" + std::string(n) + "`");
  if (end_of_file) items.emplace_back("end of file");

  std::string message = "expected ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) message += items.size() == 2 ? " or " : (i + 1 == items.size() ? ", or " : ", ");
    message += items[i];
  }
  driver.failed = true;
  driver.error_message = std::move(message);

  if (!at_end) {
    const auto& la = ctx.lookahead();
    hl::query::Token token;
    token.kind = static_cast<hl::query::TokenKind>(static_cast<int>(la.kind()) - kFirstTokenSymbol);
    switch (token.kind) {
      case hl::query::TokenKind::Ident:
      case hl::query::TokenKind::String: token.payload = la.value.as<std::string>(); break;
      case hl::query::TokenKind::Bool: token.payload = la.value.as<bool>(); break;
      case hl::query::TokenKind::Number: token.payload = la.value.as<double>(); break;
      default: break;
    }
    driver.error_token.emplace(std::move(token), la.location.span);
  }
}

void Parser::error(const location_type&, const std::string& message) {
  // Only reached for Bison's own failures; syntax errors go through report_syntax_error.
  if (!driver.failed) {
    driver.failed = true;
    driver.error_message = message;
  }
}

}  // namespace hl::query::detail
