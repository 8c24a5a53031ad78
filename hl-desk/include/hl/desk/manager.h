// The module manager: finds the watcher programs and companions, runs them as child
// processes and stops them on exit. Log target "hl_desk_lib::manager".
//
// This build has the manager's entry point and the stop of all modules only: start() discovers
// and starts nothing yet, and logs that it does so. Discovery, the module table, the manager
// thread and the process runner join here. Modules that get started must have their signal
// mask cleared: hl-desk blocks SIGINT, SIGTERM and SIGHUP in every thread (daemon mode waits
// for them on a thread of its own), and a child inherits the mask of its parent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace hl::desk::manager {

namespace fs = std::filesystem;

// The manager's shared record, guarded by ManagerHandle::mu.
struct ManagerState {
  uint16_t port = 5600;         // handed to modules by the default argument rule
  bool notify_enabled = false;  // mirror of the hl-notify switch
};

struct ManagerHandle {
  std::mutex mu;
  ManagerState state;
};

// manager_state: held by the exit path and the event handlers of each mode.
using ManagerStatePtr = std::shared_ptr<ManagerHandle>;

// Brings the manager up for the server on `port`; `notify_enabled` is the hl-notify switch
// read from the server settings. Called once per run.
ManagerStatePtr start(uint16_t port, bool notify_enabled);

// Stops every running module so that none is restarted. The caller holds the lock of the
// handle whose state it passes. Nothing runs yet, so there is nothing to stop.
void stop_all(ManagerState& state);

// The folders next to the program that are searched for modules: the program's own folder,
// then its parent when that folder is named "hl-desk" in any ASCII letter case.
std::vector<fs::path> program_dirs();
// The same for a program file at `exe`.
std::vector<fs::path> program_dirs_for(const fs::path& exe);

}  // namespace hl::desk::manager
