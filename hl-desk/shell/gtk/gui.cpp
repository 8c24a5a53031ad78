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
#include "second_start.h"
#include "update_shell.h"
#include "window_mode.h"
#include "shell_internal.h"
#include "windows.h"

namespace hl::desk::shell {

namespace fs = std::filesystem;

namespace {

// Takes window mode from the claim of the single instance to the exit status. run_gui opens the
// display and calls setup_app, which starts the server first, because the main window, the
// commands and the module manager all need its port. After that the main loop drives everything:
// tray clicks, second starts and termination signals arrive as callbacks, while slow work runs on
// threads of its own. A termination signal asks the server to stop, or quits the loop when there
// is none.
constexpr std::string_view kLog = "hl_desk_lib";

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
  // A missing window is passed over here, while show_main treats it as a failure. Queued calls can
  // come after the window has gone.
  if (!has_window(std::string(commands::kMainWindow))) return;
  if (auto r = show_window(std::string(commands::kMainWindow)); !r) stop(fmt::format("{}: {}", failure, r.error()));
}

void open_external_url(const std::string& url) {
  log::info(kLog, "Opening external URL in browser: {}", url);
  // The address comes from the page, so it is checked before the system's opener, which would
  // start whatever handler is registered for its scheme.
  if (!commands::external_url_allowed(url)) {
    log::warn(kLog, "Refused to open {}: only http, https, mailto and tel addresses are opened", url);
    return;
  }
  if (auto r = open_uri(url); !r) log::warn(kLog, "Failed to open URL in browser: {}", r.error());
}

// The update shell and the autostart facility are looked up at each call and used without a null
// check, so both must be in place by then; setup_app sets the facility before it installs this
// object.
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

// Both alert calls queue their work for the main thread, so they can be made from any thread.
class GuiShell final : public TrayShell {
 public:
  void open_module_alert(const std::string& name, const std::string& message, manager::AlertLevel level) override {
    module_alert_open(name, message, level);
  }
  void update_module_alert(const std::string& name, const std::string& message, manager::AlertLevel level) override {
    module_alert_update(name, message, level);
  }
};

void show_main() {
  const std::string main(commands::kMainWindow);
  if (!has_window(main)) stop("Main window not found");
  if (auto r = show_window(main); !r) stop("Failed to show window");
  if (auto r = focus_window(main); !r) stop("Failed to focus window");
}

// ---- Second start ----

gboolean on_instance_call(gint fd, GIOCondition, gpointer) {
  // This runs on the main loop, where windows stand still during the wait, hence the short limit
  // of one second.
  if (auto call = platform::accept_instance_call(fd, std::chrono::seconds(1))) on_second_start(*call);
  return G_SOURCE_CONTINUE;
}

// ---- Setup ----

void setup_app() {
  const CliArgs& cli = cli_args();
  auto shell = std::make_shared<GuiShell>();
  // Registered before the manager starts, though its tray is added only by show_window_tray
  // further down.
  manager::set_desktop_shell(shell);
  set_app_handle(std::make_shared<AppHandle>());
  const UserConfig& config = user_config();

  std::vector<std::string> args;
  // The login entry has to start the same profile again: "work" gives "--profile work", and the
  // default profile gives no arguments.
  if (cli.profile != models::kDefaultProfile) args = {"--profile", cli.profile};
  auto folder = autostart::XdgAutostart::default_folder();
  const auto own = platform::own_executable();
  // When the program's own path is unknown, the entry falls back to the bare name "hl-desk", while
  // sync_on_startup still gets the empty value and can tell the difference.
  const std::optional<fs::path> exe = own ? std::optional<fs::path>(*own) : std::nullopt;
  autostart::set_facility(std::make_shared<autostart::XdgAutostart>(
      folder ? *folder : fs::path(".config/autostart"), autostart::entry_name(),
      exe ? *exe : fs::path("hl-desk"), args));
  autostart::sync_on_startup(*autostart::facility(), config.autostart.enabled, first_run(), exe);

  const std::optional<uint16_t> started = start_server(cli, config);
  // The failure has its own error dialog, whose close ends the program. Returning lets run_gui
  // enter the main loop, which that dialog needs.
  if (!started) return;
  const uint16_t port = *started;

  update_shell()->set_restart(restart_program);
  set_command_bodies(std::make_shared<Bodies>(), port);
  WindowOptions main;
  main.label = std::string(commands::kMainWindow);
  main.title = profile_suffix("hl-desk", cli.profile);
  // `running` is set by start_server, so it can be used only after that has succeeded.
  main.url = running->dashboard_url;
  main.init_script = link_script(port);
  main.zoom_shortcuts = true;
  if (auto r = create_window(main); !r) stop(fmt::format("Failed to create main window: {}", r.error()));
  // Needs the web view that create_window has just made.
  attach_downloads(main.label);

  start_manager(port);
  show_window_tray(*shell, cli, config, [](const std::string& id) { on_tray_event(id, show_main); });

  // With no notification-area host there is no tray icon to open it from: shown all the same.
  const bool host = tray_host_present();
  if (!host) log::info(kLog, "No notification-area host on the session bus: showing the main window");
  // Autostart enabled and not minimized shows the window; enabled and minimized, or not enabled,
  // leaves it to the tray icon, provided a host is there to show one.
  if ((config.autostart.enabled && !config.autostart.minimized) || !host) show_main_or("Failed to show main window");

  // Showing a notification waits for the session bus, so it is kept off the main thread; the
  // window is then shown through on_main, since GTK belongs to that thread.
  if (first_run())
    spawn_thread([] {
      if (auto r = notify("Hl-Desk", "Welcome to Hl-Desk! Click on the tray icon to launch the dashboard"); !r)
        log::warn(kLog, "Failed to show first run notification: {}", r.error());
      on_main([] { show_main_or("Failed to show main window"); });
    });
  spawn_thread([name = lock_file_name()] {
    watch_runtime_dir(name, [] {
      const std::string main(commands::kMainWindow);
      if (!has_window(main)) return;
      // Failures are only logged here: a change in the runtime folder is no reason to end a
      // running program.
      if (auto r = show_window(main); !r) log::warn(kLog, "Failed to show main window: {}", r.error());
      else if (auto f = focus_window(main); !f) log::warn(kLog, "Failed to show main window: {}", f.error());
    });
  });

  // Comes after set_restart, so an update found at once can already restart the program.
  start_update_check(update_shell());
}

gboolean on_termination(gpointer data) {
  const char* name = static_cast<const char*>(data);
  log::info(kLog, "Received {}, shutting down the server", name);
  // This only asks the server to stop; the thread that watches it runs the exit sequence once it
  // has ended. With no server there is nothing to wait for, and the loop quits with status 0.
  if (running && running->task) running->task->shutdown();
  else exit_app(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_gui() {
  if (!display_named()) return no_display();
  // The second start hands over before it opens the display: the window must come at once.
  const InstanceClaim claim = claim_or_hand_over();
  // A value means that this process is done, so it leaves before GTK is touched.
  if (claim.exit_code) return *claim.exit_code;

  if (!gtk_init_check(nullptr, nullptr)) return no_display();
  // Must come before setup_app, whose dialogs and queued work compare against the recorded thread.
  init_main_thread();
  // Every window without an icon of its own shows the program's.
  GdkPixbuf* icon = icon_pixbuf();
  gtk_window_set_default_icon(icon);
  // GTK keeps its own reference to the default icon, so this one is given back.
  g_object_unref(icon);
  // Calls are answered only once the main loop runs, so a second start during the setup waits and
  // then finds the window made.
  g_unix_fd_add(claim.listener, G_IO_IN, on_instance_call, nullptr);
  // Both schemes are registered before any window can load a page from them.
  set_scheme_handler(std::string(commands::kModuleAlertScheme), module_alert_page);
  set_scheme_handler(std::string(commands::kUpdateScheme), update_page);
  // Until the server runs, the start takes the termination requests itself (the program's own
  // handler and watcher, see prepare_server_launch); the main loop takes them from then on.
  setup_app();
  g_unix_signal_add(SIGTERM, on_termination, const_cast<char*>("SIGTERM"));
  g_unix_signal_add(SIGINT, on_termination, const_cast<char*>("SIGINT"));
  g_unix_signal_add(SIGHUP, on_termination, const_cast<char*>("SIGHUP"));
  // Unblocked after the sources are attached, so a signal that was pending goes to on_termination
  // and does not kill the process.
  unblock_termination_signals();
  gtk_main();
  // The loop has ended, so the server can be stopped and its watch joined without blocking any
  // window.
  return end_window_mode();
}

}  // namespace hl::desk::shell

// The module's entry (shell_module.h).
extern "C" int hl_desk_shell_run(int argc, char** argv) {
  hl::desk::shell::set_invocation(argc, argv);
  return hl::desk::shell::run_gui();
}
// A C symbol carries no types, so a changed signature would still link; this makes it a compile
// error.
static_assert(std::is_same_v<decltype(&hl_desk_shell_run), hl::desk::ShellEntry>);
