// The run routine with the daemon mode and its termination signals.
#include "hl/desk/run.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "hl/desk/cli_args.h"
#include "hl/desk/config_edit.h"
#include "hl/desk/database_shutdown.h"
#include "hl/desk/launch.h"
#include "hl/desk/log_target.h"
#include "hl/desk/logging.h"
#include "hl/desk/manager.h"
#include "hl/desk/process_values.h"
#include "hl/desk/shell_module.h"
#include "hl/desk/stop.h"
#include "hl/desk/update.h"
#include "hl/models/log.h"
#include "hl/models/text.h"
#include "hl/models/version.h"
#include "hl/platform/install.h"
#include "hl/platform/loadable_module.h"
#include "hl/platform/path_text.h"
#include "hl/platform/termination.h"
#include "hl/server/config.h"
#include "hl/server/device_id.h"
#include "hl/server/dirs.h"
#include "hl/server/endpoints/server.h"
#include "hl/server/version.h"

namespace hl::desk {

namespace fs = std::filesystem;

// ---- Termination requests ----

namespace {

// The termination requests of daemon mode (platform::termination_signals). Every thread keeps
// them blocked (the mask is set before any thread exists and inherited by each); one thread
// waits for them.
// Waits for a termination request and then asks `request_stop` again every 100 ms until
// finish(): a stop asked for while the server is still binding cannot be lost.
class TerminationWatcher {
 public:
  explicit TerminationWatcher(std::function<void()> request_stop) : request_stop_(std::move(request_stop)) {
    try {
      thread_ = std::thread([this] { body(); });
    } catch (const std::system_error&) {
      stop("failed to spawn thread");
    }
  }
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;
  ~TerminationWatcher() { finish(); }

  // Ends the thread; called once the server has ended.
  void finish() {
    if (!thread_.joinable()) return;
    bool waiting;
    {
      std::lock_guard lk(mu_);
      finishing_ = true;
      waiting = !signalled_;
    }
    cv_.notify_all();
    // Still waiting for a request: one aimed at that thread alone releases it.
    if (waiting) platform::interrupt_termination_wait(thread_);
    thread_.join();
  }

 private:
  void body() {
    const int sig = platform::wait_termination_request();
    std::unique_lock lk(mu_);
    signalled_ = true;
    if (finishing_) return;
    log::info(kLog, "Received SIG{}, shutting down the server", platform::signal_name(sig));
    while (!finishing_) {
      lk.unlock();
      request_stop_();
      lk.lock();
      cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return finishing_; });
    }
  }

  std::function<void()> request_stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  bool finishing_ = false;
  std::thread thread_;
};

}  // namespace

// ---- Run ----

namespace {

struct ProgramArguments {
  int argc = 0;
  char** argv = nullptr;
};
ProgramArguments& program_arguments() {
  static ProgramArguments args;
  return args;
}

}  // namespace

void set_program_arguments(int argc, char** argv) { program_arguments() = {argc, argv}; }

std::vector<std::string> program_arguments_after_name() {
  const ProgramArguments& a = program_arguments();
  if (a.argc < 1 || !a.argv) return {};
  return {a.argv + 1, a.argv + a.argc};
}

namespace {
struct LinkedShell {
  ShellEntry window = nullptr;
  ShellEntry tray = nullptr;
};
LinkedShell& linked_shell() {
  static LinkedShell shell;
  return shell;
}
}  // namespace

void set_linked_shell(ShellEntry window, ShellEntry tray) { linked_shell() = {window, tray}; }

int run_shell_module(std::string_view name) {
  if (const LinkedShell& linked = linked_shell(); linked.window && linked.tray)
    return (name == kTrayShellModule ? linked.tray : linked.window)(program_arguments().argc, program_arguments().argv);
  auto exe = platform::own_executable();
  const fs::path file = (exe && exe->has_parent_path() ? exe->parent_path() : fs::path(".")) /
                        platform::module_file_name(name);
  auto entry = platform::module_symbol(file, kShellEntry);
  if (!entry) {
    log::error(kLog, "Cannot load the desktop shell: {}", entry.error());
    std::fprintf(stderr, "hl-desk: cannot load the desktop shell: %s; run with --daemon to go without windows\n",
                 entry.error().c_str());
    return 1;
  }
  return reinterpret_cast<ShellEntry>(*entry)(program_arguments().argc, program_arguments().argv);
}

