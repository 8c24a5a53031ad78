// Tray-only mode: the server, the module manager and a tray icon, with no web view; the same
// in every shell (shell_common.h). Events of the manager, the server watch and the menu reach
// the main loop through on_main.
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "hl/desk/config_edit.h"
#include "hl/desk/dirs.h"
#include "hl/desk/launch.h"
#include "hl/desk/cli_args.h"
#include "hl/desk/database_shutdown.h"
#include "hl/desk/process_values.h"
#include "hl/desk/profile.h"
#include "hl/desk/stop.h"
#include "hl/desk/manager.h"
#include "app.h"
#include "hl/desk/shell_module.h"
#include "modes.h"
#include "hl/models/log.h"
#include "hl/models/product.h"
#include "hl/models/text.h"
#include "hl/platform/system.h"
#include "shell_common.h"

namespace hl::desk::shell {

namespace fs = std::filesystem;

namespace {

// Runs the server, the module manager and a tray icon in one process, around a main loop. run_mini
// creates the shared Mini, starts the server and the manager, and builds the tray at the loop's
// first wake-up. Two helper threads, one waiting for the server to end and one reading the
// manager's channel, hand their results over through on_main, so the snapshot and menu fields need
// no lock; the manager's state has its own mutex. `leaving` keeps the shutdown steps from running
// twice.
constexpr std::string_view kLog = "hl_desk_lib::mini";
constexpr std::string_view kSupportUrl = "https://hourloom.org/support";
// Keeps module ids apart from the fixed ones: a module named "quit" gets the id "module:quit" and
// cannot end the program.
constexpr std::string_view kModulePrefix = "module:";

// MiniState, owned by the main loop.
struct Mini {
  std::optional<datastore::Datastore> datastore;
  std::string dashboard_url;
  std::shared_ptr<Tray> tray;
  // Replaced as a whole by each ModulesChanged message, not edited in place. The menu functions
  // dereference it, so run_mini fills it before the loop starts.
  std::shared_ptr<const manager::RunStateSnapshot> snapshot;
  manager::ManagerStatePtr manager;
  std::optional<server::endpoints::ServerTask> task;
  std::map<std::string, std::shared_ptr<manager::CheckItem>> module_items;
  // The modules that had a check item when the menu was last built, in snapshot order;
  // refresh_menu compares against it.
  std::vector<std::string> check_item_names;
  bool leaving = false;
};
// Null until run_mini has a prepared launch, and not deleted afterwards, so callbacks still queued
// can use it.
Mini* mini = nullptr;

// Goes over the snapshot twice, so modules that have reported come first as check items and
// unreported ones follow as plain items. With a running, b unreported and c reported but not
// running, the submenu reads a (checked), c (unchecked), b.
std::vector<manager::MenuEntry> mini_menu(const manager::RunStateSnapshot& snapshot) {
  using K = manager::MenuEntry::Kind;
  const manager::MenuEntry separator{K::Separator, "", "", false, {}};
  manager::MenuEntry modules{K::Submenu, "modules", "Modules", false, {}};
  for (const auto& [name, state] : snapshot)
    if (state != manager::RunState::Unreported)
      modules.items.push_back({K::Check, std::string(kModulePrefix) + name, name, state == manager::RunState::Running, {}});
  for (const auto& [name, state] : snapshot)
    if (state == manager::RunState::Unreported)
      modules.items.push_back({K::Item, std::string(kModulePrefix) + name, name, false, {}});
  std::vector<manager::MenuEntry> menu{
      {K::Item, "open", "Open Dashboard", false, {}},
      separator,
      std::move(modules),
      separator,
      {K::Item, "config_folder", "Open config folder", false, {}},
      {K::Item, "log_folder", "Open log folder", false, {}},
      separator,
  };
  if (!supporter()) menu.push_back({K::Item, "support", "Support Hourloom", false, {}});
  menu.push_back({K::Item, "quit", "Quit Hourloom", false, {}});
  return menu;
}

std::vector<std::string> known_names(const manager::RunStateSnapshot& snapshot) {
  std::vector<std::string> names;
  for (const auto& [name, state] : snapshot)
    if (state != manager::RunState::Unreported) names.push_back(name);
  return names;
}

void show_notification(const std::string& title, const std::string& body) {
  if (auto r = notify(title, body); !r) log::warn(kLog, "Failed to show notification: {}", r.error());
}

void build_menu() {
  manager::BuiltMenu built = mini->tray->set_menu(mini_menu(*mini->snapshot));
  // The old items belong to the menu just replaced; a leftover one would take marks that no longer
  // show.
  mini->module_items.clear();
  // Keyed by the bare name ("module:foo" becomes "foo"), because refresh_menu looks items up by
  // the snapshot's names.
  for (auto& [id, item] : built.module_items) mini->module_items[id.substr(kModulePrefix.size())] = item;
  mini->check_item_names = known_names(*mini->snapshot);
}

// Rebuilds the menu when the set of reported modules changed, since a plain item has no mark to
// set. If b goes from unreported to running, the names go from [a] to [a, b] and the menu is made
// anew; if only a stops, the names match and just its mark is cleared.
void refresh_menu() {
  if (known_names(*mini->snapshot) != mini->check_item_names) {
    build_menu();
    return;
  }
  for (const auto& [name, state] : *mini->snapshot) {
    if (state == manager::RunState::Unreported) continue;
    if (auto it = mini->module_items.find(name); it != mini->module_items.end())
      (void)it->second->set_checked(state == manager::RunState::Running);
  }
}

void open_path_of(const hl::Startup<fs::path>& path) {
  if (!path) return;
  const fs::path folder = path->has_parent_path() ? path->parent_path() : *path;
  if (auto r = open_folder(folder.string()); !r) log::warn(kLog, "Failed to open path {}: {}", folder.string(), r.error());
}

// Needs mini->manager to be set. The manager's lock covers only the stopping of the modules and is
// released before the datastore is closed.
void stop_everything() {
  {
    std::lock_guard lk(mini->manager->mu);
    manager::stop_all(mini->manager->state);
  }
  shutdown_database(*mini->datastore);
}

void end_loop(int code) {
  if (mini->leaving) return;
  mini->leaving = true;
  stop_everything();
  exit_app(code);
}

void on_menu(const std::string& id) {
  if (mini->leaving) return;
  if (id == "open") {
    if (auto r = open_uri(mini->dashboard_url); !r) log::warn(kLog, "Failed to open dashboard: {}", r.error());
  } else if (id == "quit") {
    end_loop(0);
  } else if (id == "support") {
    if (auto r = open_uri(std::string(kSupportUrl)); !r)
      log::warn(kLog, "Failed to open {}: {}", kSupportUrl, r.error());
  } else if (id == "log_folder") {
    open_path_of(dirs::desk_log_file_path());
  } else if (id == "config_folder") {
    open_path_of(dirs::config_file_path());
  } else if (id.size() > kModulePrefix.size() && id.starts_with(kModulePrefix)) {
    // "module:foo" reaches the manager as "foo"; a bare "module:" matches no branch and is
    // ignored.
    manager::on_module_click(mini->manager, *mini->datastore, id.substr(kModulePrefix.size()));
  }
}

void on_manager_message(manager::MiniMessage message) {
  if (auto* changed = std::get_if<manager::mini::ModulesChanged>(&message)) {
    // Stored even while there is no tray yet; the first build_menu then uses the newest states.
    mini->snapshot = changed->states;
    if (mini->tray) refresh_menu();
  } else if (auto* n = std::get_if<manager::mini::Notify>(&message)) {
    show_notification(n->title, n->body);
  }
}

// Blocks on its own thread until the server ends, then leaves the shutdown to the main loop, where
// `leaving` can be read without a lock.
void watch_server() {
  using Kind = server::endpoints::ServeOutcome::Kind;
  const server::endpoints::ServeOutcome outcome = mini->task->join();
  switch (outcome.kind) {
    case Kind::Finished:
      on_main([] {
        if (mini->leaving) return;
        log::info(kLog, "Server shut down, exiting");
        end_loop(0);
      });
      return;
    case Kind::ServerError: log::error(kLog, "Server exited with error: {}", outcome.message); break;
    case Kind::TaskFailed: log::error(kLog, "cpp-httplib task panicked: {}", outcome.message); break;
  }
  on_main([text = outcome.message] {
    if (mini->leaving) return;
    mini->leaving = true;
    show_notification("Hourloom Error", "Server failed: " + text);
    stop_everything();
    // Ends the process at once, without returning to run_mini or running static destructors, so
    // the modules and the datastore must be dealt with before this line.
    std::_Exit(1);
  });
}

// Only asks the server to stop. The rest follows from its end: watch_server gets the outcome and a
// Finished one leads to end_loop(0).
void on_termination(const char* name) {
  log::info(kLog, "Received {}, shutting down the server", name);
  mini->task->shutdown();
}

}  // namespace

int run_mini() {
  set_mini_mode();
  const CliArgs& cli = cli_args();
  const UserConfig& config = user_config();
  if (!open_tray_display()) return no_display();

  auto launch = prepare_server_launch(config, cli);
  if (!launch) {
    if (launch.error().stop) stop(launch.error().text);
    log::error(kLog, "{}", launch.error().text);
    std::fprintf(stderr, "%s\n", launch.error().text.c_str());
    return 1;
  }
  mini = new Mini();
  // Taken here because launch->state is moved into build_server below; the port is copied out of
  // launch->config for the same reason.
  mini->datastore.emplace(launch->state->datastore);
  mini->dashboard_url = launch->dashboard_url;
  const bool notify_enabled = read_notify_setting(*mini->datastore);
  // Must come before the first build_menu, since mini_menu leaves out the support entry for a
  // supporter.
  set_supporter(read_supporter_setting(*mini->datastore));
  const uint16_t port = launch->config.port;
  auto server = server::endpoints::build_server(std::move(launch->state), std::move(launch->config));
  if (!server) stop(server.error().message);
  mini->task.emplace(server::endpoints::ServerTask::spawn(std::move(*server)));
  launch->during_start.reset();
  log::info(kLog, "Running hl-desk mini mode at {}", dashboard_url(port, std::nullopt));

  std::thread watcher;
  try {
    watcher = std::thread(watch_server);
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
  auto [tx, rx] = make_channel<manager::MiniMessage>();
  try {
    std::thread([rx = std::move(rx)]() mutable {
      while (auto m = rx.recv()) on_main([m = std::move(*m)]() mutable { on_manager_message(std::move(m)); });
    }).detach();
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
  mini->manager = manager::start(port, notify_enabled, std::move(tx));
  {
    std::lock_guard lk(mini->manager->mu);
    // The first snapshot is read under the manager's lock; later ones arrive as messages.
    mini->snapshot = std::make_shared<const manager::RunStateSnapshot>(manager::module_states(mini->manager->state));
  }
  on_termination_requests(on_termination);

  // The loop's first wake-up: the tray, then the welcome of a first start.
  run_main_loop([] {
    // A profile "dev" gives the icon id "hl-desk-dev" and the tooltip "Hourloom (dev)"; the
    // default profile adds nothing.
    const std::string profile = current_profile();
    const std::string tooltip = profile == models::kDefaultProfile ? "Hourloom" : fmt::format("Hourloom ({})", profile);
    mini->tray =
        std::make_shared<Tray>(profile == models::kDefaultProfile ? "hl-desk" : "hl-desk-" + profile, tooltip, on_menu);
    build_menu();
    if (first_run()) show_notification("Hl-Desk", "Welcome to Hl-Desk! Use the tray icon to open the dashboard.");
  });
  // Set before the shutdown, so that a callback the watcher still posts does nothing. The shutdown
  // lets the watcher's wait end, and the join must come before the return, because destroying a
  // joinable std::thread terminates the process.
  mini->leaving = true;
  mini->task->shutdown();
  watcher.join();
  return exit_code();
}

}  // namespace hl::desk::shell

// The mode's entry (shell_module.h): the module's, or on Windows the program's own.
#ifdef _WIN32
int hl_desk_tray_shell_run(int argc, char** argv) {
  hl::desk::shell::set_invocation(argc, argv);
  return hl::desk::shell::run_mini();
}
#else
extern "C" int hl_desk_shell_run(int argc, char** argv) {
  hl::desk::shell::set_invocation(argc, argv);
  return hl::desk::shell::run_mini();
}
// Breaks the build if the entry's signature drifts from ShellEntry.
static_assert(std::is_same_v<decltype(&hl_desk_shell_run), hl::desk::ShellEntry>);
#endif
