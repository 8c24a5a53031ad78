// Window mode: one instance per user, the setup of the server, the main window on its
// dashboard, the module manager and the tray; the tray's events, the second start, the
// lock-file watcher and the exit paths.
#include <glib-unix.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "hl/desk/autostart.h"
#include "hl/desk/commands.h"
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
#include "hl/platform/folder_watch.h"
#include "hl/platform/install.h"
#include "hl/platform/instance_socket.h"
#include "hl/server/version.h"
#include "hl/desk/updater_ui.h"
#include "shell_internal.h"
#include "windows.h"

namespace hl::desk {

// The application handle of window mode: the shell's functions are process-wide, so the
// handle only marks that the shell is up.
struct AppHandle {};

}  // namespace hl::desk

namespace hl::desk::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "hl_desk_lib";
constexpr std::string_view kSupportUrl = "https://hourloom.org/support";

std::string profile_suffix(const std::string& base, const std::string& profile) {
  return profile == models::kDefaultProfile ? base : fmt::format("{} ({})", base, profile);
}

std::string lock_file_name() {
  const std::string profile = current_profile();
  return profile == models::kDefaultProfile ? "single_instance.lock" : fmt::format("single_instance-{}.lock", profile);
}

// The link hook of the main window: a click on a link outside the in-process server and the
// program's own pages goes to the system browser instead of navigating the window.
std::string link_script(uint16_t port) {
  return fmt::format(R"JS((function () {{
  const inside = /^(http:\/\/(localhost|127\.0\.0\.1):{}(\/|\?|#|$)|hl-module-alert:|hl-update:|about:)/;
  document.addEventListener("click", function (event) {{
    let el = event.target;
    while (el && el.tagName !== "A") el = el.parentElement;
    if (!el) return;
    const href = el.href;
    if (typeof href === "string" && href.startsWith("blob:") && el.hasAttribute("download")) return;
    if (el.protocol === "javascript:") return;
    if (href && !inside.test(href)) {{
      event.preventDefault();
      event.stopPropagation();
      if (window.__HL__) window.__HL__.invoke("open_external", {{ url: el.href }});
    }}
  }}, true);
}})();)JS",
                     port);
}

void show_main_or(std::string_view failure) {
  if (!has_window(std::string(commands::kMainWindow))) return;
  if (auto r = show_window(std::string(commands::kMainWindow)); !r) stop(fmt::format("{}: {}", failure, r.error()));
}

void open_external_url(const std::string& url) {
  log::info(kLog, "Opening external URL in browser: {}", url);
  if (!commands::external_url_allowed(url)) {
    log::warn(kLog, "Refused to open {}: only http, https, mailto and tel addresses are opened", url);
    return;
  }
  if (auto r = open_uri(url); !r) log::warn(kLog, "Failed to open URL in browser: {}", r.error());
}

class Bodies final : public commands::CommandBodies {
 public:
  void restart_app() override { request_restart(*update_shell()); }
  void close_update_progress() override {
    log::info(kLog, "Closing update progress dialog without restarting.");
    updater_ui::close_window(*update_shell());
  }
  void open_external(const std::string& url) override { open_external_url(url); }
  hl::Result<bool, std::string> get_autostart_enabled() override {
    return autostart::read_state(*autostart::facility());
  }
  hl::Result<bool, std::string> set_autostart_enabled(bool enabled) override {
    return autostart::set_autostart_enabled_cmd(*autostart::facility(), enabled);
  }
};

class GuiShell final : public manager::DesktopShell {
 public:
  // Before set_tray_id: the manager's menus wait for that.
  void set_tray(std::shared_ptr<Tray> tray) {
    std::lock_guard lk(mu_);
    tray_ = std::move(tray);
  }

