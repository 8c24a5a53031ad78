// Running a built program as a user would: a temporary HOME with its own XDG folders, standard
// output and error kept in files, the exit status, signals sent to exactly that process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hl::test_support {

// A user's home with the XDG folders below it, removed afterwards.
struct TempHome {
  explicit TempHome(std::string_view prefix = "hl-e2e");
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // This process's environment without HOME, XDG_* and HL_* (and without the variables that
  // `extra` names), then the home's own values and `extra`.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;

  std::filesystem::path root;
  // XDG_DATA_HOME, the programs' local application-data folder: root/.local/share unless changed.
  std::filesystem::path data_home;
};

// One run of a program in a TempHome; a run still going at destruction is killed.
class ProgramRun {
 public:
  ProgramRun(const TempHome& home, const std::filesystem::path& program, std::vector<std::string> args,
             std::vector<std::string> extra_env = {});
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
#ifdef _WIN32
  // The event the program's console control handler gets when its console window is closed.
  void close_console() const;
#endif

  // The exit status (128 + signal for a killed process), or nullopt when still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  // Waits until `target` answers 200 on `port` while the program runs.
  bool wait_serving(uint16_t port, std::chrono::seconds limit = std::chrono::seconds(60),
                    const std::string& target = "/api/0/info");

  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  void* handle_ = nullptr;  // the process handle on Windows
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// Running and not a zombie.
bool alive(pid_t pid);

}  // namespace hl::test_support
