// The shared command-line parser: options bound to a record, subcommands with their own options,
// the help screens and the usage errors.
#include "hl/platform/command_line.h"
#include "hl/platform/system.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace hl::platform::cli {
namespace {

// A program with global options, a value with possible values, a default and a long help, and
// two subcommands with options of their own (one reusing a global option's name).
struct Tool {
  std::string host;
  // The optional fields stay empty when the option is absent, which tells "not given" from a given
  // 0 or empty text.
  std::optional<uint16_t> port;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> mode;
  bool verbose = false;
  bool quiet = false;
  std::optional<std::string> peers;  // sync's own --host
  bool dry_run = false;
  std::optional<int> level;

  // The options registered in the constructor write into the fields above when parse() runs later,
  // so a Tool has to stay where it was built: a copy's parser would fill the first object.
  Command cmd{"tool", "A tool"};

  Tool() {
    // The version is what brings in -V and --version; the last command in HelpAndVersionScreens
    // sets none and refuses -V.
    cmd.version("0.1");
    // The converter turns an argument into the field's type or refuses it. This one accepts
    // everything, the empty string included.
    cmd.value("host", "HOST", "Host to talk to", host, [](std::string_view v) -> Parsed<std::string> {
         return std::string(v);
       })
        .default_value("127.0.0.1");
    cmd.value("port", "PORT", "Port to talk to", port, cli::port);
    cmd.value("config", "CONFIG", "Configuration file", config, cli::path).short_name('c');
    cmd.flag("verbose", "Debug logging", verbose).short_name('v');
    // The conflict is declared on this side only, and the error for "-v -q" names --quiet first.
    cmd.flag("quiet", "No output", quiet).short_name('q').conflicts_with("verbose");
    Command& sync = cmd.subcommand("sync", "Sync once");
    // The long text is shown by "sync --help" and "help sync"; "sync -h" keeps to the one-line
    // summary.
    sync.long_about("Sync once\n\nPulls, then pushes.");
    // Has the name of the global option but its own field, so a value after "sync" leaves `host`
    // alone.
    sync.value("host", "HOST", "Peers to pull from", peers, [](std::string_view v) -> Parsed<std::string> {
      // The byte 0xFF can't occur in UTF-8, so one find is enough to bring about this refusal. Its
      // message names the option and doesn't show the value.
      if (v.find('\xff') != std::string_view::npos) return hl::err(Refusal::not_utf8());
      return std::string(v);
    });
    // The converter lets everything through; it is the list of possible values that refuses
    // "Push", as the comparison minds the case.
    sync.value("mode", "MODE", "Direction", mode, [](std::string_view v) -> Parsed<std::string> {
          return std::string(v);
        })
        .possible_values({"push", "pull", "both"})
        .long_help("Direction of the sync, both ways unless given");
    Command& list = cmd.subcommand("list", "List buckets");
    list.flag("dry-run", "Change nothing", dry_run);
    list.value("level", "LEVEL", "How deep", level, [](std::string_view v) -> Parsed<int> {
      // Turns the digit into its number: "2" gives '2' - '0' = 2.
      if (v == "1" || v == "2") return v[0] - '0';
      // This text ends the message after a colon: "invalid value '3' for '--level <LEVEL>':
      // expected 1 or 2".
      return hl::err(Refusal::invalid("expected 1 or 2"));
    });
  }
};

TEST(CommandLineParser, OptionsBindBeforeAndAfterTheSubcommand) {
  {
    Tool t;
    // "-vc" is two short options in one argument: v is a flag, and c takes the whole next
    // argument, with its space, as the value. "x,y" arrives as one value, since the converter
    // doesn't split it.
    std::vector<std::string_view> args = {"-vc", "/tmp/a b", "--port=0", "sync", "--host", "x,y", "--mode", "pull"};
    auto m = t.cmd.parse(args);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m->subcommands, std::vector<std::string>{"sync"});
    EXPECT_TRUE(t.verbose);
    EXPECT_EQ(t.config, std::filesystem::path("/tmp/a b"));
    // Port 0 is the lowest value allowed. An absent option would leave the optional empty, which
    // isn't equal to 0.
    EXPECT_EQ(t.port, 0);
    EXPECT_EQ(t.host, "127.0.0.1");  // the default; sync's --host is its own
    EXPECT_EQ(t.peers, "x,y");
    EXPECT_EQ(t.mode, "pull");
  }
  // Each spelling of a short option's value; no subcommand.
  for (std::vector<std::string_view> args : {std::vector<std::string_view>{"-c", "f"}, {"-cf"}, {"-c=f"}, {"--config=f"}}) {
    Tool t;
    auto m = t.cmd.parse(args);
    ASSERT_TRUE(m) << args[0] << ": " << m.error().text;
    EXPECT_TRUE(m->subcommands.empty());
    EXPECT_EQ(t.config, std::filesystem::path("f"));
    // A value option without a default leaves its field untouched when it is absent.
    EXPECT_FALSE(t.port);
  }
  {
    Tool t;
    // An empty argument after --host is a value, not a missing one, so it replaces the default.
    std::vector<std::string_view> args = {"--host", "", "list", "--level", "2", "--dry-run"};
    ASSERT_TRUE(t.cmd.parse(args));
    EXPECT_EQ(t.host, "");
    EXPECT_EQ(t.level, 2);
    EXPECT_TRUE(t.dry_run);
  }
}

