// hl-desk --daemon with fake watcher programs beside it: they are started with the server's
// port, a crashed one comes back after two seconds, and a termination request or a kill of
// hl-desk leaves none of them running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hl/test_support/files.h"
#include "hl/test_support/net.h"
#include "hl/test_support/program.h"
#include "hl/test_support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using hl::test_support::alive;
using hl::test_support::free_port;
using hl::test_support::read_file;

// Polls `pred` for at most `limit`.
template <class F>
bool within(std::chrono::milliseconds limit, F&& pred) {
  return hl::test_support::eventually(std::forward<F>(pred), limit);
}

// A scratch home with hl-desk linked into a program folder of its own, so that the folder
// the program searches first is one the test fills with modules.
class DeskWithModules : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.root / "opt" / "hourloom";
    fs::create_directories(bin_);
    std::error_code ec;
    fs::create_hard_link(HL_DESK_PROGRAM, bin_ / "hl-desk", ec);
    if (ec) fs::copy_file(HL_DESK_PROGRAM, bin_ / "hl-desk");
  }
  void TearDown() override {
    desk_.reset();  // a run still going is killed
    for (pid_t pid : all_module_pids())
      if (alive(pid)) ::kill(pid, SIGKILL);  // only after a failed check
  }

  // A module that records "<pid> <arguments>" in "<name>.runs" beside it on every start.
  void module(const std::string& name, const std::string& rest) {
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\necho \"$$ $*\" >> \"$0.runs\"\n" << rest << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  // Lines of "<name>.runs".
  std::vector<std::string> runs(const std::string& name) const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(bin_ / (name + ".runs")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<pid_t> all_module_pids() const {
    std::vector<pid_t> pids;
    for (const char* name : {"hl-watcher-afk", "hl-watcher-window", "hl-helper"})
      for (const auto& l : runs(name)) pids.push_back(std::stoi(l));
    return pids;
  }

  void start_daemon() {
    desk_.emplace(home_, bin_ / "hl-desk", std::vector<std::string>{"--daemon", "--port", std::to_string(port_)});
    ASSERT_TRUE(desk_->wait_serving(port_)) << desk_->err();
  }

  // hl-desk's exit status once it has ended within `limit`, else -1.
  int wait_desk(std::chrono::milliseconds limit) { return desk_->wait_exit(limit).value_or(-1); }

  std::string log() const { return read_file(home_.data_home / "hourloom" / "Logs" / "hl-desk" / "hl-desk.log"); }

  hl::test_support::TempHome home_{"hl-e2e-modules"};
  fs::path bin_;
  std::optional<hl::test_support::ProgramRun> desk_;
  uint16_t port_ = free_port();
};

// The default configuration starts hl-watcher-afk and hl-watcher-window; hl-helper beside
// them is found but not listed, so it stays unstarted.
TEST_F(DeskWithModules, StartsRestartsAndOnTerminationStopsThemAll) {
  module("hl-watcher-afk", "exec sleep 600");
  // Fails on its first run, then stays up; it leaves a helper of its own on the way out.
  module("hl-watcher-window",
         "[ \"$(wc -l < \"$0.runs\")\" -gt 1 ] && exec sleep 600\n"
         "sleep 600 & echo \"$! helper\" >> \"$0.helpers\"\nexit 1");
  module("hl-helper", "exec sleep 600");
  start_daemon();

  const std::string port_arg = "--port " + std::to_string(port_);
  ASSERT_TRUE(within(20s, [&] { return runs("hl-watcher-window").size() == 2 && runs("hl-watcher-afk").size() == 1; }))
      << log();
  EXPECT_EQ(runs("hl-watcher-afk")[0].substr(runs("hl-watcher-afk")[0].find(' ') + 1), port_arg);
  EXPECT_TRUE(runs("hl-helper").empty());
  const pid_t left_behind = std::stoi(read_file(bin_ / "hl-watcher-window.helpers"));
  EXPECT_TRUE(within(5s, [&] { return !alive(left_behind); }));  // ended with its module's group

  ASSERT_TRUE(within(10s, [&] { return log().find("hl-watcher-window: recovered and running again") != std::string::npos; }))
      << log();
  const std::string text = log();
  EXPECT_NE(text.find("Module hl-watcher-window crashed (attempt 1 of 3); restarting in 2s"), std::string::npos);
  EXPECT_NE(text.find("hl-watcher-window: Stopped unexpectedly. Restarting in 2 seconds"), std::string::npos);

  const auto pids = all_module_pids();
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(alive(pids[0]));
  EXPECT_TRUE(alive(pids[2]));
  desk_->signal(SIGTERM);
  EXPECT_EQ(wait_desk(30s), 0);
  for (pid_t pid : pids) EXPECT_TRUE(within(5s, [&] { return !alive(pid); })) << pid;
  const std::string after = log();
  EXPECT_NE(after.find("Server stopped, shutting down modules"), std::string::npos);
  EXPECT_EQ(runs("hl-watcher-window").size(), 2u);  // a stop is not a crash: no third start
}

TEST_F(DeskWithModules, KilledDeskTakesItsModulesAlong) {
  module("hl-watcher-afk", "exec sleep 600");
  module("hl-watcher-window", "exec sleep 600");
  start_daemon();
  ASSERT_TRUE(within(20s, [&] { return all_module_pids().size() == 2; }));
  const auto pids = all_module_pids();
  desk_->signal(SIGKILL);
  EXPECT_EQ(wait_desk(10s), 128 + SIGKILL);
  for (pid_t pid : pids) EXPECT_TRUE(within(5s, [&] { return !alive(pid); })) << pid;
}

}  // namespace
