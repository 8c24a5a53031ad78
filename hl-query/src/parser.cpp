// Entry to the generated LALR(1) parser and the text form of its errors.
#include "hl/query/parser.h"

#include "grammar.hpp"
#include "hl/models/debug_text.h"

namespace hl::query {

// Runs the generated parser over a lexer and returns either the program or a ParseError, whose
// text is a pair of the offending token with its span, or None, and the quoted message.
std::string ParseError::text() const {
  std::string out = "(";
  if (token) {
    out += "Some((";
    out += token_text(token->first);
    out += ", ";
    out += span_text(token->second);
    out += "))";
  } else {
    out += "None";
  }
  out += ", ";
  models::append_debug_quoted(out, message);
  out += ')';
  return out;
}

hl::Result<Program, ParseError> parse(Lexer& lexer) {
  detail::ParseDriver driver{lexer, {}, false, {}, {}};
  detail::Parser parser(driver);
  const int rc = parser.parse();
  // The driver can record a failure of its own, so a zero return code alone does not mean success.
  if (rc != 0 || driver.failed) {
    return hl::err(ParseError{std::move(driver.error_token), std::move(driver.error_message)});
  }
  return std::move(driver.program);
}

}  // namespace hl::query
