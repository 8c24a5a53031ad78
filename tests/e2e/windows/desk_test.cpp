// hl-desk.exe --daemon under wine: it serves, keeps every event it acknowledged through Ctrl+C,
// Ctrl+Break and its console's close, and its modules (with their own children) run in a job that
// ends with it, whether it stops on request or is killed.
#include <csignal>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "hl/test_support/files.h"
#include "hl/test_support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace ts = hl::test_support;
using namespace std::chrono_literals;

// Works out to 137, the shell's convention of 128 plus the signal number; the 9 is the one passed
// to signal() in the last test.
constexpr int kKilled = 128 + 9;  // what ProgramRun reports for a process it killed

std::vector<std::string> daemon_args(uint16_t port) { return {"--daemon", "--port", std::to_string(port)}; }

// A console event that ends the daemon, and the request its log names.
struct ConsoleEnd {
  const char* name;
  // A plain function pointer is enough because the lambdas given below capture nothing.
  void (*raise)(const ts::ProgramRun&);
  // Goes between "Received " and ", shutting down the server" to form the log line the test looks
  // for, so it has to match the log's spelling exactly.
  const char* logged;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const ConsoleEnd& end, std::ostream* out) { *out << end.name; }

class WindowsDeskConsoleEnd : public ::testing::TestWithParam<ConsoleEnd> {};

TEST_P(WindowsDeskConsoleEnd, EndsTheDaemonWithEveryAcknowledgedEventKept) {
  const hl::e2e::CleanProfile profile;
  ts::TempHome home("hl-e2e-desk");
  const fs::path desk = hl::e2e::program_folder(home, {"hl-desk.exe"}) / "hl-desk.exe";
  const uint16_t port = ts::free_port();
  int64_t acknowledged = 0;
  // The second round starts on the data the first one left, so it also shows that a restarted
  // daemon can add to kept events.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ts::ProgramRun daemon(home, desk, daemon_args(port));
    ASSERT_TRUE(daemon.wait_serving(port)) << daemon.err();
    // In round 0 the bucket is new and gives 200; in round 1 acknowledged is 200, and the 304
    // shows that the bucket outlived the restart.
    ASSERT_EQ(hl::e2e::create_bucket(port, "e2e-heartbeats"), acknowledged == 0 ? 200 : 304);
    ASSERT_EQ(hl::e2e::create_bucket(port, "e2e-events"), acknowledged == 0 ? 200 : 304);
    // Numbering goes on across rounds, 0 to 199 and then 200 to 399, so each event has its own
    // time and data and the final counts can be compared with the number sent.
    const int base = static_cast<int>(acknowledged);
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(hl::e2e::heartbeat(port, "e2e-heartbeats", base + i), 200) << i;
      ASSERT_EQ(hl::e2e::insert(port, "e2e-events", base + i), 200) << i;
    }
    acknowledged += 200;
    // The log carries over between rounds. Remembering its length here, before the event is
    // raised, keeps round 0's shutdown lines from satisfying round 1.
    const size_t logged_before = hl::e2e::desk_log().size();
    GetParam().raise(daemon);
    EXPECT_EQ(daemon.wait_exit(30s), 0) << daemon.err();
    // The whole exit sequence ran, not the system's end of the process.
    const std::string log = hl::e2e::desk_log().substr(logged_before);
    for (const std::string& line :
         {std::string("Received ") + GetParam().logged + ", shutting down the server",
          std::string("Server shutdown cleanly"), std::string("Server stopped, shutting down modules")})
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // A third start reads the counts back from storage: 400 in each bucket after two rounds of 200.
  ts::ProgramRun again(home, desk, daemon_args(port));
  ASSERT_TRUE(again.wait_serving(port)) << again.err();
  EXPECT_EQ(hl::e2e::count(port, "e2e-heartbeats"), acknowledged);
  EXPECT_EQ(hl::e2e::count(port, "e2e-events"), acknowledged);
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(30s), 0) << again.err();
}

