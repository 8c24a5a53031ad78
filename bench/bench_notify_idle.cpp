// The running notifier at rest: hl-notify (Release, default alerts, intake on, --output-only
// so that no session bus is needed) against a real hl-desk --daemon with an empty database,
// sampled every 5 s for HL_BENCH_IDLE_SECS seconds (default 60): CPU time over wall time and
// resident memory. Not a Google Benchmark: it prints its figures and exits.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Starts a server and then a notifier as child processes in a throwaway home folder, and reads the
// notifier's CPU time and memory from /proc every 5 s. The server's port goes to its command line,
// to the HTTP client and to the notifier, while the intake port travels in the settings posted to
// the server before the notifier starts. Both children are stopped before the folder is removed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// sin_port stays zero, so the kernel picks an unused loopback port and getsockname reads it back.
// The socket is closed again because the child has to bind the number itself.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Drops HOME, XDG_* and HL_* from the inherited environment and sets the folders anew, so the
// child doesn't work on the user's own settings and data. args[0] is used as a path, without a
// PATH search. Returns -1 when the child can't be started.
pid_t spawn(const fs::path& home, std::vector<std::string> args) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (!v.starts_with("HOME=") && !v.starts_with("XDG_") && !v.starts_with("HL_")) env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  // These arrays point into the strings of args and env, so neither vector may change between here
  // and the spawn. Both end in the null pointer that posix_spawn expects.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// User plus system CPU time of `pid` in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The program name in field 2 may itself hold blanks and parentheses, so splitting starts after
  // the last ')'. The next field is then number 3.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 count clock ticks: at 100 ticks per second, 200 user and 50 system ticks give
  // 2.5 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns -1 when the process has no VmRSS line or is gone. stol skips the leading blanks and
// stops at the unit.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  const char* secs_env = std::getenv("HL_BENCH_IDLE_SECS");
  // Text that isn't a number parses as 0 and is raised to 10, which still gives two samples.
  const int secs = secs_env != nullptr ? std::max(10, std::atoi(secs_env)) : 60;
  const fs::path home = fs::temp_directory_path() / ("hl-bench-idle-" + std::to_string(::getpid()));
  fs::create_directories(home);
  const uint16_t port = free_port(), intake = free_port();

  const pid_t desk = spawn(home, {HL_DESK_PROGRAM, "--daemon", "--port", std::to_string(port)});
  httplib::Client api("127.0.0.1", port);
  bool up = false;
  // Up to 300 tries with 100 ms between them, so about 30 s before giving up.
  for (int i = 0; i < 300 && !up; ++i) {
    auto r = api.Get("/api/0/info");
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fputs("hl-desk did not start\n", stderr);
    stop(desk);
    return 1;
  }
  api.Post("/api/0/settings/hl-notify", "{\"enabled\":true,\"http_port\":" + std::to_string(intake) + "}",
           "application/json");
  const pid_t notify = spawn(home, {HL_NOTIFY_PROGRAM, "--port", std::to_string(port), "--output-only"});
  // Past the start-up work (check-ins, first heartbeat, the score's 5 s delay).
  std::this_thread::sleep_for(8s);

  std::printf("%6s %10s %10s\n", "t (s)", "cpu (s)", "rss (KiB)");
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds(notify);
  long rss_first = rss_kib(notify), rss_max = rss_first, rss_last = rss_first;
  for (int t = 5; t <= secs; t += 5) {
    // Waiting for a point counted from t0 keeps the time spent on reading and printing from adding
    // up over the samples.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
    rss_last = rss_kib(notify);
    rss_max = std::max(rss_max, rss_last);
    std::printf("%6d %10.3f %10ld\n", t, cpu_seconds(notify) - cpu0, rss_last);
  }
  // The share is taken over the measured time, not over secs, which need not be a multiple of 5:
  // 0.3 s of CPU in 60 s is 0.5 %.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds(notify) - cpu0;
  std::printf("\n== Summary (idle notifier over %d s)\n", secs);
  std::printf("cpu                  : %8.3f %% of one core (target < 1)\n", 100 * cpu / wall);
  std::printf("rss first / last / max: %ld / %ld / %ld KiB (target < 30720, flat)\n", rss_first, rss_last, rss_max);
  stop(notify);
  stop(desk);
  fs::remove_all(home);
  return 0;
}
