// The module manager: its start with discovery and the autostart list, the manager thread
// that keeps the table up to date from the module threads' messages, crash restart with
// back-off, stopping, the hl-notify switch and the routing of module alerts.
#include "hl/desk/manager.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "discovery.h"
#include "hl/desk/launch.h"
#include "hl/desk/log_target.h"
#include "hl/desk/process_values.h"
#include "hl/desk/stop.h"
#include "hl/models/log.h"
#include "module_args.h"
#include "runner.h"
#include "hl/models/text.h"
#include "hl/models/os_error.h"
#include "hl/platform/install.h"
#include "hl/platform/system.h"

namespace hl::desk::manager {

namespace {

// Runs modules as child processes and keeps a table of their state under one mutex. start gathers
// settings and start_with fills the table, starts the autostart modules and then the manager
// thread. Module threads report through a channel; the manager thread applies each message to the
// table and then refreshes the tray. A non-zero exit gets its own thread, which waits and starts
// the module again unless the table changed meanwhile. start_module, stop_module, stop_all and
// toggle_notify take no manager lock themselves, so their caller must hold it.
constexpr uint32_t kMaxRestarts = 3;
// A run of at least this long clears the restart count when it ends, so crashes far apart do not
// add up to the limit.
constexpr auto kResetAfter = std::chrono::seconds(60);
constexpr std::string_view kTitle = "Hourloom";
constexpr std::string_view kBackUp = "Back up and running again.";

// A copy of ManagerState::notify_enabled that can be read without the manager lock, as update_tray
// does when it builds a menu. start_with and toggle_notify write both, and they must stay equal.
std::atomic<bool> notify_enabled_global{false};

std::string retry_text(uint64_t pause_s, uint32_t attempt) {
  return fmt::format(
      "Stopped unexpectedly. Restarting in {} seconds\u2026\nAutomatic retry {} of {} \u2014 you don\u2019t need to do "
      "anything yet.",
      pause_s, attempt, kMaxRestarts);
}

std::string give_up_text(const std::string& name) {
  return fmt::format(
      "Couldn\u2019t restart after several tries, so it was left stopped.\n\nOpen the Hourloom tray menu and choose "
      "Open log folder, then check the log for \u201c{}\u201d for the error details.",
      name);
}

// The text before the first line feed, without a carriage return before it.
std::string_view first_line(std::string_view s) {
  s = s.substr(0, s.find('\n'));
  // This also drops a carriage return at the end of a text that has no line feed.
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kBlank);
  // A blank text must return here, because substr throws when its start is npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Nobody joins the thread, so the body has to own all it uses; callers capture the name and the
// shared handle by value. The std::thread constructor throws system_error when no thread can be
// started.
template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
}

const ManagerContext& context_of(const ManagerState& state) { return *state.context; }

// ---- The manager thread ----

class ManagerThread {
 public:
  // Members are initialised in the order of their declaration, and ctx_ reads through handle_, so
  // handle_ must stay declared before ctx_. The parameter has been moved from by then and cannot
  // be used for it.
  ManagerThread(Receiver<ModuleMessage> rx, ManagerStatePtr handle)
      : rx_(std::move(rx)), handle_(std::move(handle)), ctx_(*handle_->state.context) {}

  void run() {
    for (;;) {
      auto message = rx_.recv();
      // The next line dereferences the message, so stop must not return here.
      if (!message) stop("Failed to receive Module message");
      // The handlers take the message by non-const reference, which lets them move strings and the
      // process handle out of it.
      std::visit([this](auto& m) { handle(m); }, *message);
    }
  }

 private:
  void handle(msg::Notification& n) {
    if (ctx_.mode == Mode::Mini) {
      ctx_.mini->send(mini::Notify{std::move(n.title), std::move(n.message)});
      return;
    }
    if (ctx_.mode == Mode::Daemon) {
      log::info(kLog, "Notification (suppressed in daemon mode): {} \u2014 {}", n.title, n.message);
      return;
    }
    auto shell = ctx_.current_shell();
    auto shown = shell->show_notification(n.title, n.message);
    if (!shown) log::error(kLog, "Failed to send notification: {}", shown.error());
    else log::trace(kLog, "Sent notification: title='{}', message preview='{}'", n.title, first_line(n.message));
  }

