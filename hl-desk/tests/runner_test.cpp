/*
 * Checks how module programs are started, watched and reported through messages on a channel. The
 * runner tests script a fake program, run it, and read what arrives in order: Started, then any
 * notifications, then Stopped. Since expect_message takes the next message and fails on another
 * kind, reading in sequence also proves that nothing came in between. Outcomes that send no
 * message, such as a program that cannot start, are checked through the captured log. The last
 * test covers the UTF-8 replacement helper by itself.
 */
#include "modules/runner.h"

#include <gtest/gtest.h>

#include "module_fixture.h"
#include "hl/models/text.h"
#include "hl/models/product.h"

namespace hl::desk::manager {
namespace {

using testing::expect_message;
using testing::fake_module;
using Words = std::vector<std::string>;

class RunnerTest : public testing::ScratchTest {
 protected:
  // Without args the module counts as having none configured, which is not the same as an empty
  // list. The default port keeps a --port pair off the command line.
  Launch launch(const fs::path& path, std::optional<Words> args = std::nullopt, uint16_t port = models::kDefaultPort) {
    return Launch{tx, testing::module_name(path), path, std::move(args), port};
  }
  // launch passes on a copy, so the test holds a sender of its own until it ends. expect_quiet
  // relies on this when it asks for Timeout and not just for any failed receive.
  Sender<ModuleMessage> tx;
  Receiver<ModuleMessage> rx;
  void SetUp() override {
    testing::ScratchTest::SetUp();
    std::tie(tx, rx) = make_channel<ModuleMessage>();
  }
  // No message is waiting.
  void expect_quiet() {
    // A passing check costs the full 200 ms, and a message that comes later than that goes unseen.
    ModuleMessage m;
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(200), m), RecvStatus::Timeout);
  }
};

TEST_F(RunnerTest, CommandLineFollowsTheDefaultPortRuleUnlessArgumentsAreConfigured) {
  struct Case {
    std::optional<Words> args;
    uint16_t port;
    std::string printed;
  };
  // The --port pair is added only when no arguments are configured and the port is not 5600. An
  // empty list counts as configured, so the third case prints nothing despite port 5666. The
  // brackets show where each argument ends: "a b" arrives as one.
  const std::vector<Case> cases = {
      {std::nullopt, 5600, ""},
      {std::nullopt, 5666, "[--port][5666]"},
      {Words{}, 5666, ""},
      {Words{"--x", "a b"}, 5666, "[--x][a b]"},
  };
  auto path = fake_module(root / "hl-args", "args");
  for (const auto& c : cases) {
    run_module(launch(path, c.args, c.port));
    auto started = expect_message<msg::Started>(rx);
    EXPECT_EQ(started.name, "hl-args");
    EXPECT_EQ(started.args, c.args);  // never the added --port pair
    EXPECT_NE(started.process, nullptr);
    auto stopped = expect_message<msg::Stopped>(rx);
    EXPECT_EQ(stopped.pid, started.pid);
    EXPECT_EQ(stopped.exit_code, 0u);
    EXPECT_EQ(stopped.stdout_tail, c.printed) << c.port;
  }
  EXPECT_EQ(notify_command_args(Words{"--verbose"}, 5600), (Words{"--output-only", "--verbose"}));
  // Unlike a plain module, a notify module gets the --port pair even with configured arguments,
  // placed between --output-only and those arguments.
  EXPECT_EQ(notify_command_args(Words{"-v"}, 5666), (Words{"--output-only", "--port", "5666", "-v"}));
  EXPECT_EQ(notify_command_args(std::nullopt, 5600), (Words{"--output-only"}));
}

