// The lexer: a longest-match scanner over ASCII token rules, coded as one forward scan per
// token. Only Ident and String tokens allocate.
#include "hl/query/lexer.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <system_error>

#include "hl/models/debug_text.h"

namespace hl::query {

namespace {

// Turns query text into tokens on demand. Each tokenize call skips blanks, newlines and comments,
// then returns one token with its span and line and leaves pos_ just past it, so the next call
// goes on from there. A character that starts no token, or a quote that never closes, sets done_,
// after which further calls give nullopt just as the end of the text does. The functions at the
// end render tokens and spans as text, which the parse errors use.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Plain range tests do not depend on the locale, and a byte outside ASCII fails them even where
// char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// Length of the string literal that starts with the quote at `open`, or 0 when none closes.
// The literal closes at the first quote not directly preceded by a backslash; when there is
// no such quote, at the last (escaped) quote of the text.
size_t string_literal_length(std::string_view text, size_t open) {
  // Zero can stand for "no escaped quote seen", because the loop starts at open + 1 and so never
  // records index 0.
  size_t last_escaped = 0;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    // At i = open + 1 the preceding byte is the opening quote, so "" closes at once with length 2.
    // Only one byte is looked at: a quote after two backslashes still counts as escaped.
    if (text[i - 1] != '\\') return i - open + 1;
    last_escaped = i;
  }
  // For the four bytes "a\" with open at 0, the only later quote is the escaped one at 3, so the
  // length is 3 - 0 + 1 = 4.
  return last_escaped == 0 ? 0 : last_escaped - open + 1;
}

// Only the pair backslash and quote is collapsed; a backslash before any other character, or at
// the very end, stays as written, so \n remains two characters.
std::string unescape_quotes(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += inner[i];
    }
  }
  return out;
}

double read_number(std::string_view digits) {
  // Needs at least one character, as back() is undefined on an empty view; the caller passes text
  // that starts with a digit.
  if (digits.back() == '.') digits.remove_suffix(1);
  double value = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On a range error from_chars leaves value untouched and does not say which side was missed, so
  // the digits must tell.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large for a double is infinity; too small to be told from zero is zero.
    bool large = false;
    // A nonzero digit before the point means the number is at least 1, so it can only have been
    // too large. With 0.000...1 the loop stops at the point and large stays false.
    for (char c : digits) {
      if (c == '.') break;
      if (c != '0') large = true;
    }
    return large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

// Compares the whole word, so iffy is an Ident and not an If. The payload is set for Bool and
// Ident only.
TokenKind keyword_or_ident(std::string_view word, Token& token) {
  if (word == "if") return TokenKind::If;
  if (word == "elif") return TokenKind::ElseIf;
  if (word == "else") return TokenKind::Else;
  if (word == "return") return TokenKind::Return;
  if (word == "true" || word == "True") {
    token.payload = true;
    return TokenKind::Bool;
  }
  if (word == "false" || word == "False") {
    token.payload = false;
    return TokenKind::Bool;
  }
  token.payload = std::string(word);
  return TokenKind::Ident;
}

}  // namespace

