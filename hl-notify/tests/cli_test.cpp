// The command line.
#include <gtest/gtest.h>

#include "hl/notify/cli.h"

namespace hl::notify {
namespace {

Result<Cli, CliExit> parse(std::vector<std::string_view> args) { return parse_cli(args); }

TEST(CommandLine, OptionsStandBeforeTheSubcommand) {
  struct Case {
    std::vector<std::string_view> args;
    Cli expected;
  };
  // --testing after checkin sets command_testing, while the same word before a subcommand sets
  // testing; the two fields are kept apart.
  Cli checkin_testing;
  checkin_testing.command = Command::Checkin;
  checkin_testing.command_testing = true;
  Cli all;
  all.verbose = true;
  all.config = "/x.toml";
  all.testing = true;
  all.port = 0;
  all.output_only = true;
  all.command = Command::CheckinDetailed;
  Cli checkin_printed = checkin_testing;  // the option its help offers, after its name
  checkin_printed.output_only = true;
  // Without a subcommand the command field keeps its default, as in the empty argument list below.
  Cli module;
  module.output_only = true;
  module.port = 5601;
  module.verbose = true;
  // Long, short and equals-sign spellings have to fill the same fields.
  const std::vector<Case> cases = {
      {{}, Cli{}},
      {{"checkin", "--testing"}, checkin_testing},
      {{"checkin", "--output-only", "--testing"}, checkin_printed},
      {{"checkin", "-o", "--testing"}, checkin_printed},
      {{"-v", "-c", "/x.toml", "--testing", "--port", "0", "-o", "checkin-detailed"}, all},
      {{"--output-only", "--port=5601", "--verbose"}, module},
  };
  for (const Case& c : cases) {
    auto r = parse(c.args);
    // Stops the test with the parser's message before the result is dereferenced.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.expected);
  }
  auto start = parse({"start"});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->command, Command::Start);
}

TEST(CommandLine, UsageErrorsHelpAndVersion) {
  // Each row pairs arguments with the start of the expected text. 70000 is above the 16-bit limit
  // of 65535. --port is refused after checkin although it is valid before it, and --testing is
  // refused after start although checkin takes it.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> errors = {
      {{"checkin", "--port", "5601"}, "error: unexpected argument '--port' found\n\nUsage: hl-notify checkin [OPTIONS]"},
      {{"--port", "70000"}, "error: invalid value '70000' for '--port <PORT>'"},
      {{"--port", "abc"}, "error: invalid value 'abc' for '--port <PORT>'"},
      {{"--port"}, "error: a value is required for '--port <PORT>'"},
      {{"--nope"}, "error: unexpected argument '--nope' found"},
      {{"later"}, "error: unrecognized subcommand 'later'"},
      {{"start", "--testing"}, "error: unexpected argument '--testing' found"},
  };
  for (const auto& [args, prefix] : errors) {
    auto r = parse(args);
    ASSERT_FALSE(r) << prefix;
    EXPECT_EQ(r.error().status, 2);
    // rfind from position 0 can match only at the start, so this is a prefix test and whatever
    // follows, such as a usage hint, is left open.
    EXPECT_EQ(r.error().text.rfind(prefix, 0), 0u) << r.error().text;
  }
  // Version and help also come back through the error side, since there is no command to run;
  // status 0 tells them from usage errors, which have 2.
  auto version = parse({"-V"});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().status, 0);
  EXPECT_EQ(version.error().text, "hl-notify 0.2.0\n");
  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().status, 0);
  EXPECT_NE(help.error().text.find("Only print JSON to stdout, no desktop notifications"), std::string::npos);
  EXPECT_NE(help.error().text.find("Provides desktop notifications for time tracking data from Hourloom."), std::string::npos);
  auto sub = parse({"help", "checkin"});
  ASSERT_FALSE(sub);
  // The line break in the pattern requires the option's description to end there.
  EXPECT_NE(sub.error().text.find("Testing mode\n"), std::string::npos);
}

}  // namespace
}  // namespace hl::notify
