// One argument of a Windows command line, quoted the way the C runtime's parser (and
// CommandLineToArgvW) reads it back: as it is when it is not empty and has no blank, tab, line
// break or quote, else in double quotes with the backslashes before a quote and at the end
// doubled and each quote escaped. For UTF-16 at the system calls and UTF-8 in the programs.
#pragma once

#include <string>
#include <string_view>

namespace hl::platform {

template <class Char>
std::basic_string<Char> quoted_argument(std::basic_string_view<Char> arg) {
  constexpr Char kQuote = Char('"'), kBackslash = Char('\\');
  constexpr Char kSpecial[] = {Char(' '), Char('\t'), Char('\n'), Char('\v'), kQuote, Char(0)};
  if (!arg.empty() && arg.find_first_of(kSpecial) == std::basic_string_view<Char>::npos)
    return std::basic_string<Char>(arg);
  std::basic_string<Char> out(1, kQuote);
  size_t backslashes = 0;
  for (Char c : arg) {
    if (c == kBackslash) {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they stand as they are.
    out.append(c == kQuote ? backslashes * 2 + 1 : backslashes, kBackslash);
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, kBackslash);
  out += kQuote;
  return out;
}

}  // namespace hl::platform
