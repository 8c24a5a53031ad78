// Window mode's code that every shell shares (window_mode.h).
#include "window_mode.h"

#include <filesystem>

#include <fmt/format.h>

#include "hl/desk/autostart.h"
#include "hl/desk/config_edit.h"
#include "hl/desk/database_shutdown.h"
#include "hl/desk/dirs.h"
#include "hl/desk/profile.h"
#include "hl/desk/stop.h"
#include "hl/models/log.h"
#include "hl/models/product.h"

namespace hl::desk::shell {

namespace fs = std::filesystem;

namespace {

// Starts, drives and ends window mode around the one Running object. start_server creates it and
// spawns the server, start_manager adds the module manager and the thread that waits for the
// server, and show_window_tray adds the tray. The later two dereference `running`, so start_server
// must have succeeded first. Quit, restart and the server's end all go through exit_sequence,
// which lets one of them do the shutdown; end_window_mode then stops the server and joins its
// watcher.
constexpr std::string_view kLog = "hl_desk_lib";
constexpr std::string_view kSupportUrl = "https://hourloom.org/support";

void open_folder_of(const hl::Startup<fs::path>& path, std::string_view what) {
  if (!path) {
    log::warn(kLog, "Failed to open {} folder: {}", what, path.error().message);
    return;
  }
  const fs::path folder = path->has_parent_path() ? path->parent_path() : *path;
  if (auto r = open_folder(folder.string()); !r) log::warn(kLog, "Failed to open {} folder: {}", what, r.error());
}

}  // namespace

// Stays null when start_server fails, which is why on_tray_event and end_window_mode test it.
Running* running = nullptr;

std::string profile_suffix(const std::string& base, const std::string& profile) {
  return profile == models::kDefaultProfile ? base : fmt::format("{} ({})", base, profile);
}

void TrayShell::set_tray(std::shared_ptr<Tray> tray) {
  std::lock_guard lk(mu_);
  tray_ = std::move(tray);
}

// Waits for the tray id before reading tray_; show_window_tray sets the tray first and the id
// second, so the pointer is there once the wait ends. The lock is dropped before the tray is
// called.
manager::BuiltMenu TrayShell::set_tray_menu(const std::vector<manager::MenuEntry>& menu) {
  wait_for_tray_id();
  std::shared_ptr<Tray> tray;
  {
    std::lock_guard lk(mu_);
    tray = tray_;
  }
  // Copied so that the login entry's mark can be worked out afresh from the autostart facility and
  // the config, whatever the caller put in it.
  std::vector<manager::MenuEntry> entries = menu;
  for (auto& e : entries)
    if (e.kind == manager::MenuEntry::Kind::StartAtLogin)
      e.checked = autostart::menu_checked(*autostart::facility(), user_config().autostart.enabled);
  manager::BuiltMenu built = tray->set_menu(entries);
  if (built.autostart_item) autostart::store_item(built.autostart_item);
  return built;
}
hl::Result<void, std::string> TrayShell::show_notification(const std::string& title, const std::string& body) {
  return notify(title, body);
}

// Stops the modules and closes the datastore; false when another exit path was first.
bool exit_sequence() {
  // exchange returns the old value, so the first caller gets false and goes on, and a later one,
  // on whichever thread, gets true and leaves.
  if (running->leaving.exchange(true)) return false;
  {
    std::lock_guard lk(running->manager->mu);
    manager::stop_all(running->manager->state);
  }
  shutdown_database(running->datastore);
  return true;
}

void restart_program() {
  if (!exit_sequence()) return;
  // exit_sequence has set `leaving`, so the watcher returns without an exit of its own and the
  // join can finish before the program is replaced.
  running->task->shutdown();
  if (running->server_watch.joinable()) running->server_watch.join();
  restart_process();
  // Reached only if the new program could not be started, since a successful exec does not return.
  exit_app(1);
}

void on_tray_event(const std::string& id, const std::function<void()>& open) {
  if (running && running->leaving) return;
  if (id == "open") {
    log::trace(kLog, "system tray received a open click");
    open();
  } else if (id == "quit") {
    log::trace(kLog, "quit clicked!");
    if (exit_sequence()) exit_app(0);
  } else if (id == "support") {
    if (auto r = open_uri(std::string(kSupportUrl)); !r) log::warn(kLog, "Failed to open support page: {}", r.error());
  } else if (id == "log_folder") {
    open_folder_of(dirs::desk_log_file_path(), "log");
  } else if (id == "config_folder") {
    open_folder_of(dirs::config_file_path(), "config");
  } else if (id == "notify_toggle") {
    // One lock spans the read, the write and the change, so the setting cannot flip in between.
    // The datastore comes first: if notifications are on and writing false fails, the state in
    // memory stays on, in step with what is stored.
    std::lock_guard lk(running->manager->mu);
    const bool wanted = !running->manager->state.notify_enabled;
    if (write_notify_setting(running->datastore, wanted)) manager::toggle_notify(running->manager->state, wanted);
    else log::error(kLog, "Notify toggle aborted: datastore write failed; state unchanged");
  } else if (id == "autostart") {
    autostart::on_tray_click(*autostart::facility(), [](const std::string& title, const std::string& text) {
      message_dialog(DialogKind::Error, title, text);
    });
  } else {
    // Module ids have no prefix in this mode, so an id that matched none of the fixed ones is
    // passed on whole as the module's name.
    manager::on_module_click(running->manager, running->datastore, id);
  }
}

// The server ended (a termination request shut it down, or it failed): the exit sequence,
// then the end of the main loop with the outcome's code.
void watch_server() {
  using Kind = server::endpoints::ServeOutcome::Kind;
  const server::endpoints::ServeOutcome outcome = running->task->join();
  // Another path is already ending the program, so this outcome is not reported and its code is
  // not used.
  if (running->leaving) return;
  int code = 0;
  switch (outcome.kind) {
    case Kind::Finished: log::info(kLog, "Server shut down, exiting"); break;
    case Kind::ServerError:
      log::error(kLog, "Server exited with error: {}", outcome.message);
      code = 1;
      break;
    case Kind::TaskFailed:
      log::error(kLog, "cpp-httplib task panicked: {}", outcome.message);
      code = 1;
      break;
  }
  // `leaving` may have been set since the check above; exit_sequence settles who goes on.
  if (exit_sequence()) exit_app(code);
}

void spawn_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
}

