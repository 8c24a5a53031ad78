// Profiles, the process-wide values, the run routine with the daemon road, the termination
// signals and the database shutdown of the exit sequence.
#include "hl/desk/lib.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "hl/desk/cli.h"
#include "hl/desk/config_edit.h"
#include "hl/desk/launch.h"
#include "hl/desk/logging.h"
#include "hl/desk/manager.h"
#include "hl/desk/update.h"
#include "hl/models/channel.h"
#include "hl/models/log.h"
#include "hl/platform/install.h"
#include "hl/platform/termination.h"
#include "hl/platform/system.h"
#include "hl/server/config.h"
#include "hl/server/device_id.h"
#include "hl/server/dirs.h"
#include "hl/server/endpoints/mod.h"
#include "hl/server/version.h"
#include "text.h"
#include "hl/models/text.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/models/version.h"

namespace hl::desk {

namespace fs = std::filesystem;

// ---- Profiles ----

hl::Result<void, std::string> validate_profile_name(std::string_view name) {
  if (name.empty()) return hl::err(std::string("profile name must not be empty"));
  if (name.size() > 32) return hl::err(fmt::format("profile name too long ({} chars, max 32)", name.size()));
  auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!ascii_letter(name[0]))
    return hl::err(fmt::format("profile name must start with a letter, got '{}'", text::first_char(name)));
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_')
      return hl::err(fmt::format("invalid character '{}' in profile name", text::first_char(name.substr(i))));
  }
  for (char c : name)
    if (c >= 'A' && c <= 'Z') return hl::err(std::string("profile name must be lowercase"));
  return {};
}

hl::Result<std::string, std::string> resolve_profile(const std::optional<std::string>& profile, bool testing) {
  std::optional<std::string> env = text::env_utf8("HL_PROFILE");
  if (env && env->empty()) env.reset();
  if (profile) {
    if (auto v = validate_profile_name(*profile); !v) return hl::err(std::move(v.error()));
    if (testing && *profile != models::kTestingProfile)
      return hl::err(
          fmt::format("--testing conflicts with --profile {}: --testing is an alias for --profile testing", *profile));
    return *profile;
  }
  if (testing) return std::string(models::kTestingProfile);
  if (env) {
    if (auto v = validate_profile_name(*env); !v) return hl::err(std::move(v.error()));
    return std::move(*env);
  }
  return std::string(models::kDefaultProfile);
}

std::string current_profile() {
  auto env = text::env_utf8("HL_PROFILE");
  if (env && validate_profile_name(*env)) return std::move(*env);
  return std::string(models::kDefaultProfile);
}

void export_profile_env(std::string_view profile) {
  if (!platform::set_env("HL_PROFILE", std::string(profile)))
    stop(fmt::format("Failed to set HL_PROFILE: {}", models::os_error(errno)));
}

// ---- Stops ----

void stop(std::string_view message) { stop_program(kProgramName, message); }

// ---- Process-wide values ----

namespace {

// Never destroyed: threads read them until the process ends.
struct ProcessValues {
  OnceCell<CliArgs> cli_args;
  OnceCell<bool> daemon_mode;
  OnceCell<bool> mini_mode;
  OnceCell<bool> first_run;
  std::atomic<bool> supporter{false};
  Rendezvous<std::shared_ptr<AppHandle>> handle;
  Rendezvous<std::string> tray_id;
};

ProcessValues& values() {
  static ProcessValues* v = new ProcessValues();
  return *v;
}

}  // namespace

void set_cli_args(CliArgs args) {
  if (!values().cli_args.set(std::move(args))) stop("CLI args already set");
}

const CliArgs& cli_args() {
  return values().cli_args.get_or_init([] { return CliArgs{}; });
}

