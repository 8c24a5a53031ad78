#include "hl/transform/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace hl::transform {
namespace {

RegexHandle must_compile(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : r.error().text());
  return r ? *r : nullptr;
}

TEST(Regex, SearchesAnywhereWithTheEngineSyntax) {
  struct Case {
    std::string_view pattern;
    std::string_view subject;
    bool match;
  };
  const Case cases[] = {
      {"Firefox", "Mozilla Firefox - Start", true},  // unanchored
      {"^Firefox", "Mozilla Firefox", false},
      {"firefox", "Mozilla Firefox", false},  // case-sensitive by default
      {"(?i)firefox", "Mozilla FIREFOX", true},
      {"foo(?=bar)", "foobar", true},  // look-ahead
      {"foo(?=bar)", "foobaz", false},
      {"(?<!un)safe", "unsafe", false},  // look-behind
      {"(?<!un)safe", "is safe", true},
      {"(ab)\\1", "xxababyy", true},  // back-reference
      {"(ab)\\1", "abba", false},
      {"^\\w+$", "Größe", true},  // Unicode word characters
      {"(?i)ÄRGER", "ärger", true},
      {"^.$", "€", true},  // one character, three bytes
      {"^.{2}$", "é", false},  // two bytes, one character
      {"(?<=ab)c", "abc", true},  // look-behind before a short match
      {"(?<=ab)c", "c", false},
      {"a\\x{0}b", std::string_view("a\0b", 3), true},  // NUL inside the subject
      {"", "anything", true},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    auto re = must_compile(c.pattern);
    ASSERT_TRUE(re);
    auto m = re->is_match(c.subject);
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, InvalidUtf8SubjectIsSearchedNotRefused) {
  auto re = must_compile("b");
  ASSERT_TRUE(re);
  auto m = re->is_match("a\xff\xfe" "b");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(*m);
  auto any = must_compile("^.+$");
  auto whole = any->is_match("a\xff");
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(*whole);
}

TEST(Regex, CompileFailuresAreParseErrorsWithPosition) {
  const std::string_view bad[] = {"(", "a)", "[z-a]", "(?<name", "\\", "a{2,1}", "(?P<x>a)(?P<x>b)",
                                  "\\C"};
  for (auto pattern : bad) {
    auto r = Regex::compile(pattern);
    ASSERT_FALSE(r.has_value()) << pattern;
    EXPECT_EQ(r.error().kind, RegexError::Kind::Parse);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_LE(r.error().position, pattern.size());
    EXPECT_EQ(r.error().text(),
              "Parsing error at position " + std::to_string(r.error().position) + ": " + r.error().message);
  }
  auto open = Regex::compile("(");
  EXPECT_EQ(open.error().message, "missing closing parenthesis");
}

TEST(Regex, CatastrophicBacktrackingHitsTheMatchLimit) {
  const std::string subject = std::string(40, 'a') + "!";
  for (std::string_view pattern : {"(a+)+$", "(a|aa)+$", "^(\\w+\\s?)*$"}) {
    auto re = must_compile(pattern);
    ASSERT_TRUE(re);
    auto start = std::chrono::steady_clock::now();
    auto m = re->is_match(subject);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(m.has_value()) << pattern;
    EXPECT_EQ(m.error().kind, RegexError::Kind::Match);
    EXPECT_EQ(m.error().text(), "match limit exceeded");
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // The same expression still works afterwards on ordinary input.
    auto ok = re->is_match("aaa");
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }
}

TEST(RegexCache, SharesOneExpressionPerPatternText) {
  auto a = compile_cached("cache-share-(?i)x");
  auto b = compile_cached("cache-share-(?i)x");
  auto c = compile_cached("cache-share-(?i)X");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  // Uncached compilation always builds a new expression.
  auto fresh = Regex::compile("cache-share-(?i)x");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), a->get());
}

TEST(RegexCache, FailedPatternIsNotCached) {
  auto first = compile_cached("cache-fail-(");
  auto second = compile_cached("cache-fail-(");
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error().message, second.error().message);
}

TEST(RegexCache, EvictsTheLeastRecentlyUsedText) {
  auto oldest = compile_cached("evict-oldest");
  auto kept = compile_cached("evict-kept");
  ASSERT_TRUE(oldest && kept);
  // With kRegexCacheCapacity - 1 more texts, touching "evict-kept" halfway, the cache has
  // seen one text too many and "evict-oldest", the least recently used, has left it.
  for (size_t i = 0; i + 1 < kRegexCacheCapacity; ++i) {
    ASSERT_TRUE(compile_cached("evict-filler-" + std::to_string(i)));
    if (i == kRegexCacheCapacity / 2) {
      ASSERT_TRUE(compile_cached("evict-kept"));
    }
  }
  auto oldest_again = compile_cached("evict-oldest");  // a miss: compiled anew
  auto kept_again = compile_cached("evict-kept");
  ASSERT_TRUE(oldest_again && kept_again);
  EXPECT_NE(oldest_again->get(), oldest->get());
  EXPECT_EQ(kept_again->get(), kept->get());
  // The evicted expression keeps working for those that still hold it.
  auto m = (*oldest)->is_match("xx evict-oldest");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(*m);
}

TEST(Regex, OneExpressionServesManyThreads) {
  auto re = compile_cached("(?i)th(read|ing)-\\d+$");
  ASSERT_TRUE(re);
  std::vector<std::thread> threads;
  std::vector<int> matched(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto m = (*re)->is_match((i % 2 ? "Thread-" : "thing-x") + std::to_string(i));
        if (m && *m) ++matched[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int count : matched) EXPECT_EQ(count, 1000);
}

}  // namespace
}  // namespace hl::transform