std::optional<uint16_t> start_server(const CliArgs& cli, const UserConfig& config) {
  if (user_config_malformed())
    message_dialog(DialogKind::Error, "Error", "Malformed config file. Using default config.");
  auto launch = prepare_server_launch(config, cli);
  if (!launch) {
    if (launch.error().stop) stop(launch.error().text);
    log::error(kLog, "{}", launch.error().text);
    // The dialog's answer ends the main loop with status 1. The caller gets no port and must not
    // go on to start_manager, as `running` is still null.
    message_dialog(DialogKind::Error, "Error", launch.error().text, {}, [](bool) { exit_app(1); });
    return std::nullopt;
  }
  // The datastore is copied here, and the port below, before launch->state and launch->config are
  // moved into build_server.
  running = new Running{launch->state->datastore, nullptr, std::nullopt, {}, {}, nullptr, launch->dashboard_url};
  set_supporter(read_supporter_setting(running->datastore));
  const uint16_t port = launch->config.port;
  log::info(kLog, "Starting hl-desk on port {}", port);

  auto server = server::endpoints::build_server(std::move(launch->state), std::move(launch->config));
  if (!server) stop(server.error().message);
  running->task.emplace(server::endpoints::ServerTask::spawn(std::move(*server)));
  launch->during_start.reset();
  return port;
}

void start_manager(uint16_t port) {
  // Set before the watcher starts, because exit_sequence on that thread locks the manager's mutex.
  running->manager = manager::start(port, read_notify_setting(running->datastore));
  try {
    running->server_watch = std::thread(watch_server);
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
}

void show_window_tray(TrayShell& shell, const CliArgs& cli, const UserConfig& config,
                      std::function<void(const std::string&)> on_click) {
  const std::string tray_id = cli.profile == models::kDefaultProfile ? "hl-desk" : fmt::format("hl-desk-{}", cli.profile);
  running->tray = std::make_shared<Tray>(tray_id, profile_suffix("Hourloom", cli.profile), std::move(on_click));
  using K = manager::MenuEntry::Kind;
  // A short menu without modules, to have something to click until set_tray_menu replaces it.
  manager::BuiltMenu first = running->tray->set_menu({
      {K::Item, "open", "Open Dashboard", false, {}},
      {K::StartAtLogin, "autostart", "Start at login",
       autostart::menu_checked(*autostart::facility(), config.autostart.enabled), {}},
      {K::Item, "quit", "Quit Hourloom", false, {}},
  });
  autostart::store_item(first.autostart_item);
  shell.set_tray(running->tray);
  set_tray_id(tray_id);
}

int end_window_mode() {
  const int code = exit_code();
  if (running && running->task) {
    // Set before the shutdown, so that the watcher sees a planned end and does not start the exit
    // sequence.
    running->leaving = true;
    running->task->shutdown();
    if (running->server_watch.joinable()) running->server_watch.join();
  }
  return code;
}

}  // namespace hl::desk::shell
