// Preparing the in-process server: the port rule and probe, the first-run import of the older
// server's database, the dashboard folder and address, and the two server settings that
// hl-desk reads and writes. Log target "hl_desk_lib".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hl/datastore/datastore.h"
#include "hl/desk/config_edit.h"
#include "hl/desk/cli_args.h"
#include "hl/models/result.h"
#include "hl/platform/termination.h"
#include "hl/server/config.h"
#include "hl/server/endpoints/server.h"

namespace hl::desk {

// What the server is launched with.
struct ServerLaunch {
  std::unique_ptr<server::endpoints::ServerState> state;
  std::string dashboard_url;
  server::HLConfig config;  // its port is the chosen one
  std::string db_path;
  // Ends the program (status 0) on a termination request until it is dropped, which the caller
  // does once the server runs: the rest of the start may still wait on the database too.
  std::unique_ptr<platform::TerminationWatcher> during_start;
};

// A failure of the preparation: a text for the caller to show, or a stop of the program.
struct LaunchError {
  bool stop = false;
  std::string text;
};

// `--port`, else 5666 for the testing profile, else the configuration's port.
uint16_t choose_port(const CliArgs& cli, const UserConfig& config);

// True when a listener could be bound to 127.0.0.1:port (it is closed again at once), false
// when the address is in use; any other failure is the system's error text.
hl::Result<bool, std::string> check_port_free(uint16_t port);

// "http://localhost:<port>/", with the query pair token=<key, form-encoded> when the key is
// present and not empty.
std::string dashboard_url(uint16_t port, const std::optional<std::string>& api_key);
std::string form_urlencode(std::string_view text);

// HL_WEBUI_DIR: the folder it names when it is set and UTF-8 (logged "Using webui path: {}"),
// or nullopt for the built-in dashboard (logged "Using bundled assets"). The error is the
// folder that cannot be found.
hl::Result<std::optional<std::filesystem::path>, std::string> dashboard_folder();

// Imports the older server's database into a fresh database of the default profile (or one
// whose history recovery is pending) through a datastore opened and closed here; at most once
// per process, kept by `tried`.
void import_legacy_on_first_run(const std::string& db_path, std::string_view profile, bool testing,
                                std::atomic<bool>& tried);
void import_legacy_on_first_run(const std::string& db_path, std::string_view profile, bool testing);

void log_profile(std::string_view profile, uint16_t port);

// "settings.hl-notify" member "enabled" when it is a JSON boolean; false in every other case.
bool read_notify_setting(const datastore::Datastore& datastore);
// Sets that member, keeping the others; false (after an error line) when the datastore fails.
bool write_notify_setting(const datastore::Datastore& datastore, bool enabled);
// "settings.supporter" holding the JSON value true.
bool read_supporter_setting(const datastore::Datastore& datastore);

// What the user is told when the database at `db_path` cannot be opened: the reason, the file,
// what they can do, and that the file was left as it is.
std::string database_open_failure(std::string_view db_path, const datastore::OpenFailure& failure);

// Everything before the server starts, for the window and tray modes. The dashboard folder is
// checked before any database file is touched. A termination request meanwhile ends the
// program (status 0), and so until the caller drops the launch's `during_start`: the caller
// keeps the termination signals blocked in every thread until then.
hl::Result<ServerLaunch, LaunchError> prepare_server_launch(const UserConfig& config, const CliArgs& cli);

}  // namespace hl::desk
