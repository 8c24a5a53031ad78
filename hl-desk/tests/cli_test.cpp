// The option table, profile names, the precedence of --profile, --testing and HL_PROFILE,
// and the exit codes of the program entry.
#include <gtest/gtest.h>

#include <vector>

#include "fixture.h"
#include "hl/desk/cli.h"
#include "hl/desk/profile.h"

namespace hl::desk {
namespace {

using testing::ScopedEnv;

hl::Result<CommandLine, CommandLineExit> parse(std::vector<std::string_view> args) {
  return parse_command_line(args);
}

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string_view> args;
    CommandLine expected;
  };
  auto with = [](auto set) {
    CommandLine c;
    set(c);
    return c;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--testing"}, with([](auto& c) { c.testing = true; })},
      {{"--profile", "work"}, with([](auto& c) { c.profile = "work"; })},
      {{"--profile=work"}, with([](auto& c) { c.profile = "work"; })},
      {{"-v"}, with([](auto& c) { c.verbose = true; })},
      {{"--verbose"}, with([](auto& c) { c.verbose = true; })},
      {{"--port", "0"}, with([](auto& c) { c.port = 0; })},
      {{"--port=65535"}, with([](auto& c) { c.port = 65535; })},
      {{"--daemon", "--port", "6000", "-v"}, with([](auto& c) {
         c.daemon = c.verbose = true;
         c.port = 6000;
       })},
      {{"--mini"}, with([](auto& c) { c.mini = true; })},
      {{"--testing", "--profile", "testing"}, with([](auto& c) {
         c.testing = true;
         c.profile = "testing";
       })},
      // The parser leaves the combination of --testing and --profile to the profile rules.
      {{"--testing", "--profile", "work"}, with([](auto& c) {
         c.testing = true;
         c.profile = "work";
       })},
  };

  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(r) << (c.args.empty() ? "" : c.args[0]) << ": " << r.error().text;
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"--port", "65536"}, {"--port", "abc"},  {"--port", "-1"},     {"--port"},      {"--port="},
      {"--bogus"},         {"-x"},             {"stray"},            {"--mini", "--daemon"},
      {"--daemon", "--daemon"},                {"--testing=yes"},    {"-p", "5600"},  {"--profile"},
      {"--profile", "\xff"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    ASSERT_FALSE(r) << args[0];
    EXPECT_EQ(r.error().status, 2) << args[0];
    EXPECT_EQ(r.error().text.rfind("error: ", 0), 0u) << r.error().text;
    EXPECT_NE(r.error().text.find("Usage: hl-desk [OPTIONS]"), std::string::npos);
  }
}

TEST(CommandLine, HelpAndVersionExitWithZero) {
  for (std::string_view a : {"--help", "-h"}) {
    auto r = parse({a});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().text, help_text());
  }
  for (std::string_view a : {"--version", "-V"}) {
    auto r = parse({a});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().text, "hl-desk 0.1.0\n");
  }
  const std::string help = help_text();
  for (std::string_view fixed :
       {"Run in testing mode (port 5666, separate database). Alias for --profile testing",
        "Run an isolated instance under this profile name (data, config, logs and lockfile are separate). --testing "
        "is an alias for --profile testing",
        "Enable verbose/debug logging", "Override the port number",
        "Run without GUI \u2014 no tray icon or windows, suitable for headless servers", "  -v, --verbose",
        "--profile <PROFILE>", "--port <PORT>"})
    EXPECT_NE(help.find(fixed), std::string::npos) << fixed;
}

TEST(ProfileName, Rules) {
  struct Case {
    std::string name;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"a", ""},
      {std::string(32, 'a'), ""},
      {"work-2_x", ""},
      {"default", ""},
      {"", "profile name must not be empty"},
      {std::string(33, 'a'), "profile name too long (33 chars, max 32)"},
      {"1abc", "profile name must start with a letter, got '1'"},
      {"\xc3\xa9t\xc3\xa9", "profile name must start with a letter, got '\xc3\xa9'"},
      {"w.rk", "invalid character '.' in profile name"},
      {"w\xc3\xa9rk", "invalid character '\xc3\xa9' in profile name"},
      {"Work", "profile name must be lowercase"},
      {"woRk", "profile name must be lowercase"},
  };
  for (const auto& c : cases) {
    auto r = validate_profile_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ResolveProfile, Precedence) {
  struct Case {
    std::optional<std::string> flag;
    bool testing;
    std::optional<std::string> env;
    std::string expected;  // a profile, or "error: " and the message
  };
  const std::string conflict = "error: --testing conflicts with --profile work: --testing is an alias for --profile testing";
  const std::vector<Case> cases = {
      {{}, false, {}, "default"},
      {{}, true, {}, "testing"},
      {{}, true, "work", "testing"},
      {"testing", false, {}, "testing"},
      {"testing", true, {}, "testing"},
      {"work", true, {}, conflict},
      {"Work", true, {}, "error: profile name must be lowercase"},
      {{}, false, "work", "work"},
      {{}, false, "", "default"},
      {{}, false, "Work", "error: profile name must be lowercase"},
      {"home", false, "work", "home"},
      {"home", false, "Bad!", "home"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("HL_PROFILE", c.env);
    auto r = resolve_profile(c.flag, c.testing);
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.expected) << c.flag.value_or("-") << " " << c.env.value_or("-");
  }
}

TEST(ResolveProfile, InvalidUtf8EnvironmentIsIgnored) {
  if (!testing::kNonUtf8Environment) GTEST_SKIP() << "the Windows environment holds only UTF-16 text";
  ScopedEnv env("HL_PROFILE", "w\xff");
  EXPECT_EQ(resolve_profile({}, false).value(), "default");
  EXPECT_EQ(current_profile(), "default");
}

TEST(CurrentProfile, FollowsTheExportedVariable) {
  ScopedEnv env("HL_PROFILE", std::nullopt);
  EXPECT_EQ(current_profile(), "default");
  export_profile_env("work");
  EXPECT_STREQ(std::getenv("HL_PROFILE"), "work");
  EXPECT_EQ(current_profile(), "work");
  export_profile_env("default");
  EXPECT_STREQ(std::getenv("HL_PROFILE"), "default");
  ScopedEnv invalid("HL_PROFILE", "Not.Valid");
  EXPECT_EQ(current_profile(), "default");
}

// The program entry, in a child process each: status and standard error.
class ProgramEntry : public ::testing::Test {
 protected:
  static int run_main(std::vector<const char*> args) {
    args.insert(args.begin(), "hl-desk");
    return hl::desk::main(static_cast<int>(args.size()), const_cast<char**>(args.data()));
  }
};

TEST_F(ProgramEntry, ProfileErrorsExitWithTwoBeforeAnythingRuns) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(std::exit(run_main({"--testing", "--profile", "work"})), ::testing::ExitedWithCode(2),
              "^error: --testing conflicts with --profile work: --testing is an alias for --profile testing\n$");
  EXPECT_EXIT(
      {
        ScopedEnv upper("HL_PROFILE", "Upper");
        std::exit(run_main({}));
      },
      ::testing::ExitedWithCode(2), "^error: profile name must be lowercase\n$");
  EXPECT_EXIT(std::exit(run_main({"--mini", "--daemon"})), ::testing::ExitedWithCode(2), "error: ");
}

}  // namespace
}  // namespace hl::desk