void set_daemon_mode() {
  if (!values().daemon_mode.set(true)) stop("DAEMON_MODE already set");
}
bool daemon_mode() {
  const bool* v = values().daemon_mode.get();
  return v && *v;
}
void set_mini_mode() {
  if (!values().mini_mode.set(true)) stop("MINI_MODE already set");
}
bool mini_mode() {
  const bool* v = values().mini_mode.get();
  return v && *v;
}

void set_first_run(bool value) {
  if (!values().first_run.set(value)) stop("FIRST_RUN already set");
}
bool first_run() {
  const bool* v = values().first_run.get();
  if (!v) stop("FIRST_RUN not initialized");
  return *v;
}

void set_supporter(bool value) { values().supporter.store(value); }
bool supporter() { return values().supporter.load(); }

void set_app_handle(std::shared_ptr<AppHandle> handle) { values().handle.publish(std::move(handle)); }
std::shared_ptr<AppHandle> wait_for_app_handle() { return values().handle.wait(); }
void set_tray_id(std::string id) {
  if (!values().tray_id.publish(std::move(id))) stop("failed to set TRAY_ID");
}
std::string wait_for_tray_id() { return values().tray_id.wait(); }

// ---- Database shutdown ----

bool shutdown_with(std::function<void()> close, std::chrono::milliseconds limit) {
  struct Done {};
  auto [done_tx, done_rx] = make_channel<Done>();
  std::thread closer;
  try {
    closer = std::thread([close = std::move(close), tx = std::move(done_tx)]() mutable {
      try {
        close();
        tx.send(Done{});  // a receiver that gave up is ignored
      } catch (...) {
        // Ended without finishing: the waiter sees the sending half closed.
      }
    });
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
  closer.detach();
  Done done;
  switch (done_rx.recv_for(limit, done)) {
    case RecvStatus::Ok: return true;
    case RecvStatus::Timeout:
      log::error(kLog, "Database shutdown did not finish: timed out waiting on channel; pending writes may be lost");
      return false;
    case RecvStatus::Disconnected:
      log::error(kLog,
                 "Database shutdown did not finish: channel is empty and sending half is closed; pending writes "
                 "may be lost");
      return false;
  }
  return false;
}

bool shutdown_database(const datastore::Datastore& datastore) {
  return shutdown_with([ds = datastore] { ds.close(); }, kDatabaseShutdownLimit);
}

// ---- Termination requests ----

namespace {

// The termination requests of daemon mode (platform::termination_signals). Every thread keeps
// them blocked (the mask is set before any thread exists and inherited by each); one thread
// takes them with sigwait.
using platform::termination_signals;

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
    // Still in sigwait: a signal aimed at that thread alone releases it.
    if (waiting) ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  void body() {
    sigset_t set = termination_signals();
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    std::unique_lock lk(mu_);
    signalled_ = true;
    if (finishing_) return;
    const char* name = sigabbrev_np(sig);
    log::info(kLog, "Received SIG{}, shutting down the server", name ? name : "?");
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

int run() {
  server::set_version(models::kServerVersion);
  const CliArgs& cli = cli_args();
  logging::setup_logging(cli.verbose);
  if (cli.daemon) return run_daemon();
  // The desktop window and the tray-only mode come with the desktop shell.
  std::fputs("hl-desk: the desktop window is not part of this build yet; run with --daemon\n", stderr);
  return 1;
}

int run_daemon() {
  // Before the first thread of the program exists, so that every thread inherits the mask.
  sigset_t signals = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  set_daemon_mode();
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
  const std::string db_path = (*db)->native();
  if (!models::valid_utf8(db_path)) {
    std::fputs("Error: database path is not valid UTF-8\n", stderr);
    return 1;
  }
  // Checked before the import and the datastore would create the database file.
  auto webui = dashboard_folder();
  if (!webui) stop("Path set via HL_WEBUI_DIR does not exist");

  import_legacy_on_first_run(db_path, cli.profile, cli.testing);
  datastore::Datastore datastore(fs::path(db_path), false);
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
  TerminationWatcher watcher([&task] { task.shutdown(); });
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
