// The lexer: turns a program text into tokens with their positions, one token per step.
// It never fails: at a character where no token begins, or at a string literal that is never
// closed, the token sequence simply ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hl::query {

// Byte offsets into the program text and the 1-based line of the first byte.
struct Span {
  uint64_t lo = 0;
  uint64_t hi = 0;
  uint64_t line = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// "Span { lo: 7, hi: 8, line: 1 }"
std::string span_text(const Span& span);

enum class TokenKind : uint8_t {
  Ident,
  If,
  ElseIf,
  Else,
  Return,
  Bool,
  Number,
  String,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Equals,
  Assign,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Comma,
  Colon,
  Semi,
};

// "Ident", "LParen", ...
std::string_view token_kind_name(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::Semi;
  // Ident and String: the text; Bool: the flag; Number: the value; otherwise nothing.
  std::variant<std::monostate, std::string, bool, double> payload;

  const std::string& text() const { return std::get<std::string>(payload); }
  bool flag() const { return std::get<bool>(payload); }
  double number() const { return std::get<double>(payload); }

  friend bool operator==(const Token&, const Token&) = default;
};

// Semi, Ident("x"), Number(1.5), Bool(true)
std::string token_text(const Token& token);

class Lexer {
 public:
  // Borrows `text`, which must outlive the lexer.
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token and its span, or nothing at the end of the sequence (and on every call
  // after that).
  std::optional<std::pair<Token, Span>> tokenize();

 private:
  std::string_view text_;
  size_t pos_ = 0;  // start of the text not yet scanned
  uint64_t line_ = 1;
  bool done_ = false;
};

}  // namespace hl::query