TEST_F(RunnerTest, TailsKeepTheLast65536BytesAndEmptyRunsReportTheirCode) {
  run_module(launch(fake_module(root / "hl-chatty", "count-err 30000\nout out\\n")));
  expect_message<msg::Started>(rx);
  auto stopped = expect_message<msg::Stopped>(rx);
  std::string all;
  for (int i = 1; i <= 30000; ++i) all += std::to_string(i) + "\n";
  ASSERT_GT(all.size(), 100000u);
  // The numbers 1 to 30000, one per line, take 168894 bytes, so the first 103358 are dropped. The
  // cut ignores line ends: the tail starts with "078", the rest of 19078.
  EXPECT_EQ(stopped.stderr_tail, all.substr(all.size() - 65536));
  EXPECT_EQ(stopped.stdout_tail, "out\n");

  run_module(launch(fake_module(root / "hl-quiet", "exit 7")));
  expect_message<msg::Started>(rx);
  stopped = expect_message<msg::Stopped>(rx);
  EXPECT_EQ(stopped.exit_code, 7u);
  EXPECT_EQ(stopped.stdout_tail, "");
  EXPECT_EQ(stopped.stderr_tail, "");
}

TEST_F(RunnerTest, ChildLeftHoldingThePipesCannotHoldBackStopped) {
  auto path = fake_module(root / "hl-leaver", "spawn-sleeper\nexit 1");
  // Taken after the program has been copied, so only the run is timed. The sleeper inherits the
  // output pipes, and a runner that waited for them to close would wait for the sleeper too.
  auto begin = std::chrono::steady_clock::now();
  run_module(launch(path));
  expect_message<msg::Started>(rx);
  auto stopped = expect_message<msg::Stopped>(rx);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(stopped.exit_code, 1u);
  // The fake program's only output is the process id of the sleeper it left behind.
  const auto helper = static_cast<uint32_t>(std::stoul(stopped.stdout_tail));
  EXPECT_TRUE(testing::eventually([&] { return !testing::alive(helper); }));  // ended with its group (job)
}

TEST_F(RunnerTest, ProgramThatCannotStartSendsNothing) {
  testing::ScopedLogCapture logs;
  auto path = root / ("hl-broken" + std::string(testing::kProgramSuffix));
  testing::write_file(path, "not a program");
  // Without the execute permission the start fails on POSIX systems with error 13. On Windows the
  // content of the file is what makes it fail.
  fs::permissions(path, fs::perms::owner_read);
  run_module(launch(path));
  expect_quiet();
#ifdef _WIN32
  // ERROR_BAD_EXE_FORMAT in the system's words ("%1 is not a valid Win32 application."), not
  // the C runtime's "Unknown error" for a number that is not an errno value.
  const std::string reason = "%1";
  EXPECT_EQ(logs->count("(os error 193)"), 1u) << logs->all();
  EXPECT_EQ(logs->count("Unknown error"), 0u) << logs->all();
#else
  const std::string reason = "Permission denied (os error 13)";
#endif
  EXPECT_EQ(logs->count("Failed to start module hl-broken: "), 1u) << logs->all();
  EXPECT_EQ(logs->count(reason), 1u) << logs->all();
}

class NotifyRunnerTest : public RunnerTest {};