INSTANTIATE_TEST_SUITE_P(
    Events, WindowsDeskConsoleEnd,
    ::testing::Values(ConsoleEnd{"CtrlC", [](const ts::ProgramRun& p) { p.signal(SIGINT); }, "SIGINT"},
                      ConsoleEnd{"CtrlBreak", [](const ts::ProgramRun& p) { p.signal(SIGBREAK); }, "SIGBREAK"},
                      ConsoleEnd{"ConsoleClosed", [](const ts::ProgramRun& p) { p.close_console(); }, "SIGTERM"}),
    [](const ::testing::TestParamInfo<ConsoleEnd>& info) { return std::string(info.param.name); });

// hl-desk.exe in a folder with the two default modules beside it, each leaving a helper child.
class WindowsDeskModules : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = hl::e2e::program_folder(home_, {"hl-desk.exe"});
    // The test module is copied under both watcher names, and its .runs and .helpers files are
    // looked up below under those same names.
    for (const char* name : {"hl-watcher-afk.exe", "hl-watcher-window.exe"})
      fs::copy_file(hl::e2e::bin_dir() / "hl-test-module.exe", bin_ / name);
  }

  std::vector<std::string> lines(const fs::path& file) const {
    std::vector<std::string> out;
    std::istringstream in(ts::read_file(file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The modules and their helpers, once both modules have started one.
  std::vector<pid_t> processes() const {
    std::vector<pid_t> pids;
    for (const char* name : {"hl-watcher-afk.exe", "hl-watcher-window.exe"}) {
      // Each line begins with a process id, and stoi stops at the first character that is not a
      // digit: "1234 --port 5600" gives 1234.
      for (const auto& l : lines(bin_ / (std::string(name) + ".runs"))) pids.push_back(std::stoi(l));
      for (const auto& l : lines(bin_ / (std::string(name) + ".helpers"))) pids.push_back(std::stoi(l));
    }
    return pids;
  }
  // A failed ASSERT only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void start() {
    desk_.emplace(home_, bin_ / "hl-desk.exe", daemon_args(port_));
    ASSERT_TRUE(desk_->wait_serving(port_)) << desk_->err();
    // Four is two modules with one run and one helper each.
    ASSERT_TRUE(ts::eventually([&] { return processes().size() == 4; }, 30s)) << desk_->err();
  }
  void expect_all_ended(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) EXPECT_TRUE(ts::eventually([&] { return !ts::alive(pid); }, 10s)) << pid;
  }

  // Members are destroyed in reverse order, so desk_ goes before the home folder and the profile
  // it works in are cleared.
  const hl::e2e::CleanProfile profile_;
  ts::TempHome home_{"hl-e2e-modules"};
  fs::path bin_;
  uint16_t port_ = ts::free_port();
  std::optional<ts::ProgramRun> desk_;
};

TEST_F(WindowsDeskModules, StartWithThePortAndEndWithATerminationRequest) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto pids = processes();
  // Drops the process id and the space after it, leaving just the arguments the module was started
  // with.
  EXPECT_EQ(lines(bin_ / "hl-watcher-afk.exe.runs")[0].substr(lines(bin_ / "hl-watcher-afk.exe.runs")[0].find(' ') + 1),
            "--port " + std::to_string(port_));
  // Without this check, processes that had ended early would let expect_all_ended pass for the
  // wrong reason.
  for (pid_t pid : pids) EXPECT_TRUE(ts::alive(pid)) << pid;
  desk_->signal(SIGINT);
  EXPECT_EQ(desk_->wait_exit(30s), 0) << desk_->err();
  expect_all_ended(pids);
}

TEST_F(WindowsDeskModules, KilledDeskTakesItsModulesAndTheirChildrenAlong) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto pids = processes();
  // A kill leaves the daemon no chance to run its shutdown sequence, so the modules must end
  // without its help.
  desk_->signal(9);
  EXPECT_EQ(desk_->wait_exit(10s), kKilled);
  expect_all_ended(pids);
}

}  // namespace
