// Running a program for a test on POSIX: posix_spawn, signals, waitpid.
#include "hl/test_support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <tuple>
#include <thread>

#include "../program_system.h"

extern char** environ;

namespace hl::test_support {

std::vector<std::string> detail::environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<const char*> detail::temporary_folder_variables() { return {"TMPDIR"}; }

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

ProgramRun::ProgramRun(const TempHome& home, const fs::path& program, std::vector<std::string> args,
                       std::vector<std::string> extra_env) {
  std::tie(out_, err_) = detail::output_files(home);
  // By convention a program's first argument is its own path.
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not change between here and the
  // spawn; the same holds for env and envp below.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = home.env(extra_env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptors 1 and 2 are opened as files, so its output can't fill a pipe and block
  // it while the test isn't reading.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "posix_spawn " << program;
  // With -1 the other methods treat the run as never started and send no signal.
  if (rc != 0) pid_ = -1;
}

ProgramRun::~ProgramRun() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Killing alone would leave a zombie; this wait collects it.
    wait_exit(10s);
  }
}

void ProgramRun::signal(int sig) const {
  // Once status_ is set the process has been reaped and its id may belong to another one, so no
  // signal goes out.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  auto deadline = Clock::now() + limit;
  while (!status_) {
    int st = 0;
    // WNOHANG keeps each look from blocking. The look comes before the deadline check, so a limit
    // of 0 still polls once.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // A normal exit gives its own code; a process ended by SIGKILL (9) gives 128 + 9 = 137.
    if (r == pid_)
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    else if (Clock::now() >= deadline)
      break;
    else
      std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may hold ")" itself, so the last one counts. In "42
  // (a) b) S 1" the state "S" is two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace hl::test_support