  void handle(msg::Started& s) {
    std::unique_lock lk(handle_->mu);
    ModuleTable& modules = handle_->state.modules;
    auto it = modules.find(s.name);
    // restart_after_crash sets the count before it starts the module, while a tray click or
    // toggle_notify sets it to zero. A count above zero therefore marks an automatic restart, and
    // the recovery message below is sent for those alone.
    const bool crash_restart = it != modules.end() && it->second.restart_count > 0;
    log::info(kLog, "Started module: {}", s.name);
    if (it == modules.end()) {
      log::warn(kLog, "Started unknown module {}, not in discovered set", s.name);
      return;
    }
    Module& m = it->second;
    m.run_state = RunState::Running;
    m.pid = s.pid;
    m.process = std::move(s.process);
    m.started_at = ctx_.now();
    // Later starts without an override use these arguments again, including an automatic restart
    // after a crash.
    m.args = std::move(s.args);
    m.pending_shutdown = false;
    if (log::enabled(log::Level::Debug)) log::debug(kLog, "Modules: {}", debug_text(modules));
    if (crash_restart) {
      if (ctx_.mode == Mode::Mini)
        ctx_.mini->send(mini::Notify{std::string(kTitle), fmt::format("{}: running again", s.name)});
      else if (ctx_.mode == Mode::Daemon) log::info(kLog, "{}: recovered and running again", s.name);
      else ctx_.current_shell()->update_module_alert(s.name, std::string(kBackUp), AlertLevel::Ok);
    }
    update_tray(std::move(lk));
  }

  void handle(msg::Stopped& s) {
    std::unique_lock lk(handle_->mu);
    ModuleTable& modules = handle_->state.modules;
    log::info(kLog, "Stopped module: {} (pid {})", s.name, s.pid);
    if (auto it = modules.find(s.name); it != modules.end()) {
      Module& m = it->second;
      // A late message from an earlier process must not clear the entry of its successor: with pid
      // 200 tracked, a Stopped for pid 100 leaves the entry as it is.
      if (m.pid && *m.pid != s.pid) {
        log::debug(kLog, "Ignoring stale Stopped for {}: pid {} \u2260 tracked Some({})", s.name, s.pid, *m.pid);
      } else {
        // This has to come before started_at is reset below. With a count of 3, a crash after 61
        // seconds starts again at attempt 1, while one after 59 seconds keeps the 3 and the module
        // is given up.
        if (m.started_at && ctx_.now() - *m.started_at >= kResetAfter) m.restart_count = 0;
        m.pid.reset();
        m.process.reset();
        m.run_state = RunState::Stopped;
        m.started_at.reset();
      }
    }
    if (s.exit_code == 0) {
      log::info(kLog, "Module {} exited successfully", s.name);
    } else {
      log::debug(kLog, "Module {} exited with error status", s.name);
      // The restart thread decides by itself whether this run is to be restarted.
      spawn_detached([name = s.name, handle = handle_] { restart_after_crash(name, handle); });
      log::debug(kLog, "Module {} stdout: {}", s.name, models::utf8_lossy_per_sequence(s.stdout_tail));
      log::error(kLog, "Module {} stderr: {}", s.name, models::utf8_lossy_per_sequence(s.stderr_tail));
    }
    update_tray(std::move(lk));
  }

  void handle(msg::Init&) { update_tray(std::unique_lock(handle_->mu)); }

  // Called with the manager lock held; releases it before any wait.
  void update_tray(std::unique_lock<std::mutex> lk) {
    if (ctx_.mode == Mode::Daemon) return;
    // The states are copied under the lock, so the rest works on a fixed snapshot. Waiting for the
    // shell can take long, and module clicks and restart threads need the lock meanwhile.
    auto states = std::make_shared<const RunStateSnapshot>(module_states(handle_->state));
    lk.unlock();
    if (ctx_.mode == Mode::Mini) {
      ctx_.mini->send(mini::ModulesChanged{std::move(states)});
      return;
    }
    auto shell = ctx_.wait_for_shell();
    std::set<std::string> reported;
    for (const auto& [name, state] : *states)
      if (state != RunState::Unreported) reported.insert(name);

    // toggle_notify takes this lock while its caller holds the manager lock. Code here must
    // therefore not take the manager lock, or the two threads could wait for each other.
    std::lock_guard cache_lk(ctx_.tray_cache->mu);
    auto& cache = ctx_.tray_cache->cache;
    // The menu is rebuilt only when the set of reported modules differs from the one it was built
    // for. If hl-a goes from Running to Stopped, its check mark changes in place; if hl-b leaves
    // Unreported, the set grows and a new menu is built.
    if (cache && cache->check_item_names == reported) {
      for (const auto& [name, state] : *states) {
        if (state == RunState::Unreported) continue;
        auto item = cache->module_items.find(name);
        if (item == cache->module_items.end()) continue;
        auto set = item->second->set_checked(state == RunState::Running);
        if (!set) log::error(kLog, "Failed to update tray checked state for {}: {}", name, set.error());
      }
      log::trace(kLog, "synced tray menu state");
      return;
    }
    BuiltMenu built = shell->set_tray_menu(tray_menu(*states, notify_enabled_flag(), ctx_.supporter()));
    cache = TrayMenuCache{std::move(built.module_items), std::move(reported), std::move(built.notify_item)};
    log::trace(kLog, "built tray menu");
  }

