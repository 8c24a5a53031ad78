// The module manager: finds the watcher programs and companions on disk, runs them as child
// processes, restarts them after a crash and stops them on exit. Log target
// "hl_desk_lib::manager".
//
// One lock (ManagerHandle::mu) guards the table. Module threads talk to the manager thread
// only through its channel; the manager thread, the start, stop and restart operations change
// the table, always under the lock. Children are created with an empty signal mask, although
// hl-desk blocks SIGINT, SIGTERM and SIGHUP in every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hl/datastore/datastore.h"
#include "hl/desk/config_edit.h"
#include "hl/desk/module_table.h"
#include "hl/desk/tray_menu.h"

namespace hl::desk::manager {

namespace fs = std::filesystem;

enum class Mode { Gui, Daemon, Mini };

// What the manager is given at its start and keeps unchanged.
struct ManagerContext {
  Mode mode = Mode::Daemon;
  std::optional<Sender<MiniMessage>> mini;  // mini mode only
  // GUI mode: the shell once the application handle exists (waiting for it), and the shell
  // as it is now (the program stops when there is none).
  std::function<std::shared_ptr<DesktopShell>()> wait_for_shell;
  std::function<std::shared_ptr<DesktopShell>()> current_shell;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The back-off pause of the crash restart; nothing interrupts it.
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  std::shared_ptr<TrayMenuCacheCell> tray_cache = std::make_shared<TrayMenuCacheCell>();
  std::function<bool()> supporter = [] { return false; };  // the server's supporter flag
};

// manager_state: held by the exit path and the event handlers of each mode, by the manager
// thread and by every crash-restart thread.
struct ManagerHandle {
  std::mutex mu;
  ManagerState state;
};
using ManagerStatePtr = std::shared_ptr<ManagerHandle>;

// What start() reads from the configuration and the process.
struct StartInput {
  uint16_t port = models::kDefaultPort;
  bool notify_enabled = false;
  std::vector<fs::path> discovery_paths;
  std::vector<ModuleEntry> autostart;
  std::map<std::string, std::string> module_args;
  std::string search_path;  // the value of PATH
  std::vector<fs::path> program_dirs;
};

// Brings the manager up for the server on `port`; `notify_enabled` is the hl-notify switch
// read from the server settings, `mini` the channel of the tray-only mode. Discovers the
// modules, starts the autostart ones (hl-notify last, and only with the switch on), queues
// Init and starts the manager thread. Called once per run.
ManagerStatePtr start(uint16_t port, bool notify_enabled, std::optional<Sender<MiniMessage>> mini = std::nullopt);
// The same with everything given.
ManagerStatePtr start_with(const StartInput& input, ManagerContext context);

// The names that start() starts, in order: the autostart names without hl-notify, then
// hl-notify when the switch is on and discovery found it or the list names it. Logs once when
// the list names hl-notify and the switch is off.
std::vector<std::string> autostart_order(const std::vector<ModuleEntry>& autostart, bool notify_enabled,
                                         bool notify_found);
// `names` without every "hl-notify", in their order.
std::vector<std::string> names_except_notify(const std::vector<std::string>& names);

// Starts `name` unless it runs. `override_args` replaces its configured arguments for this
// start. REQUIRES: the manager lock held.
void start_module(ManagerState& state, const std::string& name,
                  const std::optional<std::vector<std::string>>& override_args = std::nullopt);

// Marks the module as shutting down and sends SIGTERM to its process through the handle
// the runner gave, never by id. Does not wait. REQUIRES: the manager lock held.
void stop_module(ManagerState& state, const std::string& name);
// stop_module for every module, in name order. REQUIRES: the manager lock held.
void stop_all(ManagerState& state);

// The hl-notify switch: stores it, sets the tray's check mark, and stops hl-notify or starts
// it afresh. REQUIRES: the manager lock held.
void toggle_notify(ManagerState& state, bool enabled);

// A click on a module's tray item: hl-notify switches the server setting and the module;
// any other module is stopped when it runs, else started, and the choice is recorded in
// [autostart] modules of config.toml. Takes the manager lock for the whole click.
void on_module_click(const ManagerStatePtr& handle, const datastore::Datastore& datastore, const std::string& name);

// NOTIFY_ENABLED: the check mark of "Enable notifications".
bool notify_enabled_flag();

// The body of a crash-restart thread for one ended run of `name`.
void restart_after_crash(const std::string& name, ManagerStatePtr handle);

// Tells the user that a module stopped or is back: the tray-only mode's notification, the
// daemon's log line, or the alert window.
void module_alert(const ManagerContext& context, const std::string& name, const std::string& message,
                  AlertLevel level);

// The folders next to the program that are searched for modules: the program's own folder,
// then its parent when that folder is named "hl-desk" in any ASCII letter case.
std::vector<fs::path> program_dirs();
// The same for a program file at `exe`.
std::vector<fs::path> program_dirs_for(const fs::path& exe);

}  // namespace hl::desk::manager
