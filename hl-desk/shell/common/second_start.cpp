// The second start of window mode (second_start.h).
#include "second_start.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app.h"
#include "hl/desk/commands.h"
#include "hl/models/os_error.h"
#include "hl/platform/path_text.h"
#include "shell_common.h"
#include "hl/desk/dirs.h"
#include "hl/desk/profile.h"
#include "hl/desk/stop.h"
#include "hl/models/log.h"
#include "hl/models/product.h"
#include "hl/platform/folder_watch.h"
#include "hl/platform/install.h"
#include "hl/server/version.h"

namespace hl::desk::shell {

namespace fs = std::filesystem;

namespace {
// Decides whether a start of window mode becomes the running instance, and carries a later start's
// call to the running one's screen. claim_or_hand_over runs in each start; on_second_start runs in
// the instance that received a call, writes the lock file and notifies the user.
// watch_runtime_dir, looping on a thread that it never gives back, sees that file, removes it and
// posts `show` to the main loop. The file's name is the link between the two, so the watcher must
// be given the name that lock_file_name returns.
constexpr std::string_view kLog = "hl_desk_lib";
// How long a lock file that cannot be removed yet is tried again: 2 s in all.
constexpr int kLockRemovalRetries = 100;
constexpr auto kLockRemovalPause = std::chrono::milliseconds(20);
}  // namespace

// Three results: a listener and no exit code when this start is the instance, {-1, 0} when the
// call was handed over, and {-1, 1} when the claim failed, with 5 seconds as the time limit. A
// working folder that cannot be read is sent as an empty string and does not stop the claim.
InstanceClaim claim_or_hand_over() {
  std::error_code no_cwd;
  const fs::path cwd = fs::current_path(no_cwd);
  platform::InstanceCall call{no_cwd ? std::string() : platform::path_utf8(cwd).value_or(cwd.string()), invocation_args()};
  auto claim = platform::claim_instance(std::string(commands::kAppId), call, std::chrono::seconds(5));
  if (!claim) {
    std::fprintf(stderr, "hl-desk: another instance is running but did not answer: %s\n",
                 models::os_error_text(claim.error()).c_str());
    return {-1, 1};
  }
  if (claim->handed_over) return {-1, 0};
  return {claim->listener, std::nullopt};
}

std::string lock_file_name() {
  const std::string profile = current_profile();
  return profile == models::kDefaultProfile ? "single_instance.lock" : fmt::format("single_instance-{}.lock", profile);
}

void on_second_start(const platform::InstanceCall& call) {
  auto folder = dirs::runtime_dir();
  if (!folder) stop(folder.error().message);
  const fs::path lock = *folder / lock_file_name();
  std::error_code ec;
  if (lock.has_parent_path() && !fs::exists(lock.parent_path(), ec)) {
    fs::create_directories(lock.parent_path(), ec);
    if (ec) stop(fmt::format("Failed to create runtime dir: {}", models::os_error_text(ec)));
  }
  {
    // Nothing is written: creating or truncating the file is the signal. The block closes it
    // before the notification, so that the watcher can remove it soon.
    std::ofstream file(lock, std::ios::binary | std::ios::trunc);
    if (!file) stop("Failed to open lock file");
  }
  log::info(kLog, "Another instance is running, quitting!");
  log::info(kLog, "The second start ran in {} with the arguments [{}]", call.cwd, fmt::join(call.args, ", "));
  auto exe = platform::own_executable();
  const std::string body = fmt::format(
      "Hourloom {} is already running.\n\nRunning from: {}\n\nThe instance you just started was closed. Quit the "
      "running one first if you meant to start the new version.",
      server::get_version(), exe ? exe->string() : "(unknown path)");
  if (auto r = notify("Hourloom is already running", body); !r)
    log::warn(kLog, "Failed to show the already-running notification: {}", r.error());
}

void watch_runtime_dir(std::string name, std::function<void()> show) {
  auto folder_or = dirs::runtime_dir();
  const fs::path folder = folder_or ? *folder_or : fs::path(".");
  const fs::path lock = folder / name;
  for (;;) {
    auto watch = platform::FolderWatch::open(folder);
    if (!watch) {
      log::warn(kLog, "Failed to create file watcher: {}. Retrying in 2s...", models::os_error_text(watch.error()));
      // Without the pause, a folder that cannot be watched would keep this loop spinning.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }
    for (;;) {
      auto names = watch->next();
      if (!names) {
        log::warn(kLog, "File watcher exited: Watcher channel closed. Relaunching in 1s...");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Leaves the inner loop only; the outer one opens a new watch.
        break;
      }
      if (std::find(names->begin(), names->end(), name) == names->end()) continue;
      std::error_code ec;
      // fs::remove gives false both for a missing file, with `ec` clear, and for a refusal, with
      // `ec` set. Only a refusal is tried again.
      bool removed = fs::remove(lock, ec);
      // On Windows the starter may still hold the file it has just written, and removal is
      // refused until it closes it a moment later.
      for (int attempt = 0; !removed && ec && attempt < kLockRemovalRetries; ++attempt) {
        std::this_thread::sleep_for(kLockRemovalPause);
        removed = fs::remove(lock, ec);
      }
      if (!removed) {
        if (!ec) continue;  // gone already: an earlier event of the same start took it
        log::warn(kLog, "Failed to remove lock file: {}", models::os_error_text(ec));
      } else {
        log::info(kLog, "Lock file detected");
      }
      // `show` is copied, not moved, because the next start needs it again.
      on_main(show);
    }
  }
}

}  // namespace hl::desk::shell
