// Window mode on Windows, without a web view: the server, the module manager and the tray;
// "Open Dashboard", the first start and the lock file of a second start open the dashboard in
// the default browser. Start at login is the current user's Run value.
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "hl/desk/autostart.h"
#include "hl/desk/profile.h"
#include "hl/desk/shell_module.h"
#include "hl/models/log.h"
#include "hl/models/product.h"
#include "hl/platform/install.h"
#include "modes.h"
#include "second_start.h"
#include "update_shell.h"
#include "window_mode.h"

namespace hl::desk::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "hl_desk_lib";

// No module-alert window: an alert is a balloon of the tray icon.
class WinShell final : public TrayShell {
 public:
  void open_module_alert(const std::string& name, const std::string& message, manager::AlertLevel level) override {
    const std::string title = level == manager::AlertLevel::Ok ? name : fmt::format("{}: attention", name);
    if (auto r = notify(title, message); !r) log::warn(kLog, "Failed to show the module alert: {}", r.error());
  }
  void update_module_alert(const std::string&, const std::string&, manager::AlertLevel) override {}
};

void open_dashboard() {
  if (!running || running->leaving) return;
  if (auto r = open_uri(running->dashboard_url); !r) log::warn(kLog, "Failed to open the dashboard: {}", r.error());
}

void on_termination(const char* name) {
  log::info(kLog, "Received {}, shutting down the server", name);
  if (running && running->task) running->task->shutdown();
  else exit_app(0);
}

void setup_app() {
  const CliArgs& cli = cli_args();
  auto shell = std::make_shared<WinShell>();
  manager::set_desktop_shell(shell);
  set_app_handle(std::make_shared<AppHandle>());
  const UserConfig& config = user_config();

  std::vector<std::string> args;
  if (cli.profile != models::kDefaultProfile) args = {"--profile", cli.profile};
  const auto own = platform::own_executable();
  const std::optional<fs::path> exe = own ? std::optional<fs::path>(*own) : std::nullopt;
  autostart::set_facility(
      std::make_shared<autostart::RunKeyAutostart>(autostart::entry_name(), exe ? *exe : fs::path("hl-desk.exe"), args));
  autostart::sync_on_startup(*autostart::facility(), config.autostart.enabled, first_run(), exe);

  const std::optional<uint16_t> port = start_server(cli, config);
  if (!port) return;
  update_shell()->set_restart(restart_program);
  start_manager(*port);
  show_window_tray(*shell, cli, config, [](const std::string& id) { on_tray_event(id, open_dashboard); });

  // Where the main window would show, the dashboard opens in the browser.
  if (config.autostart.enabled && !config.autostart.minimized) open_dashboard();
  if (first_run()) {
    if (auto r = notify("Hl-Desk", "Welcome to Hl-Desk! Click on the tray icon to launch the dashboard"); !r)
      log::warn(kLog, "Failed to show first run notification: {}", r.error());
    open_dashboard();
  }
  spawn_thread([name = lock_file_name()] { watch_runtime_dir(name, open_dashboard); });
  start_update_check(update_shell());
}

}  // namespace

int run_gui() {
  const InstanceClaim claim = claim_or_hand_over();
  if (claim.exit_code) return *claim.exit_code;
  if (!open_tray_display()) return no_display();
  // Each call waits for the next start; the pipe takes one at a time.
  spawn_thread([listener = claim.listener] {
    for (;;)
      if (auto call = platform::accept_instance_call(listener, std::chrono::seconds(1)))
        on_main([call = std::move(*call)] { on_second_start(call); });
  });
  on_termination_requests(on_termination);
  run_main_loop(setup_app);
  return end_window_mode();
}

}  // namespace hl::desk::shell

int hl_desk_tray_shell_run(int argc, char** argv);  // common/mini.cpp

namespace {
int window_shell_run(int argc, char** argv) {
  hl::desk::shell::set_invocation(argc, argv);
  return hl::desk::shell::run_gui();
}
// The program's shell, in place of the modules opened on Linux.
[[maybe_unused]] const bool linked = (hl::desk::set_linked_shell(window_shell_run, hl_desk_tray_shell_run), true);
}  // namespace
