// Running a program for a test: the parts every system shares.
#include <atomic>
#include <thread>

#include "hl/platform/system.h"
#include "hl/test_support/files.h"
#include "hl/test_support/net.h"
#include "hl/test_support/program.h"
#include "program_system.h"

namespace hl::test_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TempHome::TempHome(std::string_view prefix) {
  static std::atomic<int> n{0};
  // The process id separates test programs running at once, and the counter separates homes within
  // one, as in "hl-e2e-4242-0".
  root = fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(platform::process_id()) + "-" + std::to_string(n++));
  // An earlier process with the same id may have left a folder of this name behind.
  fs::remove_all(root);
  fs::create_directories(root);
  data_home = root / ".local" / "share";
}

TempHome::~TempHome() {
  std::error_code ec;
  // The error_code form doesn't throw on a failed removal, which would end the process if it left
  // a destructor.
  fs::remove_all(root, ec);
}

std::vector<std::string> TempHome::env(const std::vector<std::string>& extra) const {
  // A variable given in `extra` replaces the inherited one (getenv takes the first entry).
  auto given = [&](std::string_view v) {
    // The "=" is part of the compared name, so "PATH=/x" in extra replaces PATH but leaves PATHEXT
    // alone.
    const std::string_view name = v.substr(0, v.find('=') + 1);
    for (const auto& x : extra)
      if (x.starts_with(name)) return true;
    return false;
  };
  std::vector<std::string> out;
  for (const std::string& v : detail::environment()) {
    // Dropping these prefixes keeps the developer's own settings and folders from reaching the
    // program under test.
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("HL_") || given(v)) continue;
    out.push_back(v);
  }
  out.push_back("HOME=" + root.string());
  out.push_back("XDG_DATA_HOME=" + data_home.string());
  out.push_back("XDG_CONFIG_HOME=" + (root / ".config").string());
  out.push_back("XDG_CACHE_HOME=" + (root / ".cache").string());
  for (const auto& x : extra) out.push_back(x);
  return out;
}

std::pair<fs::path, fs::path> detail::output_files(const TempHome& home) {
  // The counter is shared by all homes, so a second run in the same home gets new files and the
  // first run's output stays readable.
  static std::atomic<int> n{0};
  const int run = n++;
  return {home.root / ("stdout-" + std::to_string(run)), home.root / ("stderr-" + std::to_string(run))};
}

bool ProgramRun::running() {
  // A zero limit polls once without waiting, which also reaps a process that has just ended and
  // records its status.
  wait_exit(0ms);
  return pid_ > 0 && !status_;
}

bool ProgramRun::wait_serving(uint16_t port, std::chrono::seconds limit, const std::string& target) {
  auto deadline = Clock::now() + limit;
  // Asking running() in each round makes a program that exits early fail at once instead of using
  // up the whole limit.
  while (Clock::now() < deadline && running()) {
    // While nothing listens yet, the connection is refused and the status is 0, so the loop just
    // tries again.
    if (http(port, "GET", target).status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string ProgramRun::out() const { return read_file(out_); }
std::string ProgramRun::err() const { return read_file(err_); }

}  // namespace hl::test_support
