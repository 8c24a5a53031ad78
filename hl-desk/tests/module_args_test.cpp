/*
 * Checks how a module's argument text is split into words, and how the argument table is built
 * from the configured strings and the autostart entries. The splitter is tried first on texts it
 * accepts, then on texts it rejects. The table test builds on both outcomes, since a string that
 * cannot be split still yields a table entry, along with a warning in the log.
 */
#include "modules/module_args.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace hl::desk::manager {
namespace {

using Words = std::vector<std::string>;

TEST(SplitArgs, FollowsShellWordsAndQuotingWithoutExpansion) {
  struct Case {
    std::string text;
    Words words;
  };
  // A # opens a comment only at the start of a word, so a#b stays whole while #c d is dropped. A
  // backslash before a line feed removes both characters, and one at the very end of the text
  // stays as a plain character.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n", {}},
      {"a  b\tc\nd", {"a", "b", "c", "d"}},
      {"--port 5666 --verbose", {"--port", "5666", "--verbose"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"x'a b'y\"c\"z", {"xa bycz"}},
      {"'' \"\"", {"", ""}},
      {R"('a\b' '$HOME' "$HOME" *)", {R"(a\b)", "$HOME", "$HOME", "*"}},
      {R"(a\ b \'c)", {"a b", "'c"}},
      {R"("a\"b" "\$\`\\" "\n\x")", {"a\"b", "$`\\", R"(\n\x)"}},
      {"a\\\nb", {"ab"}},
      {"\\\nb", {"b"}},
      {"\"a\\\nb\"", {"ab"}},
      {"a\\", {"a\\"}},
      {"a \\", {"a", "\\"}},
      {"#all comment\nb # rest", {"b"}},
      {"a#b #c d", {"a#b"}},
  };
  for (const auto& c : cases) {
    auto got = split_args(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.words) << c.text;
  }
}

TEST(SplitArgs, UnclosedQuoteIsTheOnlyError) {
  for (std::string text : {"'abc", "a \"b", "\"abc\\", "'a'\"", "\"a\\\""}) {
    auto got = split_args(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), "missing closing quote");
  }
}

TEST(ArgTable, AutostartEntryWinsAndUnsplittableStringsGiveAnEmptyList) {
  testing::ScopedLogCapture logs;
  const std::map<std::string, std::string> module_args = {
      {"hl-both", "--from-table"}, {"hl-table", "-v 'x y'"}, {"hl-empty", ""}, {"hl-broken", "ok"}};
  const std::vector<ModuleEntry> autostart = {
      ModuleEntry::plain("hl-plain"),        ModuleEntry::full("hl-both", "--from-autostart"),
      ModuleEntry::full("hl-blank", ""),     ModuleEntry::full("hl-broken", "--a 'b"),
      ModuleEntry::plain("hl-table"),
  };
  auto table = build_arg_table(module_args, autostart);
  // hl-broken gets an empty list rather than its table string "ok": a failed autostart string does
  // not fall back. hl-empty and hl-blank hold no words and get no entry.
  const std::map<std::string, Words> expected = {
      {"hl-both", {"--from-autostart"}},
      {"hl-table", {"-v", "x y"}},
      {"hl-broken", {}},
  };
  EXPECT_EQ(table, expected);
  auto lines = logs->lines();
  ASSERT_EQ(logs->count("Failed to parse args"), 1u);
  for (const auto& l : lines) {
    if (l.message.find("Failed to parse args") == std::string::npos) continue;
    EXPECT_EQ(l.level, log::Level::Warn);
    EXPECT_EQ(l.target, "hl_desk_lib::manager");
    EXPECT_EQ(l.message, "Failed to parse args for module hl-broken (\"--a 'b\"): missing closing quote");
  }
}

}  // namespace
}  // namespace hl::desk::manager
