// HTTP throughput of the server core against a bare cpp-httplib server, measured with wrk on
// loopback (8 keep-alive connections), and the idle resident memory of the server.
//
// Each server runs in a child process (this program started again with --serve), so that the
// memory figure is the server's alone. Prints figures; never fails on timing.
//
// cpp-httplib is a compiled library here: the header must see the same features it was built with.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "hl/datastore/datastore.h"
#include "hl/server/endpoints/server.h"

// Measures two HTTP servers one after the other, each in a child process that prints its port on
// stdout for the parent to read. The program starts itself again for this, and main turns to
// serving before it does anything else when it sees --serve. The first child is stopped before the
// second starts, so the two never compete for the processor.
extern char** environ;

namespace {

// A fixed answer, so the bare server spends no time on building JSON.
constexpr const char* kBody =
    "{\"hostname\":\"bench\",\"version\":\"v0.14.0\",\"testing\":false,\"profile\":\"default\",\"device_id\":\"x\"}";

int serve_bare() {
  httplib::Server svr;
  // A kept-alive connection occupies a worker thread, so the pool has to exceed wrk's 8
  // connections. With 16 hardware threads it holds 64. The inner max covers hardware_concurrency
  // returning 0 when the number is unknown.
  const size_t threads = std::max<size_t>(32, 4 * std::max(1u, std::thread::hardware_concurrency()));
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Lifts the limit on requests per connection, which would otherwise make wrk reconnect during
  // the run.
  svr.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  svr.set_tcp_nodelay(true);
  svr.Get("/api/0/info", [](const httplib::Request&, httplib::Response& res) { res.set_content(kBody, "application/json"); });
  int port = svr.bind_to_any_port("127.0.0.1");
  // Printed between binding and listen_after_bind, because the port is known by then and the next
  // call blocks.
  std::printf("%d\n", port);
  std::fflush(stdout);
  svr.listen_after_bind();
  return 0;
}

int serve_ours() {
  using namespace hl::server;
  // An empty datastore in memory, so the idle figure contains no stored events.
  auto state = std::make_unique<endpoints::ServerState>(
      hl::datastore::Datastore::spawn_worker(hl::datastore::DatastoreMethod::memory(), {}), std::nullopt, "x");
  HLConfig config = HLConfig::defaults_for("default");
  config.port = 0;
  auto server = endpoints::build_server(std::move(state), config);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  auto task = endpoints::ServerTask::spawn(std::move(*server));
  if (!task.wait_until_listening(std::chrono::seconds(10))) return 1;
  std::printf("%d\n", task.port());
  std::fflush(stdout);
  // Keeps the process alive until the parent's SIGTERM.
  task.join();
  return 0;
}

// The defaults mean that nothing was started; callers test the port for 0.
struct Child {
  pid_t pid = -1;
  int port = 0;
};

// Blocks until the child writes its port or ends. The parent closes its own write end before
// reading, otherwise a child that dies early would never cause an end of file and the read would
// hang. In that case the port stays 0.
Child start(const char* self, const char* which) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // Two arguments after the program name, which is the count main checks for.
  const char* argv[] = {self, "--serve", which, nullptr};
  Child c;
  if (posix_spawn(&c.pid, self, &fa, nullptr, const_cast<char**>(argv), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  char buf[32] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  if (n > 0) c.port = std::atoi(buf);
  return c;
}

void stop(const Child& c) {
  // kill with -1 would signal every process the user may signal, and 0 the whole process group.
  if (c.pid <= 0) return;
  ::kill(c.pid, SIGTERM);
  ::waitpid(c.pid, nullptr, 0);
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Runs wrk and returns its "Requests/sec" figure (0 when wrk is missing or failed).
double run_wrk(int port, int seconds) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/0/info";
  std::string duration = std::to_string(seconds) + "s";
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const char* argv[] = {"wrk", "-t", "4", "-c", "8", "-d", duration.c_str(), url.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "wrk", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting for the exit: in the other order wrk could block on a full
  // pipe while this process waits for it.
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc != 0) return 0;
  ::waitpid(pid, nullptr, 0);
  size_t pos = out.find("Requests/sec:");
  if (out.find("Non-2xx") != std::string::npos) std::fprintf(stderr, "wrk saw non-2xx answers:\n%s\n", out.c_str());
  // 13 is the length of "Requests/sec:", and atof skips the blanks after it, so "Requests/sec:
  // 51234.56" gives 51234.56.
  return pos == std::string::npos ? 0 : std::atof(out.c_str() + pos + 13);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0)
    return std::strcmp(argv[2], "bare") == 0 ? serve_bare() : serve_ours();
  // The optional argument is the length of each wrk run, at least 1 s.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* self = "/proc/self/exe";
  char path[4096];
  ssize_t n = ::readlink(self, path, sizeof path - 1);
  // readlink writes no terminating zero, which is why the buffer keeps one byte spare. If it
  // fails, the /proc path is used as it is.
  if (n > 0) path[n] = '\0', self = path;

  Child ours = start(self, "ours");
  if (ours.port == 0) {
    std::fprintf(stderr, "the server did not start\n");
    stop(ours);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Has to be read before wrk runs, since memory taken under load may stay with the process.
  const long idle = rss_kib(ours.pid);
  const double ours_rps = run_wrk(ours.port, seconds);
  const long busy = rss_kib(ours.pid);
  stop(ours);

  Child bare = start(self, "bare");
  // The bare server prints its port before it starts accepting, so it gets a moment to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double bare_rps = bare.port ? run_wrk(bare.port, seconds) : 0;
  stop(bare);

  // run_wrk gives 0 when it has no figure, and a bare server that didn't start counts as 0 too.
  if (ours_rps == 0 || bare_rps == 0) std::printf("wrk did not run (is it installed?)\n");
  std::printf("GET /api/0/info, wrk -t4 -c8 -d%ds, loopback, keep-alive\n", seconds);
  std::printf("  hl-server (whole filter chain): %10.0f requests/s\n", ours_rps);
  std::printf("  bare cpp-httplib, constant body: %10.0f requests/s\n", bare_rps);
  if (bare_rps > 0) std::printf("  ratio: %.2f of the bare server\n", ours_rps / bare_rps);
  std::printf("  idle resident memory of hl-server: %.1f MiB (after the run: %.1f MiB)\n", idle / 1024.0,
              busy / 1024.0);
  return 0;
}
