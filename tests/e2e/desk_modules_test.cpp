// hl-desk --daemon with fake watcher programs beside it: they are started with the server's
// port, a crashed one comes back after two seconds, and a termination request or a kill of
// hl-desk leaves none of them running.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `pred` every 20 ms for at most `limit`.
template <class F>
bool within(std::chrono::milliseconds limit, F&& pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Running and not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A scratch home with hl-desk linked into a program folder of its own, so that the folder
// the program searches first is one the test fills with modules.
class DeskWithModules : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    home_ = fs::temp_directory_path() / ("hl-e2e-modules-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(home_);
    bin_ = home_ / "opt" / "hourloom";
    fs::create_directories(bin_);
    std::error_code ec;
    fs::create_hard_link(HL_DESK_PROGRAM, bin_ / "hl-desk", ec);
    if (ec) fs::copy_file(HL_DESK_PROGRAM, bin_ / "hl-desk");
  }
  void TearDown() override {
    if (desk_ > 0) {
      ::kill(desk_, SIGKILL);
      ::waitpid(desk_, nullptr, 0);
    }
    for (pid_t pid : all_module_pids())
      if (alive(pid)) ::kill(pid, SIGKILL);  // only after a failed check
    fs::remove_all(home_);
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
    const std::string program = (bin_ / "hl-desk").string();
    std::vector<std::string> args = {program, "--daemon", "--port", std::to_string(port_)};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_") && !v.starts_with("HL_")) env.emplace_back(v);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_DATA_HOME=" + (home_ / ".local" / "share").string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / ".config").string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string err = (home_ / "stderr").string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&desk_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    httplib::Client api("127.0.0.1", port_);
    api.set_connection_timeout(1s);
    ASSERT_TRUE(within(60s, [&] {
      auto r = api.Get("/api/0/info");
      return r && r->status == 200;
    })) << read_file(home_ / "stderr");
  }

  // hl-desk's exit status once it has ended within `limit`, else -1.
  int wait_desk(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = within(limit, [&] { return ::waitpid(desk_, &status, WNOHANG) == desk_; });
    if (!ended) return -1;
    desk_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string log() const { return read_file(home_ / ".local" / "share" / "hourloom" / "Logs" / "hl-desk" / "hl-desk.log"); }

  // A port that the system handed out a moment ago on 127.0.0.1.
  static uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  fs::path home_, bin_;
  pid_t desk_ = -1;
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
  ::kill(desk_, SIGTERM);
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
  ::kill(desk_, SIGKILL);
  EXPECT_EQ(wait_desk(10s), 128 + SIGKILL);
  for (pid_t pid : pids) EXPECT_TRUE(within(5s, [&] { return !alive(pid); })) << pid;
}

}  // namespace
