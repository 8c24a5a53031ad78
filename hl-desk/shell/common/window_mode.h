// What window mode does the same in every shell: the manager's side of the tray, the state of
// the exit paths, the exit sequence, the server and its watch, and the tray's events. Main
// thread unless said otherwise.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "hl/desk/cli_args.h"
#include "hl/desk/launch.h"
#include "hl/desk/manager.h"
#include "hl/desk/process_values.h"
#include "shell_common.h"

namespace hl::desk {

// The application handle of window mode: the shell's functions are process-wide, so the
// handle only marks that the shell is up.
struct AppHandle {};

}  // namespace hl::desk

namespace hl::desk::shell {

// The tray menus of the manager on the shell's tray; module alerts are the shell's own.
class TrayShell : public manager::DesktopShell {
 public:
  // Before set_tray_id: the manager's menus wait for that.
  void set_tray(std::shared_ptr<Tray> tray);
  manager::BuiltMenu set_tray_menu(const std::vector<manager::MenuEntry>& menu) override;
  hl::Result<void, std::string> show_notification(const std::string& title, const std::string& body) override;

 private:
  std::mutex mu_;
  std::shared_ptr<Tray> tray_;
};

// Everything the exit paths need, alive until the process ends.
struct Running {
  datastore::Datastore datastore;
  manager::ManagerStatePtr manager;
  std::optional<server::endpoints::ServerTask> task;
  std::thread server_watch;
  std::atomic<bool> leaving{false};  // an exit path has begun; the others stand back
  std::shared_ptr<Tray> tray;
  std::string dashboard_url;
};
extern Running* running;  // set by start_server; never freed

// The malformed-configuration dialog, the server's launch (a failure is an error dialog whose
// close ends the program) and its task; the port, nothing after a failure.
std::optional<uint16_t> start_server(const CliArgs& cli, const UserConfig& config);
// The module manager and the thread that watches the server (the exit sequence when it ends).
void start_manager(uint16_t port);
// The tray with window mode's first menu, set on `shell`; `on_click` gets the items' ids.
void show_window_tray(TrayShell& shell, const CliArgs& cli, const UserConfig& config,
                      std::function<void(const std::string&)> on_click);

// After the main loop: the server stopped and its watch joined; the exit status.
int end_window_mode();
// Stops the modules and closes the datastore; false when another exit path was first.
bool exit_sequence();
// "Restart Now": the exit sequence and the server's end, then the installed program in place
// of this one (exit status 1 when it cannot be started).
void restart_program();
// A click on the tray's item `id`; "open" calls `open`.
void on_tray_event(const std::string& id, const std::function<void()>& open);
// Runs `body` on a thread of its own; no thread stops the program.
void spawn_thread(std::function<void()> body);
// "hl-desk (work)" for `base` "hl-desk" and the profile "work"; `base` for the default profile.
std::string profile_suffix(const std::string& base, const std::string& profile);

}  // namespace hl::desk::shell
