// Start-up and dispatch of hl-sync, and the daemon loop.
#include "hl/sync/app/run.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "hl/models/channel.h"
#include "hl/models/debug_text.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/models/log.h"
#include "hl/models/text.h"
#include "hl/platform/system.h"
#include "hl/platform/termination.h"
#include "hl/server/config.h"
#include "hl/sync/app/logging.h"
#include "hl/sync/app/settings.h"
#include "hl/sync/app/status.h"
#include "hl/sync/dedupe.h"
#include "hl/sync/legacy_clean.h"
#include "hl/sync/sync.h"
#include "hl/sync/sync_wrapper.h"
#include "hl/sync/util.h"

namespace hl::sync::app {

namespace {

using client::blocking::HlClient;
using Done = hl::Result<void, RunError>;

// Takes the program from its arguments to its exit status. main blocks the termination signals,
// parses and checks the profile name; run stores the profile, starts the logger, settles sync
// folder, port and key, creates the client and hands it to dispatch. Commands return a RunError,
// which run prints and turns into status 1; failures to set up the profile or the environment give
// 101. The sync folder option travels through HL_SYNC_DIR, so it has to be set before a command
// asks for its folder.
constexpr auto kPause = std::chrono::seconds(300);

// For plain messages only. An error that is already a RunError is passed on with hl::err, since
// this would need the bare text to quote it.
hl::unexpected<RunError> fail(std::string_view message) { return hl::err(RunError::text(message)); }

// Gathers what one engine pass needs, for both the daemon and the advanced sync, and refuses a
// sync db outside the folder before a pass can start.
hl::Result<PassOptions, RunError> pass_options(const std::optional<models::DateTime>& start_date,
                                         const std::optional<std::vector<std::string>>& buckets,
                                         const std::optional<fs::path>& sync_db) {
  auto folder = writable_sync_dir();
  if (!folder) return fail(folder.error());
  if (sync_db) {
    log::info(kLog, "Using sync db: {}", display_path(*sync_db));
    if (auto ok = check_sync_db(*folder, *sync_db); !ok) return fail(ok.error());
  }
  return PassOptions{*folder, sync_db, buckets, start_date};
}

void finish_report(SyncReport& report) {
  // Stamped first, so that both the logged summary and the stored report are made from a finished
  // report.
  report.finished = models::DateTime::now();
  log::info(kLog, "{}", report.summary());
  report.persist();
}

// Pulls first, from the named hosts or from all, then pushes the local data, and merges each
// step's outcome into one report.
Done simple_sync(const HlClient& client, const SyncArgs& args) {
  auto folder = writable_sync_dir();
  if (!folder) return fail(folder.error());
  // Host names become folder names below the sync folder.
  if (args.host)
    for (const std::string& host : *args.host)
      if (auto ok = check_path_segment(host, "host"); !ok) return fail(ok.error());

  // Reached only when every host name has passed, so a bad second name stops the run before the
  // first host is pulled.
  SyncReport report = SyncReport::begin(SyncMode::Both);
  if (args.host) {
    for (const std::string& host : *args.host) {
      log::info(kLog, "Pulling from host: {}", host);
      auto pulled = pull_from_hosts(host, client, *folder);
      // The first host that fails ends the run: with hosts a, b and c and a failure at b, c is not
      // pulled and nothing is pushed. The stored report still holds the outcome of a and the
      // failure of b.
      if (!pulled) {
        report.add_pull_failure(host, pulled.error());
        finish_report(report);
        return fail(pulled.error());
      }
      report.merge(*pulled);
    }
  } else {
    log::info(kLog, "Pulling from all hosts");
    auto pulled = pull_all(client, *folder);
    if (!pulled) return fail(pulled.error());
    report.merge(*pulled);
  }
  log::info(kLog, "Pushing local data");
  auto pushed = push_local(client, *folder);
  if (!pushed) {
    // Recorded next to what was pulled before, so the stored report shows both halves of the run.
    report.add_push_failure(pushed.error());
    finish_report(report);
    return fail(pushed.error());
  }
  report.merge(*pushed);
  finish_report(report);
  return {};
}

Done advanced_sync(const HlClient& client, const SyncArgs& args) {
  auto options = pass_options(args.start_date, args.buckets, args.sync_db);
  if (!options) return hl::err(options.error());
  // Without --mode the pass goes both ways; unlike the daemon, this command does not consult the
  // config file for it.
  auto report = sync_run(client, *options, args.mode.value_or(SyncMode::Both));
  if (!report) return fail(report.error());
  log::info(kLog, "{}", report->summary());
  report->persist();
  return {};
}

Done status(const HlClient& client, const Opts& opts, uint16_t port, const std::string& profile, const StatusArgs& a) {
  // The report is written before any pruning, so it shows the folder as it was found.
  if (auto shown = run_status(client, opts.host, port, profile, std::cout); !shown) return fail(shown.error());
  if (!a.clean_legacy) return {};
  // Only pruning asks for the writable folder, with its demand for an absolute path; a plain
  // status has returned by now.
  auto folder = writable_sync_dir();
  if (!folder) return fail(folder.error());
  if (auto cleaned = clean_legacy(client, *folder, a.dry_run, std::cout); !cleaned) return fail(cleaned.error());
  std::cout.flush();
  return {};
}

Done dispatch(const HlClient& client, const Opts& opts, uint16_t port, const std::string& profile) {
  const Command command = opts.command.value_or(DaemonArgs{});
  if (const auto* d = std::get_if<DaemonArgs>(&command)) {
    log::info(kLog, "Starting daemon...");
    // Settled once before the loop, so a change to the config file takes effect at the next start
    // of the daemon.
    auto mode = daemon_mode(d->mode);
    if (!mode) return hl::err(mode.error());
    return daemon_loop(client, *d, *mode);
  }
  if (const auto* s = std::get_if<SyncArgs>(&command)) return s->advanced() ? advanced_sync(client, *s) : simple_sync(client, *s);
  if (std::holds_alternative<ListArgs>(command)) {
    auto folder = writable_sync_dir();
    if (!folder) return fail(folder.error());
    if (auto listed = list_command(client, *folder); !listed) return fail(listed.error());
    return {};
  }
  if (const auto* st = std::get_if<StatusArgs>(&command)) return status(client, opts, port, profile, *st);
  // The last alternative left. A new command type needs its own branch above, otherwise std::get
  // throws here.
  const auto& dd = std::get<DedupeArgs>(command);
  if (auto done = dedupe_synced_buckets(client, dd.bucket, dd.dry_run, std::cout); !done) return fail(done.error());
  std::cout.flush();
  return {};
}

// Everything after the profile check; the exit status of a run that got this far.
int run(const Opts& opts, const std::string& profile) {
  // Comes before the logger because the log folder is named after the stored profile; a failure
  // can therefore only go to stderr.
  if (auto stored = server::set_profile(profile); !stored) {
    std::fprintf(stderr, "%s\n", stored.error().message.c_str());
    return 101;
  }
  // Flushes the log and standard output first, so that the error line comes after what the run has
  // already written.
  auto report_error = [](const RunError& e) {
    log::flush();
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.debug.c_str());
    return 1;
  };
  if (auto logged = logging::setup_logger(kProgram, profile, opts.verbose); !logged)
    return report_error(RunError::text(logged.error()));
  // Warns only when the two disagree: "--testing --profile research" runs as research and says so,
  // while "--testing --profile testing" stays silent.
  if (opts.testing && opts.profile && !opts.profile->empty() && *opts.profile != models::kTestingProfile)
    log::warn(kLog, "--testing and --profile {} both given; --profile wins, using '{}'", profile, profile);
  if (profile != models::kDefaultProfile) log::info(kLog, "Running hl-sync with profile '{}'", profile);

