// The parser: an LALR(1) parser of the query grammar that builds the syntax tree or stops at
// the first token without an action, naming the tokens the failing state accepts.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "hl/models/result.h"
#include "hl/query/ast.h"
#include "hl/query/lexer.h"

namespace hl::query {

struct ParseError {
  std::optional<std::pair<Token, Span>> token;  // none when the parser stopped at end of input
  std::string message;                          // e.g. "expected `Comma` or `RParen`"

  // (None, "expected ...") or (Some((RParen, Span { lo: 7, hi: 8, line: 1 })), "expected ...")
  std::string text() const;
};

// Pulls tokens from `lexer` until the program is complete or the first error; never reads a
// token past the one it stops at. Nesting depth and length are limited only by memory.
hl::Result<Program, ParseError> parse(Lexer& lexer);

}  // namespace hl::query
