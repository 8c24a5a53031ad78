#include "hl/query/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hl::query {
namespace {

// Every token of `text` in its text form, joined by spaces.
std::string tokens(std::string_view text) {
  Lexer lexer(text);
  std::string out;
  while (auto t = lexer.tokenize()) {
    if (!out.empty()) out += ' ';
    out += token_text(t->first);
  }
  return out;
}

TEST(Lexer, TokenRules) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  \t\r\n # comment \"not a string\n\n", ""},
      {"RETURN=1;", "Ident(\"RETURN\") Assign Number(1) Semi"},
      {"if elif else return true false True False", "If ElseIf Else Return Bool(true) Bool(false) Bool(true) Bool(false)"},
      {"else if", "Else If"},
      {"iffy returned Trueish true_count _x9", "Ident(\"iffy\") Ident(\"returned\") Ident(\"Trueish\") Ident(\"true_count\") Ident(\"_x9\")"},
      {"a == b === c", "Ident(\"a\") Equals Ident(\"b\") Equals Assign Ident(\"c\")"},
      {"-5 1e5 7. 2.25", "Minus Number(5) Number(1) Ident(\"e5\") Number(7) Number(2.25)"},
      {"1.5.2", "Number(1.5)"},
      {"+-*/%()[]{},:;", "Plus Minus Star Slash Percent LParen RParen LBracket RBracket LBrace RBrace Comma Colon Semi"},
      {"a; @ b;", "Ident(\"a\") Semi"},
      {"x \"never closed", "Ident(\"x\")"},
      {"a ! b", "Ident(\"a\")"},
      {"a \f b", "Ident(\"a\")"},
      {"a \xc3\xa9 b", "Ident(\"a\")"},
      {"\"h\xc3\xa9\" # \xc3\xa9 \n x", "String(\"h\xc3\xa9\") Ident(\"x\")"},
      // A backslash before a quote keeps the literal open; other backslashes stay.
      {R"("C:\\dir")", R"(String("C:\\\\dir"))"},
      {R"("say \"hi\"")", R"(String("say \"hi\""))"},
      {R"("a\nb")", R"(String("a\\nb"))"},
      {R"("" x)", R"(String("") Ident("x"))"},
      // No unescaped closing quote: the last escaped one closes, its backslash stays.
      {R"("ab\" x \"y)", R"(String("ab\" x \\") Ident("y"))"},
      {R"("ab\")", R"(String("ab\\"))"},
      {"1" + std::string(400, '0'), "Number(inf)"},
      {"0." + std::string(400, '0') + "1", "Number(0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.expected) << c.text;
}

TEST(Lexer, SpansAndLines) {
  Lexer lexer("a\n  b \"x\ny\" c\r\nd");
  std::vector<std::pair<std::string, Span>> got;
  while (auto t = lexer.tokenize()) got.emplace_back(token_text(t->first), t->second);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].second, (Span{0, 1, 1}));
  EXPECT_EQ(got[1].second, (Span{4, 5, 2}));
  // A line feed inside a literal is not counted: the token after it is still on line 2.
  EXPECT_EQ(got[2].first, "String(\"x\\ny\")");
  EXPECT_EQ(got[2].second, (Span{6, 11, 2}));
  EXPECT_EQ(got[3].second, (Span{12, 13, 2}));
  EXPECT_EQ(got[4].second, (Span{15, 16, 3}));
  EXPECT_EQ(span_text(got[4].second), "Span { lo: 15, hi: 16, line: 3 }");
}

TEST(Lexer, StaysAtTheEnd) {
  Lexer lexer("a ? b");
  EXPECT_TRUE(lexer.tokenize());
  EXPECT_FALSE(lexer.tokenize());
  EXPECT_FALSE(lexer.tokenize());
}

}  // namespace
}  // namespace hl::query