  if (opts.sync_dir) {
    if (!is_absolute_path(*opts.sync_dir)) return report_error(RunError::text("Sync dir must be absolute"));
    log::info(kLog, "Using sync dir: {}", display_path(*opts.sync_dir));
    // sync_dir() reads this variable, so setting it makes the option reach every command without
    // being passed along.
    if (auto set = platform::set_env("HL_SYNC_DIR", opts.sync_dir->string()); !set) {
      log::flush();
      std::fprintf(stderr, "Failed to set environment variable HL_SYNC_DIR to %s: %s\n", opts.sync_dir->string().c_str(),
                   models::os_error_text(set.error()).c_str());
      return 101;
    }
  }

  const bool testing = profile == models::kTestingProfile;
  // Stands for a host on another machine; for a local one the server's config is read below and
  // may replace it.
  uint16_t port = opts.port.value_or(testing ? models::kTestingPort : models::kDefaultPort);
  std::optional<std::string> api_key;
  if (is_local_host(opts.host)) {
    auto settings = read_server_config(testing, opts.config);
    if (!settings) return report_error(RunError::text(settings.error()));
    // An explicit --port still wins over the config: with --port 6000 and 5700 in the file the
    // client uses 6000, along with the key from the file. For other hosts no file is read and no
    // key is sent.
    port = opts.port.value_or(settings->port);
    api_key = settings->api_key;
    if (api_key) log::info(kLog, "Using API key from server config for authentication");
  }