int run() {
  server::set_version(models::kServerVersion);
  const CliArgs& cli = cli_args();
  logging::setup_logging(cli.verbose);
  if (cli.daemon) return run_daemon();
  return run_shell_module(cli.mini ? kTrayShellModule : kWindowShellModule);
}

int run_daemon() {
  // Before the first thread of the program exists, so that every thread inherits the mask.
  platform::block_termination_signals();

  set_daemon_mode();
  // A termination request before the server runs ends the program at once: the start may
  // wait long, for instance on a database that another program holds.
  std::atomic<server::endpoints::ServerTask*> running{nullptr};
  TerminationWatcher watcher([&running] {
    if (auto* task = running.load()) {
      task->shutdown();
      return;
    }
    log::info(kLog, "The server had not started yet: stopping now");
    log::flush();
    std::fflush(stderr);
    std::_Exit(0);
  });
  const CliArgs& cli = cli_args();
  const uint16_t port = choose_port(cli, user_config());

  auto free = check_port_free(port);
  if (!free) stop("Failed to check port availability: " + free.error());
  if (!*free) {
    std::fprintf(stderr, "Error: port %u is already in use\n", static_cast<unsigned>(port));
    return 1;
  }

  auto config = server::load_config(cli.profile);
  if (!config) stop(config.error().message);
  config->port = port;

  auto db = server::dirs::get_db_path(cli.profile);
  if (!db) log::error(kLog, "{}", db.error().message);
  if (!db || !*db) {
    std::fputs("Error: failed to get db path\n", stderr);
    return 1;
  }
  const std::optional<std::string> db_text = platform::path_utf8(**db);
  if (!db_text) {
    std::fputs("Error: database path is not valid UTF-8\n", stderr);
    return 1;
  }
  const std::string& db_path = *db_text;
  // Checked before the import and the datastore would create the database file.
  auto webui = dashboard_folder();
  if (!webui) stop("Path set via HL_WEBUI_DIR does not exist");

  import_legacy_on_first_run(db_path, cli.profile, cli.testing);
  datastore::Datastore datastore(fs::path(db_path), false);
  if (auto opened = datastore.wait_until_open(); !opened) {
    const std::string text = database_open_failure(db_path, opened.error());
    log::error(kLog, "{}", text);
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    return 1;
  }
  const bool notify_enabled = read_notify_setting(datastore);
  set_supporter(read_supporter_setting(datastore));
  auto device_id = server::get_device_id();
  if (!device_id) stop(device_id.error().message);

  auto state = std::make_unique<server::endpoints::ServerState>(datastore, std::move(*webui), std::move(*device_id));
  log_profile(cli.profile, port);
  log::info(kLog, "Starting hl-desk in daemon mode on port {}", port);

  // The server serves on a thread of its own with its worker pool; that stands for the runtime.
  auto server = server::endpoints::build_server(std::move(state), std::move(*config));
  if (!server) stop(server.error().message);
  auto task = server::endpoints::ServerTask::spawn(std::move(*server));
  running.store(&task);
  // A good start: the copy that an update kept for a rollback is no longer needed.
  if (auto exe = platform::own_executable()) remove_previous_install_of(*exe);
  manager::ManagerStatePtr manager_state = manager::start(port, notify_enabled);

  using Kind = server::endpoints::ServeOutcome::Kind;
  const server::endpoints::ServeOutcome outcome = task.join();
  watcher.finish();
  switch (outcome.kind) {
    case Kind::Finished: log::info(kLog, "Server shutdown cleanly"); break;
    case Kind::ServerError: log::error(kLog, "Server exited with error: {}", outcome.message); break;
    case Kind::TaskFailed: log::error(kLog, "cpp-httplib task panicked: {}", outcome.message); break;
  }

  log::info(kLog, "Server stopped, shutting down modules");
  {
    std::lock_guard lk(manager_state->mu);
    manager::stop_all(manager_state->state);
  }
  shutdown_database(datastore);
  return outcome.kind == Kind::Finished ? 0 : 1;
}

}  // namespace hl::desk