TEST(CommandLineParser, UsageErrors) {
  struct Case {
    std::vector<std::string_view> args;
    // May run over more than one line: the --mode case includes its list of possible values.
    std::string message;  // the first line, after "error: "
    std::string usage;
  };
  const std::string top = "Usage: tool [OPTIONS] [COMMAND]";
  // Each row breaks one rule. In "-vx" the v is accepted and only the x is reported, as "-x"; "-v"
  // and "--verbose" count as the same option given twice. The usage line belongs to the command
  // that was being read when the error came up.
  const std::vector<Case> cases = {
      {{"--port", "65536"}, "invalid value '65536' for '--port <PORT>': expected a number from 0 to 65535", top},
      {{"--port"}, "a value is required for '--port <PORT>' but none was supplied", top},
      {{"-c"}, "a value is required for '--config <CONFIG>' but none was supplied", top},
      {{"-vx"}, "unexpected argument '-x' found", top},
      {{"--verbose=1"}, "unexpected value '1' for '--verbose' found", top},
      {{"-v", "--verbose"}, "the argument '--verbose' cannot be used multiple times", top},
      {{"-v", "-q"}, "the argument '--quiet' cannot be used with '--verbose'", top},
      {{"stray"}, "unrecognized subcommand 'stray'", top},
      {{"help", "stray"}, "unrecognized subcommand 'stray'", top},
      // Global options belong before the subcommand.
      {{"sync", "--port", "1"}, "unexpected argument '--port' found", "Usage: tool sync [OPTIONS]"},
      {{"list", "extra"}, "unexpected argument 'extra' found", "Usage: tool list [OPTIONS]"},
      {{"list", "--level", "3"}, "invalid value '3' for '--level <LEVEL>': expected 1 or 2", "Usage: tool list [OPTIONS]"},
      {{"sync", "--host", "a\xff"}, "invalid UTF-8 was detected in '--host <HOST>'", "Usage: tool sync [OPTIONS]"},
      {{"sync", "--mode", "Push"}, "invalid value 'Push' for '--mode <MODE>'\n  [possible values: push, pull, both]",
       "Usage: tool sync [OPTIONS]"},
  };
  for (const auto& c : cases) {
    // A new Tool for each case, as parse() writes into the fields.
    Tool t;
    auto m = t.cmd.parse(c.args);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().status, 2);
    // The whole text is compared, so blank lines and the closing hint are fixed too.
    EXPECT_EQ(m.error().text, "error: " + c.message + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n");
  }
}