  auto client = HlClient::create(url_host(opts.host), port, kProgram, api_key);
  // Already a debug text, so it is stored as it is and not put through RunError::text, which would
  // add quotes.
  if (!client) return report_error(RunError{client.error().debug_string()});
  auto done = dispatch(*client, opts, port, profile);
  if (!done) return report_error(done.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log::flush();
  return 0;
}

}  // namespace

// The quotes show up in the output: a relative sync folder prints Error: "Sync dir must be
// absolute".
RunError RunError::text(std::string_view message) { return RunError{models::debug_quoted(message)}; }

hl::Result<SyncMode, RunError> daemon_mode(const std::optional<SyncMode>& explicit_mode) {
  // Returns before the config folder is looked up, so an explicit mode neither needs the file nor
  // writes its template.
  if (explicit_mode) {
    log::info(kLog, "hl-sync: explicit --mode {} overrides config", mode_name(*explicit_mode));
    return *explicit_mode;
  }
  auto folder = sync_config_dir();
  if (!folder) return fail(folder.error());
  auto loaded = load_sync_config(*folder);
  if (!loaded) return fail(loaded.error());
  const SyncMode mode = loaded->first.pull ? SyncMode::Both : SyncMode::Push;
  log::info(kLog, "hl-sync config: {} (pull={}) -> daemon mode: {}", display_path(loaded->second),
            loaded->first.pull ? "true" : "false", mode_name(mode));
  return mode;
}

hl::Result<void, RunError> daemon_loop(const HlClient& client, const DaemonArgs& args, SyncMode mode) {
  // One message per termination request; the signals were blocked before any thread started,
  // so only the watcher's sigwait takes them.
  struct Unit {};
  auto [requests, received] = make_channel<Unit>();
  // The callback only sends a message, which the loop looks at during its pause. A request that
  // arrives in the middle of a pass thus lets that pass finish and store its report.
  platform::TerminationWatcher watcher([tx = std::move(requests)](int) { tx.send(Unit{}); });

  // Built once, so each pass works with the same folder, buckets, start date and sync db.
  auto options = pass_options(args.start_date, args.buckets, args.sync_db);
  if (!options) return hl::err(options.error());
  while (true) {
    auto report = sync_run(client, *options, mode);
    // There is no retry: the first failed pass is logged and ends the daemon with status 1.
    if (!report) {
      log::error(kLog, "Error during sync cycle: {}", report.error());
      return fail(report.error());
    }
    log::info(kLog, "{}", report->summary());
    report->persist();
    log::info(kLog, "Sync pass done, sleeping for 5 minutes");
    Unit unit;
    // Anything but a timeout ends the loop, a closed channel included. The pause starts after the
    // pass, so passes that take 20 s begin about 320 s apart.
    if (received.recv_for(kPause, unit) != RecvStatus::Timeout) {
      log::info(kLog, "Termination signal received, shutting down.");
      return {};
    }
  }
}

int main(int argc, char** argv) {
  // Before the first thread (client, datastore workers): a termination request never ends the
  // process by its default action; the daemon takes it on its watcher, other commands end
  // through theirs with the signal's usual status.
  platform::block_termination_signals();
  platform::ignore_broken_pipes();

  auto opts = parse_command_line(platform::cli::arguments(argc, argv));
  if (!opts) return platform::cli::finish(opts.error());

  const std::string profile = choose_profile(opts->profile, opts->testing, platform::env_text(std::string(models::kProfileEnv)));
  // Checked before run stores the name, since folder names are derived from it.
  if (auto valid = check_profile_name(profile); !valid) {
    std::fprintf(stderr, "Invalid profile name: %s\n", valid.error().c_str());
    return 101;
  }
  // A missing command counts as the daemon, as in dispatch; the two have to agree. The daemon
  // creates its own watcher in daemon_loop, so none is set up for it here.
  const bool daemon = !opts->command || std::holds_alternative<DaemonArgs>(*opts->command);
  // Declared outside the condition so that the watcher lives until run has returned.
  std::optional<platform::TerminationWatcher> ends_command;
  // Ends the process at once with the usual status for a signal: 130 for SIGINT (2) and 143 for
  // SIGTERM (15).
  if (!daemon) ends_command.emplace([](int sig) { std::_Exit(128 + sig); });
  return run(*opts, profile);
}

}  // namespace hl::sync::app