TEST_F(NotifyRunnerTest, JsonLinesBecomeNotifications) {
  testing::ScopedLogCapture logs;
  // Invalid UTF-8 on one line; the last line has no line feed.
  auto path = fake_module(root / "hl-notify",
                          "out args:$*\\n\n"
                          "out {\"title\":\"T\",\"message\":\"M\"}\\n\n"
                          "out {\"app\":\"x\",\"title\":\"T2\",\"message\":\"M2\",\"ts\":1}\\r\\n\n"
                          "out {\"title\":5,\"message\":\"M\"}\\n\n"
                          "out  {\"title\":\"S\",\"message\":\"M\"}\\n\n"
                          "out {oops\\n\n"
                          "out {\"title\":\"\\xff\",\"message\":\"M\"}\\n\n"
                          "out plain text\\n\n"
                          "err err\\n\n"
                          "out {\"title\":\"last\",\"message\":\"\"}\n"
                          "exit 3");
  // Three of the lines have the wanted form. A title that is not a string, broken JSON, a leading
  // blank, invalid UTF-8 and plain text each lead to a log line instead, and none of them stops
  // the reading of later lines.
  run_notify_module(launch(path, Words{"--verbose"}, 5666));
  auto started = expect_message<msg::Started>(rx);
  EXPECT_EQ(started.args, (std::optional<Words>{{"--verbose"}}));
  auto n1 = expect_message<msg::Notification>(rx);
  EXPECT_EQ(n1.title, "T");
  EXPECT_EQ(n1.message, "M");
  auto n2 = expect_message<msg::Notification>(rx);
  EXPECT_EQ(n2.title, "T2");
  EXPECT_EQ(n2.message, "M2");
  auto n3 = expect_message<msg::Notification>(rx);
  EXPECT_EQ(n3.title, "last");
  auto stopped = expect_message<msg::Stopped>(rx);
  EXPECT_EQ(stopped.exit_code, 3u);
  EXPECT_EQ(stopped.stdout_tail, "");  // consumed as lines
  EXPECT_EQ(stopped.stderr_tail, "err\n");

  // The program sees the added options, while Started above reports only the configured --verbose.
  EXPECT_EQ(logs->count("hl-notify output: args:--output-only --port 5666 --verbose"), 1u);
  EXPECT_EQ(logs->count("hl-notify output: plain text"), 1u);
  // The blank that keeps this line from being taken as JSON is logged too, hence two spaces after
  // the colon.
  EXPECT_EQ(logs->count("hl-notify output:  {\"title\":\"S\""), 1u);
  EXPECT_EQ(logs->count("JSON notification missing title or message fields"), 1u);
  EXPECT_EQ(logs->count("Failed to parse JSON line: "), 1u);
  EXPECT_EQ(logs->count("Failed to read line from hl-notify: stream did not contain valid UTF-8"), 1u);
  // The logged JSON is written anew with its keys sorted, so message comes before title although
  // the program printed them the other way round.
  EXPECT_EQ(logs->count("hl-notify notification: {\"app\":\"x\",\"message\":\"M2\",\"title\":\"T2\",\"ts\":1}"), 1u);
  EXPECT_EQ(logs->count("Parsed JSON notification: title='T', message length=1"), 1u);
}

TEST_F(NotifyRunnerTest, UsageErrorForOutputOnlyFallsBackToThePlainModule) {
  auto path = fake_module(root / "hl-notify",
                          "if-arg1 --output-only err Error: No such option: --output-only\\n\n"
                          "if-arg1 --output-only exit 2\n"
                          "out plain:$*\\n");
  run_notify_module(launch(path, std::nullopt, 5666));
  auto first = expect_message<msg::Started>(rx);
  // The second Started must follow the first directly: the failed attempt gets no Stopped, and a
  // listener sees two starts but one stop. The second run drops --output-only and keeps the --port
  // pair.
  auto second = expect_message<msg::Started>(rx);
  EXPECT_NE(first.pid, second.pid);
  auto stopped = expect_message<msg::Stopped>(rx);
  EXPECT_EQ(stopped.pid, second.pid);
  EXPECT_EQ(stopped.exit_code, 0u);
  EXPECT_EQ(stopped.stdout_tail, "plain:--port 5666\n");
  expect_quiet();
}

TEST_F(NotifyRunnerTest, SameTextWithAnotherExitCodeIsAnOrdinaryStop) {
  auto path = fake_module(root / "hl-notify", "err Error: No such option: --output-only\\n\nexit 1");
  // The fallback needs both the error text and exit code 2. With code 1 the stop is reported as
  // usual, and the quiet channel afterwards shows that no second run began.
  run_notify_module(launch(path));
  expect_message<msg::Started>(rx);
  auto stopped = expect_message<msg::Stopped>(rx);
  EXPECT_EQ(stopped.exit_code, 1u);
  expect_quiet();
}

TEST(Utf8Lossy, ReplacesEachInvalidStartOnce) {
  EXPECT_EQ(models::utf8_lossy_per_sequence("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(models::utf8_lossy_per_sequence("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(models::utf8_lossy_per_sequence("\xE2\x82"), "\xEF\xBF\xBD");            // a cut sequence is one replacement
  // ED may only be followed by 80 to 9F, so A0 ends the sequence at once. A0 and 80 cannot start a
  // character either, which gives three replacements.
  EXPECT_EQ(models::utf8_lossy_per_sequence("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate bytes
}

}  // namespace
}  // namespace hl::desk::manager
