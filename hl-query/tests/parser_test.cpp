/*
 * Runs short programs through a lexer and the parser and compares the outcome with fixed text.
 * Failed parses are checked by message, stopping token and span; successful ones by a compact dump
 * of the tree or by the spans on its nodes. The helpers come first: dump and dump_block render a
 * tree, while parse_text and parsed run the text. The expected-token lists shared by the error
 * tests follow them. A last test feeds in very deep and very long programs and passes if they
 * parse and are freed without a crash.
 */
#include "hl/query/parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hl/models/debug_text.h"

namespace hl::query {
namespace {

// Declared ahead because the two dump functions call each other: a block dumps its statements, and
// an If dumps its blocks.
std::string dump(const Expr& e);

std::string dump_block(const Block& block) {
  std::string out;
  for (const auto& s : block) {
    if (!out.empty()) out += "; ";
    out += dump(*s);
  }
  return out;
}

// A compact form of a subtree: Add(Number(1), Var(x)), If(Var(c) { ... }, ...).
std::string dump(const Expr& e) {
  // Indexed by the numeric value of the kind, so these names must keep the order of the binary
  // kinds, which have to be numbered from 0. Reordering them would mislabel nodes or read past the
  // table.
  static const char* names[] = {"Add", "Sub", "Mul", "Div", "Mod", "Equal"};
  switch (e.kind) {
    case ExprKind::Var: return "Var(" + e.as<ast::Var>().name + ")";
    case ExprKind::Bool: return e.as<ast::Bool>().value ? "Bool(true)" : "Bool(false)";
    case ExprKind::Number: return "Number(" + models::display_f64(e.as<ast::Number>().value) + ")";
    case ExprKind::String: return "String(" + e.as<ast::String>().value + ")";
    case ExprKind::Assign: return "Assign(" + e.as<ast::Assign>().name + ", " + dump(*e.as<ast::Assign>().value) + ")";
    case ExprKind::Return: return "Return(" + dump(*e.as<ast::Return>().value) + ")";
    case ExprKind::Call: return "Call(" + e.as<ast::Call>().name + ", " + dump(*e.as<ast::Call>().args) + ")";
    case ExprKind::List: {
      std::string out = "List[";
      // The opening "List[" is five characters long, so a size above 5 means an item is already
      // there and a comma is due. The Dict case relies on the same length.
      for (const auto& i : e.as<ast::List>().items) out += (out.size() > 5 ? ", " : "") + dump(*i);
      return out + "]";
    }
    case ExprKind::Dict: {
      std::map<std::string, std::string> sorted;
      // Copied into an ordered map so that the dump lists keys alphabetically, whatever order the
      // entries are walked in. Without this the expected text could depend on the container.
      for (const auto& [k, v] : e.as<ast::Dict>().entries) sorted[k] = dump(*v);
      std::string out = "Dict{";
      for (const auto& [k, v] : sorted) out += (out.size() > 5 ? ", " : "") + k + ": " + v;
      return out + "}";
    }
    case ExprKind::If: {
      std::string out = "If(";
      bool first = true;
      for (const auto& b : e.as<ast::If>().branches) {
        if (!first) out += ", ";
        first = false;
        out += dump(*b.condition) + " {" + dump_block(b.block) + "}";
      }
      return out + ")";
    }
    // Kinds without a case above are read as a binary node. A new kind that is not binary needs
    // its own case, or this cast and the table lookup would be wrong for it.
    default: {
      const auto& b = e.as<ast::Binary>();
      return std::string(names[static_cast<int>(e.kind)]) + "(" + dump(*b.lhs) + ", " + dump(*b.rhs) + ")";
    }
  }
}

hl::Result<Program, ParseError> parse_text(std::string_view text) {
  Lexer lexer(text);
  return parse(lexer);
}

// A failed parse becomes text with an "error: " prefix, so a tree comparison shows the parser's
// message as a mismatch instead of reading a missing program.
std::string parsed(std::string_view text) {
  auto p = parse_text(text);
  if (!p) return "error: " + p.error().text();
  return dump_block(p->statements);
}

const std::string kTopLevel =
    "expected `Bool`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `Return`, `Semi`, "
    "`String`, or end of file";
// End of file gives way to RBrace here, since an open block must be closed first: "if x { y = 1;"
// stops at the end of input with this list.
const std::string kInBlock =
    "expected `Bool`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `RBrace`, `Return`, "
    "`Semi`, or `String`";
// Names both RBrace and end of file, though a brace at top level is still refused: "x; )" yields
// this list, while "x; }" yields kTopLevel.
const std::string kAfterStatement =
    "expected `Bool`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `RBrace`, `Return`, "
    "`Semi`, `String`, or end of file";
// Else and ElseIf join the list until an else block has been read; after "if x {} else {}" the
// message is kAfterStatement again.
const std::string kAfterIfBlock =
    "expected `Bool`, `Else`, `ElseIf`, `Ident`, `If`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, "
    "`RBrace`, `Return`, `Semi`, `String`, or end of file";
const std::string kOperand =
    "expected `Bool`, `Ident`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, or `String`";
// The operands plus RBracket, because a list may be empty. After a comma the list is kOperand
// instead, so "[1, ]" is an error.
const std::string kAfterLBracket =
    "expected `Bool`, `Ident`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `RBracket`, or `String`";
const std::string kAfterCallLParen =
    "expected `Bool`, `Ident`, `LBrace`, `LBracket`, `LParen`, `Minus`, `Number`, `RParen`, or `String`";
const std::string kStatementIdent =
    "expected `Assign`, `Equals`, `LParen`, `Minus`, `Percent`, `Plus`, `Semi`, `Slash`, or `Star`";
// Assign is absent because the name is already inside an expression: "x = y = 1;" stops at the
// second Assign.
const std::string kExprIdent =
    "expected `Comma`, `Equals`, `LBrace`, `LParen`, `Minus`, `Percent`, `Plus`, `RBrace`, `RBracket`, "
    "`RParen`, `Semi`, `Slash`, or `Star`";
// Differs from kExprIdent by lacking LParen, as a call needs a name before it: "x = [1] (" stops
// at the parenthesis.
const std::string kOperandDone =
    "expected `Comma`, `Equals`, `LBrace`, `Minus`, `Percent`, `Plus`, `RBrace`, `RBracket`, `RParen`, `Semi`, "
    "`Slash`, or `Star`";
// Reached when the next token could end an operand somewhere, but not in this statement. In "x = 1
// )" the RParen is in kOperandDone, so the parser moves on and fails here; the Colon in "x = -1 :"
// is not, and fails with kOperandDone.
const std::string kStatementExpr = "expected `Equals`, `Minus`, `Percent`, `Plus`, `Semi`, `Slash`, or `Star`";

// Every message the parser can end with, each with programs that reach it and the token at
// which the parse stops ("None" at end of input).
TEST(Parser, EveryMessage) {
  struct Case {
    std::string program;
    std::string token;
    std::string message;
  };
  const std::vector<Case> cases = {
      {")", "RParen", kTopLevel},
      {"x; }", "RBrace", kTopLevel},
      {"elif", "ElseIf", kTopLevel},
      {",", "Comma", kTopLevel},
      {"if x { )", "RParen", kInBlock},
      {"if x { y = 1;", "None", kInBlock},
      {"x; )", "RParen", kAfterStatement},
      {"; ]", "RBracket", kAfterStatement},
      {"if x {} else {} )", "RParen", kAfterStatement},
      {"if x {} )", "RParen", kAfterIfBlock},
      {"if x {} elif y {} :", "Colon", kAfterIfBlock},
      {"return;", "Semi", kOperand},
      {"x = ;", "Semi", kOperand},
      {"x = 1 + ;", "Semi", kOperand},
      {"if ;", "Semi", kOperand},
      {"(;", "Semi", kOperand},
      {"[1, ]", "RBracket", kOperand},
      {"f(1, ;", "Semi", kOperand},
      {"{\"a\": ;", "Semi", kOperand},
      {"[;", "Semi", kAfterLBracket},
      {"f(;", "Semi", kAfterCallLParen},
      {"x )", "RParen", kStatementIdent},
      {"return x :", "Colon", kStatementIdent},
      {"x", "None", kStatementIdent},
      {"x = y = 1;", "Assign", kExprIdent},
      {"x = y :", "Colon", kExprIdent},
      {"1 2;", "Number(2)", kOperandDone},
      {"x = -1 :", "Colon", kOperandDone},
      {"x = [1] (", "LParen", kOperandDone},
      {"x = f() :", "Colon", kOperandDone},
      {"x = 1 + 2 :", "Colon", kOperandDone},
      {"x = 1", "None", kStatementExpr},
      {"x = 1 + y", "None", kExprIdent},
      {"1 }", "RBrace", kStatementExpr},
      {"x = 1 )", "RParen", kStatementExpr},
      {"return 1,", "Comma", kStatementExpr},
      {"if x )", "RParen", "expected `Equals`, `LBrace`, `Minus`, `Percent`, `Plus`, `Slash`, or `Star`"},
      {"(1, 2)", "Comma", "expected `Equals`, `Minus`, `Percent`, `Plus`, `RParen`, `Slash`, or `Star`"},
      {"[1 ;", "Semi",
       "expected `Comma`, `Equals`, `Minus`, `Percent`, `Plus`, `RBracket`, `RParen`, `Slash`, or `Star`"},
      {"{\"a\": 1 ;", "Semi", "expected `Comma`, `Equals`, `Minus`, `Percent`, `Plus`, `RBrace`, `Slash`, or `Star`"},
      {"[1, 2)", "RParen", "expected `Comma` or `RBracket`"},
      {"f(1]", "RBracket", "expected `Comma` or `RParen`"},
      {"{x: 1};", "Ident(\"x\")", "expected `RBrace` or `String`"},
      {"{\"a\": 1,}", "RBrace", "expected `String`"},
      {"{\"a\" 1}", "Number(1)", "expected `Colon`"},
      {"-x;", "Ident(\"x\")", "expected `Number`"},
      {"- (1);", "LParen", "expected `Number`"},
      {"if x {} else if y {}", "If", "expected `LBrace`"},
  };
  for (const auto& c : cases) {
    auto p = parse_text(c.program);
    // Asserted rather than expected, because the lines below read the error, which a successful
    // parse does not have. The first program that parses ends the test.
    ASSERT_FALSE(p) << c.program;
    EXPECT_EQ(p.error().message, c.message) << c.program;
    EXPECT_EQ(p.error().token ? token_text(p.error().token->first) : "None", c.token) << c.program;
  }
}

TEST(Parser, ErrorText) {
  auto p = parse_text("x = 1;\nfoo(1))");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(),
            "(Some((RParen, Span { lo: 13, hi: 14, line: 2 })), \"" + kStatementExpr + "\")");
  // The escaped quote is the last one, so the lexer closes the literal there. The parser sees a
  // complete assignment and fails at the end of input for want of a semicolon.
  auto q = parse_text("x = \"a\\\"");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text(), "(None, \"" + kStatementExpr + "\")");
  auto r = parse_text("x = y \"q\";");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "(Some((String(\"q\"), Span { lo: 6, hi: 9, line: 1 })), \"" + kExprIdent + "\")");
}

