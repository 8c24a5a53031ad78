// Word splitting of configured argument strings and the per-module argument table.
#include "module_args.h"

#include "hl/desk/module_table.h"
#include "hl/models/debug_text.h"
#include "hl/models/log.h"

namespace hl::desk::manager {

// Turns configured argument strings into word lists and gathers them per module. split_args feeds
// the text one character at a time through a state machine that builds the current word in a
// buffer, then lets the state left at the end of the text decide whether a word is still open or a
// quote is unclosed. build_arg_table calls it for each non-empty string and settles which source
// wins. Quotes only switch state, so `a"b c"d` becomes the single word `ab cd`.
hl::Result<std::vector<std::string>, std::string> split_args(std::string_view text) {
  enum class State { Delimiter, Backslash, Unquoted, UnquotedBackslash, Single, Double, DoubleBackslash, Comment };
  std::vector<std::string> words;
  std::string word;
  State state = State::Delimiter;
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  // Pushes the buffer even when it is empty and leaves it cleared for the next word. A closing
  // quote leads to Unquoted, so `''` yields one empty argument.
  auto finish_word = [&] { words.push_back(std::exchange(word, {})); };

  for (char c : text) {
    switch (state) {
      case State::Delimiter:
        if (is_blank(c)) break;
        if (c == '\'') state = State::Single;
        else if (c == '"') state = State::Double;
        else if (c == '\\') state = State::Backslash;
        else if (c == '#') state = State::Comment;
        else {
          word.push_back(c);
          state = State::Unquoted;
        }
        break;
      case State::Backslash:  // a backslash that begins a word
        if (c == '\n') state = State::Delimiter;
        else {
          word.push_back(c);
          state = State::Unquoted;
        }
        break;
      // A `#` has no special meaning here: `a#b` stays one word, while ` #b` starts a comment.
      case State::Unquoted:
        if (is_blank(c)) {
          finish_word();
          state = State::Delimiter;
        } else if (c == '\'') state = State::Single;
        else if (c == '"') state = State::Double;
        else if (c == '\\') state = State::UnquotedBackslash;
        else word.push_back(c);
        break;
      case State::UnquotedBackslash:
        if (c != '\n') word.push_back(c);
        state = State::Unquoted;
        break;
      case State::Single:
        if (c == '\'') state = State::Unquoted;
        else word.push_back(c);
        break;
      case State::Double:
        if (c == '"') state = State::Unquoted;
        else if (c == '\\') state = State::DoubleBackslash;
        else word.push_back(c);
        break;
      case State::DoubleBackslash:
        if (c == '$' || c == '`' || c == '"' || c == '\\') word.push_back(c);
        else if (c != '\n') {
          // The backslash vanishes only before the four characters above or a line feed; `"a\d"`
          // keeps it and gives `a\d`.
          word.push_back('\\');
          word.push_back(c);
        }
        state = State::Double;
        break;
      case State::Comment:
        if (c == '\n') state = State::Delimiter;
        break;
    }
  }

  switch (state) {
    case State::Delimiter:
    case State::Comment: break;
    case State::Backslash:
    case State::UnquotedBackslash:
      // A backslash with nothing after it stands for itself, so `a\` gives the word `a\`.
      word.push_back('\\');
      finish_word();
      break;
    case State::Unquoted: finish_word(); break;
    case State::Single:
    case State::Double:
    case State::DoubleBackslash: return hl::err(std::string("missing closing quote"));
  }
  return words;
}

std::map<std::string, std::vector<std::string>> build_arg_table(const std::map<std::string, std::string>& module_args,
                                                                const std::vector<ModuleEntry>& autostart) {
  std::map<std::string, std::vector<std::string>> table;
  // Each call overwrites the name's earlier list, even with the empty list of a failed split.
  // Empty text returns first, so an autostart entry without args leaves the [module_args] list in
  // place.
  auto store = [&](const std::string& name, const std::string& text) {
    if (text.empty()) return;
    auto words = split_args(text);
    if (!words) {
      log::warn(kLog, "Failed to parse args for module {} ({}): {}", name, models::debug_quoted(text), words.error());
      table[name] = {};  // an empty configured list: not even the default --port
      return;
    }
    table[name] = std::move(*words);
  };
  for (const auto& [name, text] : module_args) store(name, text);
  for (const auto& entry : autostart)
    if (entry.kind == ModuleEntry::Kind::Full) store(entry.name, entry.args);
  return table;
}

}  // namespace hl::desk::manager