  manager::BuiltMenu set_tray_menu(const std::vector<manager::MenuEntry>& menu) override {
    wait_for_tray_id();
    std::shared_ptr<Tray> tray;
    {
      std::lock_guard lk(mu_);
      tray = tray_;
    }
    std::vector<manager::MenuEntry> entries = menu;
    for (auto& e : entries)
      if (e.kind == manager::MenuEntry::Kind::StartAtLogin)
        e.checked = autostart::menu_checked(*autostart::facility(), user_config().autostart.enabled);
    manager::BuiltMenu built = tray->set_menu(entries);
    if (built.autostart_item) autostart::store_item(built.autostart_item);
    return built;
  }
  hl::Result<void, std::string> show_notification(const std::string& title, const std::string& body) override {
    return notify(title, body);
  }
  void open_module_alert(const std::string& name, const std::string& message, manager::AlertLevel level) override {
    module_alert_open(name, message, level);
  }
  void update_module_alert(const std::string& name, const std::string& message, manager::AlertLevel level) override {
    module_alert_update(name, message, level);
  }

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
};

Running* running = nullptr;  // set by setup, main thread; never freed

// Stops the modules and closes the datastore; false when another exit path was first.
bool exit_sequence() {
  if (running->leaving.exchange(true)) return false;
  {
    std::lock_guard lk(running->manager->mu);
    manager::stop_all(running->manager->state);
  }
  shutdown_database(running->datastore);
  return true;
}

void quit_clicked() {
  log::trace(kLog, "quit clicked!");
  if (exit_sequence()) exit_app(0);
}

void open_folder_of(const hl::Startup<fs::path>& path, std::string_view what) {
  if (!path) {
    log::warn(kLog, "Failed to open {} folder: {}", what, path.error().message);
    return;
  }
  const fs::path folder = path->has_parent_path() ? path->parent_path() : *path;
  if (auto r = open_folder(folder.string()); !r) log::warn(kLog, "Failed to open {} folder: {}", what, r.error());
}

void on_tray_event(const std::string& id) {
  if (running && running->leaving) return;
  if (id == "open") {
    log::trace(kLog, "system tray received a open click");
    const std::string main(commands::kMainWindow);
    if (!has_window(main)) stop("Main window not found");
    if (auto r = show_window(main); !r) stop("Failed to show window");
    if (auto r = focus_window(main); !r) stop("Failed to focus window");
  } else if (id == "quit") {
    quit_clicked();
  } else if (id == "support") {
    if (auto r = open_uri(std::string(kSupportUrl)); !r) log::warn(kLog, "Failed to open support page: {}", r.error());
  } else if (id == "log_folder") {
    open_folder_of(dirs::desk_log_file_path(), "log");
  } else if (id == "config_folder") {
    open_folder_of(dirs::config_file_path(), "config");
  } else if (id == "notify_toggle") {
    std::lock_guard lk(running->manager->mu);
    const bool wanted = !running->manager->state.notify_enabled;
    if (write_notify_setting(running->datastore, wanted)) manager::toggle_notify(running->manager->state, wanted);
    else log::error(kLog, "Notify toggle aborted: datastore write failed; state unchanged");
  } else if (id == "autostart") {
    autostart::on_tray_click(*autostart::facility(), [](const std::string& title, const std::string& text) {
      message_dialog(DialogKind::Error, title, text);
    });
  } else {
    manager::on_module_click(running->manager, running->datastore, id);
  }
}

// The server ended (a termination request shut it down, or it failed): the exit sequence,
// then the end of the main loop with the outcome's code.
void watch_server() {
  using Kind = server::endpoints::ServeOutcome::Kind;
  const server::endpoints::ServeOutcome outcome = running->task->join();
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
  if (exit_sequence()) exit_app(code);
}

void restart_app() {
  if (!exit_sequence()) return;
  running->task->shutdown();
  if (running->server_watch.joinable()) running->server_watch.join();
  restart_process();
  exit_app(1);
}

// ---- Second start ----

void on_single_instance() {
  auto folder = dirs::runtime_dir();
  if (!folder) stop(folder.error().message);
  const fs::path lock = *folder / lock_file_name();
  std::error_code ec;
  if (lock.has_parent_path() && !fs::exists(lock.parent_path(), ec)) {
    fs::create_directories(lock.parent_path(), ec);
    if (ec) stop(fmt::format("Failed to create runtime dir: {}", ec.message()));
  }
  {
    std::ofstream file(lock, std::ios::binary | std::ios::trunc);
    if (!file) stop("Failed to open lock file");
  }
  log::info(kLog, "Another instance is running, quitting!");
  auto exe = platform::own_executable();
  const std::string body = fmt::format(
      "Hourloom {} is already running.\n\nRunning from: {}\n\nThe instance you just started was closed. Quit the "
      "running one first if you meant to start the new version.",
      server::get_version(), exe ? exe->string() : "(unknown path)");
  if (auto r = notify("Hourloom is already running", body); !r)
    log::warn(kLog, "Failed to show the already-running notification: {}", r.error());
}

