/*
 * Checks the two parsers the updater builds on: one turns version text into comparable values, the
 * other picks a package out of a JSON release description. Both report bad input through an empty
 * or failed result, so the tests assert success before they read a value. The malformed
 * descriptions are held to the exact error text, which makes those messages part of the contract.
 */
#include "hl/updater/release.h"

#include <gtest/gtest.h>

namespace hl::updater {
namespace {

TEST(Version, OrdersBySemanticPrecedence) {
  // Each is lower than the next.
  const char* ascending[] = {"0.9.9",       "0.14.3-alpha", "0.14.3-alpha.1", "0.14.3-alpha.beta", "0.14.3-beta.2",
                             "0.14.3-beta.11", "0.14.3-rc.1", "0.14.3",       "0.14.4",            "0.15.0",
                             "1.0.0"};
  // Comparing neighbours is enough if the order is transitive. The list covers the easily broken
  // rules: alpha.1 is below alpha.beta because a number ranks under a word, beta.2 is below
  // beta.11 because numbers are not compared as text, and rc.1 is below the plain 0.14.3.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]), b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // A leading "v" is accepted, and build metadata takes no part in equality.
  EXPECT_EQ(*parse_version("v0.14.3+build.7"), *parse_version("0.14.3"));
  // Leading zeros are refused in the core and in a numeric pre-release part alike. The last entry
  // has twenty digits, more than 64 bits can hold, and must fail rather than wrap.
  for (const char* bad : {"", "0.14", "0.14.3.1", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", " 1.2.3", "1..3",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(Release, ReadsTheDescriptionAndRefusesEveryMalformedOne) {
  // The wanted target comes second, so taking the first package would give size 1 instead of 42.
  // The unknown members "extra" and "more" must be ignored.
  const std::string good =
      R"({"version":"0.14.4","notes":"Fixes.","extra":1,"packages":[
          {"target":"linux-aarch64","url":"https://x/a.zip","size":1,"signature":"a"},
          {"target":"linux-x86_64","url":"https://x/b.zip","size":42,"signature":"c2ln","more":true}]})";
  auto r = parse_release(good, "linux-x86_64");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "0.14.4");
  EXPECT_EQ(r->notes, "Fixes.");
  EXPECT_EQ(r->package.url, "https://x/b.zip");
  EXPECT_EQ(r->package.size, 42u);
  EXPECT_EQ(r->package.signature, "c2ln");

  // A null "notes" counts as absent, whereas the number 5 below is an error. A size of 0 is
  // accepted here.
  auto no_notes = parse_release(R"({"version":"1.0.0","notes":null,"packages":[{"target":"t","url":"u","size":0,"signature":"s"}]})", "t");
  ASSERT_TRUE(no_notes);
  EXPECT_FALSE(no_notes->notes);

  struct Case {
    const char* json;
    const char* error;
  };
  // The empty package lists also fix the order of the checks: a bad version or bad notes is
  // reported before the lack of a package for the target.
  const Case cases[] = {
      {"{", "release description is not valid JSON"},
      {"[]", "release description is not a JSON object"},
      {R"({"packages":[]})", "release description: member \"version\" is missing"},
      {R"({"version":14,"packages":[]})", "release description: member \"version\" is not a string"},
      {R"({"version":"next","packages":[]})", "release description: invalid version \"next\""},
      {R"({"version":"1.0.0","notes":5,"packages":[]})", "release description: member \"notes\" is not a string"},
      {R"({"version":"1.0.0"})", "release description: member \"packages\" is missing"},
      {R"({"version":"1.0.0","packages":[]})", "release description has no package for target t"},
      {R"({"version":"1.0.0","packages":[{"target":"other","url":"u","size":1,"signature":"s"}]})",
       "release description has no package for target t"},
      {R"({"version":"1.0.0","packages":[{"target":"t","size":1,"signature":"s"}]})",
       "release description: package member \"url\" is missing"},
      {R"({"version":"1.0.0","packages":[{"target":"t","url":"u","size":-1,"signature":"s"}]})",
       "release description: package member \"size\" is not an unsigned integer"},
      {R"({"version":"1.0.0","packages":[{"target":"t","url":"u","size":1.5,"signature":"s"}]})",
       "release description: package member \"size\" is not an unsigned integer"},
      {R"({"version":"1.0.0","packages":[{"target":"t","url":"u","size":1}]})",
       "release description: package member \"signature\" is missing"},
  };
  for (const Case& c : cases) {
    auto bad = parse_release(c.json, "t");
    ASSERT_FALSE(bad) << c.json;
    EXPECT_EQ(bad.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace hl::updater