TEST(CommandLineParser, HelpAndVersionScreens) {
  // The parser adds the rows for help, -h and -V itself. The first column is as wide as its
  // longest entry, "-c, --config <CONFIG>", and options without a short name are indented to line
  // up.
  const std::string top_short =
      "A tool\n\nUsage: tool [OPTIONS] [COMMAND]\n\n"
      "Commands:\n"
      "  sync  Sync once\n"
      "  list  List buckets\n"
      "  help  Print this message or the help of the given subcommand(s)\n\n"
      "Options:\n"
      "      --host <HOST>      Host to talk to [default: 127.0.0.1]\n"
      "      --port <PORT>      Port to talk to\n"
      "  -c, --config <CONFIG>  Configuration file\n"
      "  -v, --verbose          Debug logging\n"
      "  -q, --quiet            No output\n"
      "  -h, --help             Print help\n"
      "  -V, --version          Print version\n";
  // The long screen takes long_about and long_help where they are set. Its help row points to -h,
  // while the short screen's points to --help; a command without long texts, like the top one, has
  // neither hint.
  const std::string sync_long =
      "Sync once\n\nPulls, then pushes.\n\nUsage: tool sync [OPTIONS]\n\n"
      "Options:\n"
      "      --host <HOST>  Peers to pull from\n"
      "      --mode <MODE>  Direction of the sync, both ways unless given [possible values: push, pull, both]\n"
      "  -h, --help         Print help (see a summary with '-h')\n";
  const std::string sync_short =
      "Sync once\n\nUsage: tool sync [OPTIONS]\n\n"
      "Options:\n"
      "      --host <HOST>  Peers to pull from\n"
      "      --mode <MODE>  Direction [possible values: push, pull, both]\n"
      "  -h, --help         Print help (see more with '--help')\n";
  struct Case {
    std::vector<std::string_view> args;
    std::string text;
  };
  // Help and version end the parse at once: "--bogus" after -V isn't reported, and "-vh" shows the
  // help although v came first.
  const std::vector<Case> cases = {
      {{"--help"}, top_short},       {{"-h"}, top_short},   {{"help"}, top_short},
      {{"-vh"}, top_short},          {{"--version"}, "tool 0.1\n"},
      {{"-V", "--bogus"}, "tool 0.1\n"},
      {{"sync", "--help"}, sync_long}, {{"help", "sync"}, sync_long}, {{"sync", "-h"}, sync_short},
  };
  for (const auto& c : cases) {
    Tool t;
    auto m = t.cmd.parse(c.args);
    // A screen comes back through the error side too; status 0 tells it from a usage error's 2,
    // and the caller prints the text either way.
    ASSERT_FALSE(m) << c.args[0];
    EXPECT_EQ(m.error().status, 0);
    EXPECT_EQ(m.error().text, c.text) << c.args[0];
  }
  // A subcommand without options of its own and without a version.
  Command cmd{"tool", ""};
  // With nothing but the built-in help option, the usage line has no "[OPTIONS]". The empty
  // description of the tool leaves out the opening lines of its help.
  cmd.subcommand("start", "Start");
  auto m = cmd.parse(std::vector<std::string_view>{"start", "-V"});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "error: unexpected argument '-V' found\n\nUsage: tool start\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(cmd.help(), "Usage: tool [COMMAND]\n\nCommands:\n  start  Start\n  help   Print this message or the help of "
                        "the given subcommand(s)\n\nOptions:\n  -h, --help  Print help\n");
}

TEST(CommandLineParser, EnvironmentValueStandsInForAnAbsentOption) {
  const char* name = "HL_COMMAND_LINE_TEST_DIR";
  struct Case {
    // No value means the variable is unset, and "" means set but empty; the first two cases expect
    // the default from both.
    std::optional<std::string> env;
    std::vector<std::string_view> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, "built-in"},
      {"", {}, "built-in"},
      {"/from/env", {}, "/from/env"},
      {"/from/env", {"--dir", "/given"}, "/given"},
  };
  for (const auto& c : cases) {
    // The environment outlives a case, so each one has to set or clear the variable itself.
    if (c.env)
      (void)set_env(name, *c.env);
    else
      unset_env(name);
    std::filesystem::path dir;
    Command cmd{"tool", ""};
    cmd.value("dir", "DIR", "Folder", dir, cli::path).env(name).default_value("built-in");
    ASSERT_TRUE(cmd.parse(c.args)) << c.expected;
    EXPECT_EQ(dir, c.expected);
    // The help names the variable and the default whatever the variable holds at the time.
    EXPECT_NE(cmd.help().find("Folder [env: HL_COMMAND_LINE_TEST_DIR] [default: built-in]"), std::string::npos);
  }
  (void)set_env(name, "x");
  std::optional<uint16_t> port;
  Command cmd{"tool", ""};
  // A value from the environment goes through the same converter as a typed one, and its refusal
  // names the option rather than the variable.
  cmd.value("port", "PORT", "Port", port, cli::port).env(name);
  auto m = cmd.parse(std::vector<std::string_view>{});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().status, 2);
  // Compares the first line only, up to the line break.
  EXPECT_EQ(m.error().text.substr(0, m.error().text.find('\n')),
            "error: invalid value 'x' for '--port <PORT>': expected a number from 0 to 65535");
  // Keeps the variable from reaching tests that run later in this process.
  unset_env(name);
}

}  // namespace
}  // namespace hl::platform::cli