  Receiver<ModuleMessage> rx_;
  ManagerStatePtr handle_;
  const ManagerContext& ctx_;  // kept alive by handle_
};

// Returns null for an unknown name. The pointer leads into the table, so it is good only while the
// manager lock is held and is looked up again after each release.
Module* find_module(ManagerState& state, const std::string& name) {
  auto it = state.modules.find(name);
  return it == state.modules.end() ? nullptr : &it->second;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool notify_enabled_flag() { return notify_enabled_global.load(); }

std::vector<std::string> names_except_notify(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::copy_if(names.begin(), names.end(), std::back_inserter(out), [](const auto& n) { return n != kNotifyModule; });
  return out;
}

// Keeps the listed order but puts hl-notify last, and once even if it is listed twice. With
// [hl-notify, hl-a] the result is [hl-a, hl-notify] when enabled and [hl-a] when not. When enabled
// it is added if it was found on disk, even if unlisted; if listed but not found it still goes in,
// and start_module logs the error.
std::vector<std::string> autostart_order(const std::vector<ModuleEntry>& autostart, bool notify_enabled,
                                         bool notify_found) {
  std::vector<std::string> names;
  for (const auto& entry : autostart) names.push_back(entry.name);
  const bool notify_listed = std::find(names.begin(), names.end(), kNotifyModule) != names.end();
  if (notify_listed && !notify_enabled)
    log::info(kLog, "Skipping hl-notify autostart: hl-notify.enabled is not true in settings");
  names = names_except_notify(names);
  if (notify_enabled && (notify_found || notify_listed)) names.emplace_back(kNotifyModule);
  return names;
}

// ---- Start ----

ManagerStatePtr start(uint16_t port, bool notify_enabled, std::optional<Sender<MiniMessage>> mini) {
  const UserConfig& config = user_config();
  StartInput input;
  input.port = port;
  input.notify_enabled = notify_enabled;
  input.discovery_paths = config.discovery_paths;
  input.autostart = config.autostart.modules;
  input.module_args = config.module_args;
  if (auto path = platform::env_value("PATH")) input.search_path = std::move(*path);
  input.program_dirs = program_dirs();

  ManagerContext context;
  // A mini channel takes precedence over daemon mode.
  context.mode = mini ? Mode::Mini : daemon_mode() ? Mode::Daemon : Mode::Gui;
  context.mini = std::move(mini);
  context.wait_for_shell = [] {
    log::debug(kLog, "Attempting to get app handle");
    wait_for_app_handle();
    log::debug(kLog, "App handle acquired");
    auto shell = desktop_shell();
    if (!shell) stop("HANDLE not initialized");
    return shell;
  };
  // Unlike wait_for_shell this does not wait for the app handle, so a missing shell stops the
  // program at once.
  context.current_shell = [] {
    auto shell = desktop_shell();
    if (!shell) stop("HANDLE not initialized");
    return shell;
  };
  context.supporter = [] { return supporter(); };
  return start_with(input, std::move(context));
}

ManagerStatePtr start_with(const StartInput& input, ManagerContext context) {
  auto [sender, receiver] = make_channel<ModuleMessage>();

  auto args = build_arg_table(input.module_args, input.autostart);
  auto found = discover_modules(search_dirs(path_dirs(input.search_path), input.discovery_paths, input.program_dirs));
  ModuleTable modules;
  for (auto& [name, path] : found) {
    Module m;
    m.path = std::move(path);
    // Arguments for a name that discovery did not find are dropped, since only found modules get
    // an entry.
    if (auto a = args.find(name); a != args.end()) m.args = std::move(a->second);
    modules.emplace(name, std::move(m));
  }

  auto handle = std::make_shared<ManagerHandle>();
  handle->state.sender = sender;
  handle->state.modules = std::move(modules);
  handle->state.port = input.port;
  // The context must be in place before the manager thread starts, because its constructor
  // dereferences it.
  handle->state.context = std::make_shared<const ManagerContext>(std::move(context));
  {
    std::lock_guard lk(handle->mu);
    handle->state.notify_enabled = input.notify_enabled;
  }
  notify_enabled_global = input.notify_enabled;

  {
    std::lock_guard lk(handle->mu);
    const bool notify_found = handle->state.modules.contains(std::string(kNotifyModule));
    for (const auto& name : autostart_order(input.autostart, input.notify_enabled, notify_found))
      start_module(handle->state, name);
  }

  // Queued before the manager thread exists: it handles what the module threads sent first.
  if (!sender.send(msg::Init{})) stop("Failed to send \"Module Init\" message");
  spawn_detached([rx = std::move(receiver), handle]() mutable { ManagerThread(std::move(rx), handle).run(); });
  return handle;
}

// Hands the launch to a new thread and returns; the entry becomes Running only when the manager
// thread handles the Started message. Override arguments replace the stored ones for this launch.
void start_module(ManagerState& state, const std::string& name,
                  const std::optional<std::vector<std::string>>& override_args) {
  Module* m = find_module(state, name);
  if (!m) {
    log::error(kLog, "Module {} not found in PATH", name);
    return;
  }
  if (m->run_state == RunState::Running) return;
  // A restart thread in its back-off compares this number. If it noted 4 and a tray click starts
  // the module meanwhile, it finds 5 and leaves the module alone.
  ++m->generation;
  Launch launch{state.sender, name, m->path, override_args ? override_args : m->args, state.port};
  if (name == kNotifyModule) {
    log::info(kLog, "Using special hl-notify handler for module: {}", name);
    spawn_notify_thread(std::move(launch));
  } else {
    spawn_module_thread(std::move(launch));
  }
}

// ---- Restart, stop, alerts ----

void restart_after_crash(const std::string& name, ManagerStatePtr handle) {
  // Runs on its own thread and gives up the lock for the wait. Counts of 0, 1 and 2 lead to
  // attempts 1, 2 and 3 with pauses of 2, 4 and 8 seconds; a count of 3 ends the retries.
  ManagerState& state = handle->state;
  const ManagerContext& ctx = context_of(state);
  std::unique_lock lk(handle->mu);
  Module* m = find_module(state, name);
  // A requested stop may also end with a non-zero exit code, and this flag keeps it from being
  // taken for a crash.
  if (m && m->pending_shutdown) return;
  const uint32_t r = m ? m->restart_count : 0;
  if (r >= kMaxRestarts) {
    lk.unlock();
    lk.lock();
    if (Module* again = find_module(state, name)) again->pending_shutdown = true;
    module_alert(ctx, name, give_up_text(name), AlertLevel::Warning);  // under the manager lock
    return;
  }
  const uint32_t attempt = r + 1;
  const uint64_t pause_s = uint64_t{1} << attempt;
  const uint64_t generation = m ? m->generation : 0;
  lk.unlock();

  log::error(kLog, "Module {} crashed (attempt {} of {}); restarting in {}s", name, attempt, kMaxRestarts, pause_s);
  module_alert(ctx, name, retry_text(pause_s, attempt), AlertLevel::Warning);
  ctx.sleep(std::chrono::seconds(pause_s));

  lk.lock();
  // The lock was released during the sleep, so the entry is fetched anew and checked for a start
  // or a stop request made in that time.
  m = find_module(state, name);
  if (!m) return;
  if (m->generation != generation || m->pending_shutdown) {
    log::debug(kLog, "Skipping automatic restart of {}: state changed during backoff", name);
    return;
  }
  // Counted only once the restart goes ahead, and before the start, so that the Started handler
  // can recognise a recovery.
  m->restart_count = attempt;
  start_module(state, name);
}

void stop_module(ManagerState& state, const std::string& name) {
  Module* m = find_module(state, name);
  if (!m) return;
  // Set even when no process is tracked, because that also cancels a restart waiting in its
  // back-off. The entry keeps its run state until the Stopped message arrives.
  m->pending_shutdown = true;
  if (!m->pid) return;
  // Through the runner's pidfd: a process that has ended fails with ESRCH, and no other
  // process that took over the id can be hit.
  const std::error_code ec = m->process ? m->process->request_termination() : std::make_error_code(std::errc::no_such_process);
  if (!ec) log::debug(kLog, "Sent SIGTERM to module: {}", name);
  else log::error(kLog, "Failed to send SIGTERM to module {}: {}", name, models::os_error(ec));
}

// Requests termination of each module with a tracked process and returns without waiting for the
// exits.
void stop_all(ManagerState& state) {
  std::vector<std::string> names;
  for (const auto& [name, m] : state.modules) names.push_back(name);
  for (const auto& name : names) stop_module(state, name);
}

void toggle_notify(ManagerState& state, bool enabled) {
  state.notify_enabled = enabled;
  notify_enabled_global = enabled;
  {
    const auto& cell = context_of(state).tray_cache;
    std::lock_guard lk(cell->mu);
    // There is no item to update before the first menu has been built.
    if (cell->cache && cell->cache->notify_item) (void)cell->cache->notify_item->set_checked(enabled);
  }
  const std::string name(kNotifyModule);
  if (!enabled) {
    stop_module(state, name);
    return;
  }
  // start_module returns at once for an entry marked Running, so the entry is put back to Stopped
  // first. The zero count gives hl-notify its full number of retries.
  if (Module* m = find_module(state, name)) {
    m->restart_count = 0;
    m->pending_shutdown = false;
    m->run_state = RunState::Stopped;
    m->pid.reset();
    m->process.reset();
  }
  start_module(state, name);
}

void on_module_click(const ManagerStatePtr& handle, const datastore::Datastore& datastore, const std::string& name) {
  std::lock_guard lk(handle->mu);
  ManagerState& state = handle->state;
  Module* m = find_module(state, name);
  if (!m) {
    log::warn(kLog, "Ignoring tray click for unknown module {}", name);
    return;
  }
  const bool running = m->run_state == RunState::Running;
  if (name == kNotifyModule) {
    // The setting is written first, and a failed write leaves both the process and the flags
    // unchanged, so the stored setting and the running state do not drift apart.
    if (write_notify_setting(datastore, !running)) toggle_notify(state, !running);
    else log::error(kLog, "hl-notify toggle aborted: datastore write failed; state unchanged");
    return;
  }
  if (running) {
    stop_module(state, name);
  } else {
    // A start by hand gets the full number of retries again and is not announced as a recovery.
    m->restart_count = 0;
    start_module(state, name);
  }
  // Uses the state read before the click took effect: a module that was running is recorded as
  // off, a stopped one as on. hl-notify has its own setting and returns before this.
  record_autostart_change(name, !running);
}

// Takes the context instead of the state, so it needs no lock; restart_after_crash calls it both
// with and without one. Mini mode gets only the first line, such as "hl-a: Stopped unexpectedly.
// Restarting in 2 seconds…", while the daemon log and the shell get the whole text.
void module_alert(const ManagerContext& ctx, const std::string& name, const std::string& message, AlertLevel level) {
  if (ctx.mini) {
    ctx.mini->send(mini::Notify{std::string(kTitle), fmt::format("{}: {}", name, trim(first_line(message)))});
    return;
  }
  if (ctx.mode == Mode::Daemon) {
    log::warn(kLog, "{}: {}", name, message);
    return;
  }
  ctx.current_shell()->open_module_alert(name, message, level);
}

// ---- Program folders ----

std::vector<fs::path> program_dirs_for(const fs::path& exe) {
  // /opt/hl-desk/hl-desk gives [/opt/hl-desk, /opt], and search_dirs then puts /opt first.
  // /usr/bin/hl-desk gives [/usr/bin], and a bare file name gives an empty list.
  std::vector<fs::path> dirs;
  if (!exe.has_parent_path()) return dirs;
  fs::path folder = exe.parent_path();
  dirs.push_back(folder);
  if (equals_ascii_nocase(folder.filename().string(), "hl-desk") && folder.has_parent_path() &&
      folder.parent_path() != folder)
    dirs.push_back(folder.parent_path());
  return dirs;
}

std::vector<fs::path> program_dirs() {
  auto exe = platform::own_executable();
  // Without a known executable path, the search goes on with the configured and PATH folders
  // alone.
  if (!exe) return {};
  return program_dirs_for(*exe);
}

}  // namespace hl::desk::manager
