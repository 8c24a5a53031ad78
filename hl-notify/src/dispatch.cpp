// The program entry and the command dispatch: configuration, client, server wait, the server
// setting, then the service or one check-in.
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "hl/models/text.h"
#include "hl/notify/categories.h"
#include "hl/notify/checkins.h"
#include "hl/notify/cli.h"
#include "hl/notify/logging.h"
#include "hl/notify/service.h"
#include "hl/models/product.h"
#include "hl/platform/known_folders.h"
#include "hl/platform/system.h"
#include "text.h"

namespace hl::notify {

// Carries the program from its arguments to its exit status. After parsing, main sets up the
// logger and the environment and calls dispatch_command, which loads the local configuration,
// creates the client, waits for the server, lets the server's setting replace the local one, and
// ends in run_service or a single check-in. Failures after parsing come back as a Failure, and
// main prints its report to standard error and returns 1. The wait has to precede the setting
// request, since a server that is not up yet would look like one without a setting.
std::string Failure::report() const {
  std::string out = "Error: " + message + "\n";
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    for (const std::string& c : causes) out += "    " + c + "\n";
  }
  return out;
}

// A missing name and an empty one both become "unknown", so the bucket id and the lease that
// run_service builds from it have a host part either way.
std::string local_hostname() {
  auto name = platform::known_folders()->computer_name();
  if (!name || name->empty()) return "unknown";
  return models::utf8_lossy_per_byte(*name);
}

namespace {

Failure fail(std::string message) { return Failure{std::move(message), {}}; }

// A check-in asks once and fails at once; only the service is patient. Three startup waits mean
// four attempts, with a sleep after each of the first three failures.
Result<void, Failure> wait_for_server(const client::blocking::HlClient& client, Command command, const Environment& env) {
  if (command != Command::Start) {
    auto info = client.get_info();
    if (!info) return err(fail(info.error().full_text()));
    return {};
  }
  const size_t attempts = env.startup_waits.size() + 1;
  for (size_t n = 1;; ++n) {
    auto info = client.get_info();
    if (info) return {};
    // This test must stay ahead of the subscript below: with two waits, attempts is 3, so n - 1 is
    // read only as 0 or 1. An empty wait list fails on the first refusal.
    if (n == attempts) return err(Failure{fmt::format("Hourloom server unavailable after {} startup attempts", attempts), {info.error().full_text()}});
    const auto wait = env.startup_waits[n - 1];
    log::warn(kLog, "Hourloom server not ready (attempt {}/{}): {}; retrying in {}s", n, attempts, info.error().full_text(),
              std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    std::this_thread::sleep_for(wait);
  }
}

// The server's value replaces the local configuration as a whole; no fields are merged here. A
// request error, a null value or a malformed one leaves the local configuration in force, so none
// of them stops the program.
NotificationConfig apply_server_config(const client::blocking::HlClient& client, NotificationConfig local) {
  auto value = client.get_setting("hl-notify");
  if (!value) {
    // An error answer (a refused key, a failing server) is no setting: the local file stands.
    log::debug(kLog, "No hl-notify config on server (using local TOML): {}", value.error().full_text());
    return local;
  }
  if (value->is_null()) {
    log::debug(kLog, "No hl-notify config on server (using local TOML)");
    return local;
  }
  auto server = read_config_json(*value);
  if (!server) {
    log::warn(kLog, "Server hl-notify config is malformed, falling back to local config: {}", server.error());
    return local;
  }
  log::info(kLog, "Loaded configuration from Hourloom settings API (overrides local TOML)");
  return std::move(*server);
}

}  // namespace

Result<void, Failure> dispatch_command(const Cli& cli, const Environment& env) {
  const Command command = cli.command.value_or(Command::Start);
  const bool checkin = command != Command::Start;
  // An explicit port wins over both testing flags. The flag given with the command counts only for
  // check-ins; for the service, only the general one selects the testing port.
  const uint16_t port = cli.port ? *cli.port : (cli.testing || (checkin && cli.command_testing)) ? models::kTestingPort : models::kDefaultPort;

  auto loaded = load_local_config(cli.config);
  if (!loaded) return err(fail(loaded.error()));

  auto client = client::blocking::HlClient::create("127.0.0.1", port, checkin ? "hl-notify-checkin" : "hl-notify",
                                                   std::nullopt);
  if (!client) return err(fail(fmt::format("Failed to create client: {}", client.error().text())));

  if (auto up = wait_for_server(*client, command, env); !up) return err(up.error());

  NotificationConfig config = apply_server_config(*client, std::move(loaded->config));
  // Tested after the server's setting is applied, so that setting can switch notifications on or
  // off against the local file. Being disabled is a success, for check-ins too: the exit status is
  // 0.
  if (!config.enabled) {
    log::info(kLog, "Notifications disabled; set enabled = true in hl-notify settings to opt in");
    return {};
  }
  const std::string hostname = local_hostname();

  auto counters = std::make_shared<StatusCounters>(env.clock->now());
  Delivery delivery(cli.output_only, cli.output_only ? nullptr : env.toaster, counters, *env.clock, env.out_fd);
  Notifier notifier(delivery);
  notifier.enable();

  if (command == Command::Start) return run_service(*client, hostname, config, notifier, env);

  delivery.print_unshown();
  TimeQueries times(*client, hostname, *env.clock);
  auto sent = command == Command::Checkin ? send_checkin(notifier, times, "Time today", times.today())
                                          : send_detailed_checkin(notifier, times);
  if (!sent) return err(fail(sent.error()));
  return {};
}

int main(int argc, char** argv) {
  hl::platform::limit_memory_pools(hl::platform::kProgramMemoryPools);
  // With argc at 0 the range starts at argv itself and is empty; skipping a program name that is
  // not there would put its start past its end.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cli = parse_cli(args);
  if (!cli) {
    std::fputs(cli.error().text.c_str(), cli.error().status == 0 ? stdout : stderr);
    std::fflush(stdout);
    return cli.error().status;
  }
  // A write to a closed standard output is an error of that write, not the end of the process.
  platform::ignore_broken_pipes();

  auto logged = logging::init_logger(cli->verbose);
  if (!logged) {
    std::fputs(Failure{logged.error(), {}}.report().c_str(), stderr);
    return 1;
  }
  log::info(kLog, "Starting...");
  SystemClock clock;
  Environment env;
  // The environment keeps a bare pointer, so the clock has to live in main until dispatch_command
  // returns.
  env.clock = &clock;
  if (!cli->output_only) env.toaster = make_libnotify_toaster();
  auto result = dispatch_command(*cli, env);
  if (!result) {
    log::error(kLog, "Fatal error: {}", result.error().message);
    log::flush();
    std::fputs(result.error().report().c_str(), stderr);
    return 1;
  }
  log::flush();
  return 0;
}

}  // namespace hl::notify