// Besides operator order, the rows fix some less obvious rules: empty statements leave no node, a
// minus belongs to a number literal, the last of two equal keys wins, an If needs no semicolon,
// and an else becomes a final branch with the condition Bool(true).
TEST(Parser, Trees) {
  struct Case {
    std::string program;
    std::string tree;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {";;;", ""},
      // One precedence level, left-associative.
      {"1 + 2 * 3;", "Mul(Add(Number(1), Number(2)), Number(3))"},
      {"a == b + 1;", "Add(Equal(Var(a), Var(b)), Number(1))"},
      {"1 - -2;", "Sub(Number(1), Number(-2))"},
      {"8 / 4 % 3 - 1;", "Sub(Mod(Div(Number(8), Number(4)), Number(3)), Number(1))"},
      {"1 + (2 * 3);", "Add(Number(1), Mul(Number(2), Number(3)))"},
      {"x = -0;", "Assign(x, Number(-0))"},
      {"return x = 1;", "Return(Assign(x, Number(1)))"},
      {"return f(a, \"s\", [true]);", "Return(Call(f, List[Var(a), String(s), List[Bool(true)]]))"},
      {"f();", "Call(f, List[])"},
      {"{};", "Dict{}"},
      {"{\"a\": 1, \"b\": 2, \"a\": 3};", "Dict{a: Number(3), b: Number(2)}"},
      {"[];", "List[]"},
      {"if a { x = 1; } y;", "If(Var(a) {Assign(x, Number(1))}); Var(y)"},
      {"if a {} elif b { if c { return 1; } } elif d {} else { z; };",
       "If(Var(a) {}, Var(b) {If(Var(c) {Return(Number(1))})}, Var(d) {}, Bool(true) {Var(z)})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.program), c.tree) << c.program;
}

TEST(Parser, Spans) {
  auto p = parse_text("if a { x; } else { y; }\n(1 + 2);\nf();\n[1, 2];\nif b {}");
  ASSERT_TRUE(p);
  const auto& s = p->statements;
  ASSERT_EQ(s.size(), 5u);
  // With an else part the If spans from the keyword to the last brace, its true condition too.
  EXPECT_EQ(s[0]->span, (Span{0, 23, 1}));
  EXPECT_EQ(s[0]->as<ast::If>().branches[1].condition->span, (Span{0, 23, 1}));
  // Parentheses pass the node: it covers only what lies inside them.
  EXPECT_EQ(s[1]->span, (Span{25, 30, 2}));
  // A call without arguments stamps its span on the call and on the empty list.
  EXPECT_EQ(s[2]->span, (Span{33, 36, 3}));
  EXPECT_EQ(s[2]->as<ast::Call>().args->span, (Span{33, 36, 3}));
  // Brackets are left out, as parentheses are: they sit at 38 and 43, and the span covers just "1,
  // 2".
  EXPECT_EQ(s[3]->span, (Span{39, 43, 4}));
  // Without elif or else parts the If keeps the span of its condition block.
  EXPECT_EQ(s[4]->span, (Span{49, 53, 5}));
}

// Each tree here is about 100,000 levels deep, so a parser or destructor that recursed once per
// level could exhaust the stack. The trees are not dumped, because dump itself recurses.
TEST(Parser, DeepAndLongProgramsParseAndDrop) {
  constexpr int n = 100'000;
  std::string nested = "x = " + std::string(n, '[') + "1" + std::string(n, ']') + ";";
  auto p = parse_text(nested);
  ASSERT_TRUE(p);
  std::string calls = "x = ";
  for (int i = 0; i < n; ++i) calls += "f(";
  calls += "1" + std::string(n, ')') + ";";
  EXPECT_TRUE(parse_text(calls));
  // The operators associate to the left, so this flat text also builds a deep tree, nested through
  // lhs.
  std::string chain = "x = 1";
  for (int i = 0; i < n; ++i) chain += " + 1";
  EXPECT_TRUE(parse_text(chain + ";"));
  std::string ifs;
  for (int i = 0; i < n; ++i) ifs += "if a {";
  ifs += std::string(n, '}');
  EXPECT_TRUE(parse_text(ifs));
  // Cutting two characters removes the semicolon and the last bracket. The parse fails at the end
  // of input and must also drop the deep lists it had built by then.
  EXPECT_FALSE(parse_text(nested.substr(0, nested.size() - 2)));
}

}  // namespace
}  // namespace hl::query
