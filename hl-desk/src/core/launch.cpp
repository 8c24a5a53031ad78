// Server launch preparation: port rule and probe, first-run legacy import, dashboard folder
// and address, and the hl-notify and supporter settings.
#include "hl/desk/launch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "hl/desk/log_target.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/platform/path_text.h"
#include "hl/platform/ports.h"
#include "hl/platform/system.h"
#include "hl/platform/termination.h"
#include "hl/server/device_id.h"
#include "hl/server/dirs.h"
#include "hl/models/text.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"

namespace hl::desk {

namespace fs = std::filesystem;

// Gathers and checks what the server needs before it starts. prepare_server_launch goes through
// configuration, port probe, database path, dashboard folder, legacy import, device id and
// database open in that order; the first failure ends it with a LaunchError, and success yields a
// ServerLaunch that owns the results. The other functions do one step each or read and write
// single settings through a Datastore that the caller passes in. For the port, a value in `cli`
// wins over the testing port, which wins over the user's configuration.
uint16_t choose_port(const CliArgs& cli, const UserConfig& config) {
  if (cli.port) return *cli.port;
  if (cli.testing) return models::kTestingPort;
  return config.port;
}

// Keeps two bad outcomes apart: an error means that the probe itself failed, while a value of
// false means that the probe worked and the port is taken.
hl::Result<bool, std::string> check_port_free(uint16_t port) {
  auto free = platform::loopback_port_free(port);
  if (!free) return hl::err(models::os_error(free.error()));
  return *free;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte. For example `a
// b&c` gives `a+b%26c`, and the two bytes C3 A9 give `%C3%A9`.
std::string form_urlencode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // Bytes from 0x80 up may be negative as plain char; the cast keeps the range tests and the
    // two-digit hex output right.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      out += ch;
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string dashboard_url(uint16_t port, const std::optional<std::string>& api_key) {
  std::string url = fmt::format("http://localhost:{}/", port);
  // An absent key and an empty key both leave the address without a query. The key is encoded
  // because a raw `&`, `+` or `#` in it would change what the query means.
  if (api_key && !api_key->empty()) url += "?token=" + form_urlencode(*api_key);
  return url;
}

// Has three outcomes: an empty optional when the variable is unset (bundled assets), the path when
// it exists, and an error that carries the text of the path when it does not exist or cannot be
// looked up.
hl::Result<std::optional<fs::path>, std::string> dashboard_folder() {
  auto dir = platform::env_text("HL_WEBUI_DIR");
  if (!dir) {
    log::info(kLog, "Using bundled assets");
    return std::optional<fs::path>();
  }
  std::error_code looked;
  if (!fs::exists(fs::path(*dir), looked) || looked) return hl::err(std::move(*dir));
  log::info(kLog, "Using webui path: {}", *dir);
  return std::optional<fs::path>(fs::path(*dir));
}

void import_legacy_on_first_run(const std::string& db_path, std::string_view profile, bool testing,
                                std::atomic<bool>& tried) {
  // The profile is tested first: the recovery check looks into (and creates) the default
  // profile's server folder, which a run of another profile leaves alone.
  if (profile != models::kDefaultProfile || testing) return;
  std::error_code looked;
  const bool exists = fs::exists(fs::path(db_path), looked) && !looked;
  const bool recovery_pending = server::dirs::windows_recovery_pending();
  // An existing database goes on to the import only while a recovery is pending; a missing one
  // always goes on.
  if (exists && !recovery_pending) return;
  // The flag is claimed only after the checks above, so a call that needs no import does not use
  // up the one attempt. The exchange lets a single caller through even when several arrive
  // together.
  if (tried.exchange(true)) return;

  datastore::DatastoreOptions options;
  options.legacy_import = true;
  if (!exists) {
    log::info(kLog, "Fresh database; looking for an older server's database to import");
  } else {
    log::info(kLog,
              "The database was moved from the location used by v0.14.0; running the import of the older "
              "server's database that this version skipped (if such a database exists)");
    // Set only for a database that already exists; a fresh one takes the ordinary legacy import.
    options.force_legacy_import = true;
  }
  // This datastore serves the import check alone and is closed before returning, so the caller can
  // open the same path afterwards. A failed bucket read is only logged and does not stop the
  // start.
  auto ds = datastore::Datastore::new_with_options(fs::path(db_path), options);
  if (auto buckets = ds.get_buckets())
    log::info(kLog, "Database has {} buckets after the import check", buckets->size());
  else
    log::warn(kLog, "Could not read buckets after import check: {}", buckets.error().debug_string());
  ds.close();
}

void import_legacy_on_first_run(const std::string& db_path, std::string_view profile, bool testing) {
  // One flag for the whole process: later calls of this overload share it, whichever path they
  // pass.
  static std::atomic<bool> legacy_import_tried{false};
  import_legacy_on_first_run(db_path, profile, testing, legacy_import_tried);
}

// The default profile logs nothing. A named profile gets the info line, and also the warning when
// its port equals the default one; the testing profile is never warned.
void log_profile(std::string_view profile, uint16_t port) {
  if (profile == models::kTestingProfile) log::info(kLog, "Running in testing mode (port {})", port);
  else if (profile != models::kDefaultProfile) log::info(kLog, "Running with profile '{}' (port {})", profile, port);
  if (profile != models::kDefaultProfile && profile != models::kTestingProfile && port == models::kDefaultPort)
    log::warn(kLog,
              "profile '{}' is using port 5600; set `port` in its config or pass --port so it can run alongside "
              "the default instance",
              profile);
}

namespace {
// A failed read and a text that is not valid JSON both become nullopt, so the readers below answer
// false for them.
std::optional<models::Json> setting(const datastore::Datastore& ds, const std::string& key) {
  auto value = ds.get_key_value(key);
  if (!value) return std::nullopt;
  auto json = models::parse_json(*value);
  if (!json) return std::nullopt;
  return std::move(*json);
}
}  // namespace

bool read_notify_setting(const datastore::Datastore& ds) {
  auto v = setting(ds, "settings.hl-notify");
  if (!v || !v->is_object()) return false;
  auto it = v->find("enabled");
  // Only a JSON true counts: `{"enabled": true}` gives true, while `{"enabled": 1}`, a missing
  // field or a value that is not an object gives false.
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

// Writes the same key and field that read_notify_setting looks at. A failure is logged here, so
// the caller needs the result only to know whether the change was stored.
bool write_notify_setting(const datastore::Datastore& ds, bool enabled) {
  auto r = ds.set_key_value_field("settings.hl-notify", "enabled", models::Json(enabled));
  if (r) return true;
  log::error(kLog, "Failed to write hl-notify.enabled: {}", r.error().debug_string());
  return false;
}

// Here the stored value is itself the boolean, not an object with a field as for hl-notify.
bool read_supporter_setting(const datastore::Datastore& ds) {
  auto v = setting(ds, "settings.supporter");
  return v && v->is_boolean() && v->get<bool>();
}

// Joins the path, the cause reported by the datastore and advice chosen by the kind of failure
// into one text for the user.
std::string database_open_failure(std::string_view db_path, const datastore::OpenFailure& failure) {
  std::string_view advice;
  switch (failure.cause) {
    case datastore::OpenFailure::Cause::DiskFull:
      advice = "Its disk is full: free some space on it, then start Hourloom again.";
      break;
    case datastore::OpenFailure::Cause::Locked:
      advice = "Another program holds it: close that program, then start Hourloom again.";
      break;
    case datastore::OpenFailure::Cause::Other:
      advice =
          "Check that it is an Hourloom database and that you may read and write it and its folder. If it is "
          "damaged, restore a backup, recover it with `sqlite3 <db> .recover | sqlite3 <new db>`, or move it "
          "aside to start with an empty database.";
      break;
  }
  return fmt::format("Failed to open the database {}: {}. {} The file was left as it is.", db_path, failure.message,
                     advice);
}

hl::Result<ServerLaunch, LaunchError> prepare_server_launch(const UserConfig& user, const CliArgs& cli) {
  // The start may wait long (a database that another program holds, the older server's import):
  // a termination request meanwhile ends the program at once, since nothing runs yet that
  // could lose anything. The shells take the requests themselves once the server runs.
  auto during_start = std::make_unique<platform::TerminationWatcher>([](int signal) {
    log::info(kLog, "Received SIG{} before the server started: stopping now", platform::signal_name(signal));
    log::flush();
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, so the log and stderr
    // are flushed by hand just before.
    std::_Exit(0);
  });
  // The two helpers differ only in the first field of LaunchError: false here, true in stop_with.
  // Keep each step on its own helper, because the caller receives that field.
  auto failure = [](std::string text) { return hl::err(LaunchError{false, std::move(text)}); };
  auto stop_with = [](std::string text) { return hl::err(LaunchError{true, std::move(text)}); };

  auto config = server::load_config(cli.profile);
  if (!config) return stop_with(config.error().message);
  const uint16_t port = choose_port(cli, user);
  // The chosen port replaces the one loaded from the server configuration, so the configuration
  // handed on names the port that was probed and that the dashboard address uses.
  config->port = port;

  auto free = check_port_free(port);
  if (!free) return failure(fmt::format("Failed to check port availability: {}", free.error()));
  if (!*free) return failure(fmt::format("Port {} is already in use", port));

  auto db = server::dirs::get_db_path(cli.profile);
  // Only an error has details to log; a successful result that holds no path gives the same
  // failure text without a log line.
  if (!db) log::error(kLog, "{}", db.error().message);
  if (!db || !*db) return failure("Failed to get db path");
  const std::optional<std::string> db_text = platform::path_utf8(**db);
  if (!db_text) return failure("Database path is not valid UTF-8");
  const std::string& db_path = *db_text;

  // Before the import, which would create the database file.
  auto webui = dashboard_folder();
  if (!webui) return failure("Path set via env var HL_WEBUI_DIR does not exist");

  import_legacy_on_first_run(db_path, cli.profile, cli.testing);
  auto device_id = server::get_device_id();
  if (!device_id) return stop_with(device_id.error().message);

  datastore::Datastore ds(fs::path(db_path), false);
  // The open is awaited before the datastore moves into the server state, so a disk, lock or
  // damage problem comes back as a failure with advice.
  if (auto opened = ds.wait_until_open(); !opened) return failure(database_open_failure(db_path, opened.error()));
  ServerLaunch launch;
  launch.state = std::make_unique<server::endpoints::ServerState>(std::move(ds), std::move(*webui), *device_id);
  log_profile(cli.profile, port);
  // A reference into `config`: it must be used before `config` is moved into the result below.
  const auto& key = config->auth.api_key;
  if (key && !key->empty()) log::info(kLog, "Bootstrapping hl-webui API token into dashboard URL");
  launch.dashboard_url = dashboard_url(port, key);
  launch.config = std::move(*config);
  launch.db_path = std::move(db_path);
  // Handing the watcher over keeps it alive past this function. On every earlier return the local
  // pointer destroys it.
  launch.during_start = std::move(during_start);
  return launch;
}

}  // namespace hl::desk