std::optional<std::pair<Token, Span>> Lexer::tokenize() {
  while (!done_ && pos_ < text_.size()) {
    const size_t start = pos_;
    const char c = text_[start];
    Token token;
    size_t len = 1;
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r')) ++pos_;
        // Inside the switch, continue goes on with the while loop, so the end of the text is
        // tested again before the next character is read.
        continue;
      case '\n':
        ++pos_;
        ++line_;
        continue;
      // Stops in front of the newline, so that the newline case still counts the line.
      case '#':
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      case '"':
        len = string_literal_length(text_, start);
        if (len == 0) {
          done_ = true;
          return std::nullopt;
        }
        token.kind = TokenKind::String;
        // len includes both quotes and is at least 2, so len - 2 cannot wrap.
        token.payload = unescape_quotes(text_.substr(start + 1, len - 2));
        break;
      case '+': token.kind = TokenKind::Plus; break;
      case '-': token.kind = TokenKind::Minus; break;
      case '*': token.kind = TokenKind::Star; break;
      case '/': token.kind = TokenKind::Slash; break;
      case '%': token.kind = TokenKind::Percent; break;
      case '(': token.kind = TokenKind::LParen; break;
      case ')': token.kind = TokenKind::RParen; break;
      case '[': token.kind = TokenKind::LBracket; break;
      case ']': token.kind = TokenKind::RBracket; break;
      case '{': token.kind = TokenKind::LBrace; break;
      case '}': token.kind = TokenKind::RBrace; break;
      case ',': token.kind = TokenKind::Comma; break;
      case ':': token.kind = TokenKind::Colon; break;
      case ';': token.kind = TokenKind::Semi; break;
      case '=':
        // The second character is tested first, so == becomes one Equals and not two Assign
        // tokens.
        if (start + 1 < text_.size() && text_[start + 1] == '=') {
          token.kind = TokenKind::Equals;
          len = 2;
        } else {
          token.kind = TokenKind::Assign;
        }
        break;
      default:
        if (is_digit(c)) {
          // Digits may be followed by one point and more digits: 12, 1.5 and 3. are numbers, while
          // 1.5.2 gives 1.5 and then fails at the second point. A sign is a token of its own.
          size_t end = start;
          while (end < text_.size() && is_digit(text_[end])) ++end;
          if (end < text_.size() && text_[end] == '.') {
            ++end;
            while (end < text_.size() && is_digit(text_[end])) ++end;
          }
          len = end - start;
          token.kind = TokenKind::Number;
          token.payload = read_number(text_.substr(start, len));
        } else if (is_letter(c) || c == '_') {
          size_t end = start + 1;
          while (end < text_.size() && is_ident_char(text_[end])) ++end;
          len = end - start;
          token.kind = keyword_or_ident(text_.substr(start, len), token);
        } else {
          done_ = true;
          return std::nullopt;
        }
    }
    // The span is half-open: a two-character token at 3 gives lo 3 and hi 5, and hi is where the
    // next scan starts.
    pos_ = start + len;
    return std::pair{std::move(token), Span{start, start + len, line_}};
  }
  return std::nullopt;
}

std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Ident: return "Ident";
    case TokenKind::If: return "If";
    case TokenKind::ElseIf: return "ElseIf";
    case TokenKind::Else: return "Else";
    case TokenKind::Return: return "Return";
    case TokenKind::Bool: return "Bool";
    case TokenKind::Number: return "Number";
    case TokenKind::String: return "String";
    case TokenKind::Plus: return "Plus";
    case TokenKind::Minus: return "Minus";
    case TokenKind::Star: return "Star";
    case TokenKind::Slash: return "Slash";
    case TokenKind::Percent: return "Percent";
    case TokenKind::Equals: return "Equals";
    case TokenKind::Assign: return "Assign";
    case TokenKind::LParen: return "LParen";
    case TokenKind::RParen: return "RParen";
    case TokenKind::LBracket: return "LBracket";
    case TokenKind::RBracket: return "RBracket";
    case TokenKind::LBrace: return "LBrace";
    case TokenKind::RBrace: return "RBrace";
    case TokenKind::Comma: return "Comma";
    case TokenKind::Colon: return "Colon";
    case TokenKind::Semi: return "Semi";
  }
  return "?";
}

// Kinds with a payload show it in parentheses, the others only their name. The accessor must match
// the kind, hence the switch before text(), number() or flag().
std::string token_text(const Token& token) {
  std::string out(token_kind_name(token.kind));
  switch (token.kind) {
    case TokenKind::Ident:
    case TokenKind::String:
      out += '(';
      models::append_debug_quoted(out, token.text());
      out += ')';
      break;
    case TokenKind::Number:
      out += '(';
      out += models::display_f64(token.number());
      out += ')';
      break;
    case TokenKind::Bool:
      out += token.flag() ? "(true)" : "(false)";
      break;
    default:
      break;
  }
  return out;
}

// Doubled braces are how fmt writes a literal brace.
std::string span_text(const Span& span) {
  return fmt::format("Span {{ lo: {}, hi: {}, line: {} }}", span.lo, span.hi, span.line);
}

}  // namespace hl::query