gboolean on_instance_call(gint fd, GIOCondition, gpointer) {
  if (platform::accept_instance_call(fd, std::chrono::seconds(1))) on_single_instance();
  return G_SOURCE_CONTINUE;
}

// Watches the runtime folder; the lock file appearing or being written shows the window.
void watch_runtime_dir(std::string name) {
  auto folder_or = dirs::runtime_dir();
  const fs::path folder = folder_or ? *folder_or : fs::path(".");
  const fs::path lock = folder / name;
  for (;;) {
    auto watch = platform::FolderWatch::open(folder);
    if (!watch) {
      log::warn(kLog, "Failed to create file watcher: {}. Retrying in 2s...", watch.error().message());
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }
    for (;;) {
      auto names = watch->next();
      if (!names) {
        log::warn(kLog, "File watcher exited: Watcher channel closed. Relaunching in 1s...");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        break;
      }
      if (std::find(names->begin(), names->end(), name) == names->end()) continue;
      std::error_code ec;
      if (!fs::remove(lock, ec)) {
        if (!ec) continue;  // gone already: an earlier event of the same start took it
        log::warn(kLog, "Failed to remove lock file: {}", ec.message());
      } else {
        log::info(kLog, "Lock file detected");
      }
      on_main([] {
        const std::string main(commands::kMainWindow);
        if (!has_window(main)) return;
        if (auto r = show_window(main); !r) log::warn(kLog, "Failed to show main window: {}", r.error());
        else if (auto f = focus_window(main); !f) log::warn(kLog, "Failed to show main window: {}", f.error());
      });
    }
  }
}

void spawn_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
}

// ---- Setup ----

void setup_app() {
  const CliArgs& cli = cli_args();
  auto shell = std::make_shared<GuiShell>();
  manager::set_desktop_shell(shell);
  set_app_handle(std::make_shared<AppHandle>());
  const UserConfig& config = user_config();
  if (user_config_malformed())
    message_dialog(DialogKind::Error, "Error", "Malformed config file. Using default config.");

  std::vector<std::string> args;
  if (cli.profile != models::kDefaultProfile) args = {"--profile", cli.profile};
  auto folder = autostart::XdgAutostart::default_folder();
  const auto own = platform::own_executable();
  const std::optional<fs::path> exe = own ? std::optional<fs::path>(*own) : std::nullopt;
  autostart::set_facility(std::make_shared<autostart::XdgAutostart>(
      folder ? *folder : fs::path(".config/autostart"), autostart::entry_name(),
      exe ? *exe : fs::path("hl-desk"), args));
  autostart::sync_on_startup(*autostart::facility(), config.autostart.enabled, first_run(), exe);

  auto launch = prepare_server_launch(config, cli);
  if (!launch) {
    if (launch.error().stop) stop(launch.error().text);
    log::error(kLog, "{}", launch.error().text);
    message_dialog(DialogKind::Error, "Error", launch.error().text, {}, [](bool) { exit_app(1); });
    return;
  }
  running = new Running{launch->state->datastore, nullptr, std::nullopt, {}, {}, nullptr};
  const bool notify_enabled = read_notify_setting(running->datastore);
  set_supporter(read_supporter_setting(running->datastore));
  const uint16_t port = launch->config.port;
  log::info(kLog, "Starting hl-desk on port {}", port);

  auto server = server::endpoints::build_server(std::move(launch->state), std::move(launch->config));
  if (!server) stop(server.error().message);
  running->task.emplace(server::endpoints::ServerTask::spawn(std::move(*server)));

  set_update_restart(restart_app);
  set_command_bodies(std::make_shared<Bodies>(), port);
  WindowOptions main;
  main.label = std::string(commands::kMainWindow);
  main.title = profile_suffix("hl-desk", cli.profile);
  main.url = launch->dashboard_url;
  main.init_script = link_script(port);
  main.zoom_shortcuts = true;
  if (auto r = create_window(main); !r) stop(fmt::format("Failed to create main window: {}", r.error()));
  attach_downloads(main.label);

  running->manager = manager::start(port, notify_enabled);
  try {
    running->server_watch = std::thread(watch_server);
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }

  const std::string tray_id = cli.profile == models::kDefaultProfile ? "hl-desk" : fmt::format("hl-desk-{}", cli.profile);
  running->tray = std::make_shared<Tray>(tray_id, profile_suffix("Hourloom", cli.profile), on_tray_event);
  using K = manager::MenuEntry::Kind;
  manager::BuiltMenu first = running->tray->set_menu({
      {K::Item, "open", "Open Dashboard", false, {}},
      {K::StartAtLogin, "autostart", "Start at login",
       autostart::menu_checked(*autostart::facility(), config.autostart.enabled), {}},
      {K::Item, "quit", "Quit Hourloom", false, {}},
  });
  autostart::store_item(first.autostart_item);
  shell->set_tray(running->tray);
  set_tray_id(tray_id);

  // With no notification-area host there is no tray icon to open it from: shown all the same.
  const bool host = tray_host_present();
  if (!host) log::info(kLog, "No notification-area host on the session bus: showing the main window");
  if ((config.autostart.enabled && !config.autostart.minimized) || !host) show_main_or("Failed to show main window");

  if (first_run())
    spawn_thread([] {
      if (auto r = notify("Hl-Desk", "Welcome to Hl-Desk! Click on the tray icon to launch the dashboard"); !r)
        log::warn(kLog, "Failed to show first run notification: {}", r.error());
      on_main([] { show_main_or("Failed to show main window"); });
    });
  spawn_thread([name = lock_file_name()] { watch_runtime_dir(name); });

  start_update_check();
}

gboolean on_termination(gpointer data) {
  const char* name = static_cast<const char*>(data);
  log::info(kLog, "Received {}, shutting down the server", name);
  if (running && running->task) running->task->shutdown();
  else exit_app(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_gui() {
  if (!display_named()) return no_display();
  // The second start hands over before it opens the display: the window must come at once.
  std::error_code no_cwd;
  const std::filesystem::path cwd = std::filesystem::current_path(no_cwd);
  platform::InstanceCall call{no_cwd ? std::string() : cwd.string(), invocation_args()};
  auto claim = platform::claim_instance(std::string(commands::kAppId), call, std::chrono::seconds(5));
  if (!claim) {
    std::fprintf(stderr, "hl-desk: another instance is running but did not answer: %s\n",
                 claim.error().message().c_str());
    return 1;
  }
  if (claim->handed_over) return 0;

  if (!gtk_init_check(nullptr, nullptr)) return no_display();
  init_main_thread();
  // Every window without an icon of its own shows the program's.
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  g_unix_fd_add(claim->listener, G_IO_IN, on_instance_call, nullptr);
  unblock_termination_signals();
  g_unix_signal_add(SIGTERM, on_termination, const_cast<char*>("SIGTERM"));
  g_unix_signal_add(SIGINT, on_termination, const_cast<char*>("SIGINT"));
  g_unix_signal_add(SIGHUP, on_termination, const_cast<char*>("SIGHUP"));
  set_scheme_handler(std::string(commands::kModuleAlertScheme), module_alert_page);
  set_scheme_handler(std::string(commands::kUpdateScheme), update_page);
  setup_app();
  gtk_main();

  const int code = exit_code();
  if (running && running->task) {
    running->leaving = true;
    running->task->shutdown();
    if (running->server_watch.joinable()) running->server_watch.join();
  }
  return code;
}

}  // namespace hl::desk::shell

// The module's entry (shell_module.h).
extern "C" int hl_desk_shell_run(int argc, char** argv) {
  hl::desk::shell::set_invocation(argc, argv);
  return hl::desk::shell::run_gui();
}
static_assert(std::is_same_v<decltype(&hl_desk_shell_run), hl::desk::ShellEntry>);
