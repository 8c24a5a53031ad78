// hl-desk's configuration file config.toml: the record, its defaults, the strict reader, the
// renderer of the whole file, the atomic write that every writer uses, and the once-per-process
// load behind user_config(). Log target "hl_desk_lib".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/product.h"
#include "hl/models/result.h"
#include "hl/models/fatal.h"

namespace hl::desk {

namespace fs = std::filesystem;

// One element of [autostart] modules: a plain name, or an inline table with name and args.
struct ModuleEntry {
  enum class Kind { Name, Full };
  Kind kind = Kind::Name;
  std::string name;
  std::string args;  // Full only; "" when the table has no args

  static ModuleEntry plain(std::string name) { return {Kind::Name, std::move(name), {}}; }
  static ModuleEntry full(std::string name, std::string args) { return {Kind::Full, std::move(name), std::move(args)}; }
  bool operator==(const ModuleEntry&) const = default;
};

struct AutostartConfig {
  bool enabled = true;
  bool minimized = true;
  std::vector<ModuleEntry> modules;
  bool operator==(const AutostartConfig&) const = default;
};

struct UpdatesConfig {
  bool auto_download = true;
  bool operator==(const UpdatesConfig&) const = default;
};

struct UserConfig {
  uint16_t port = models::kDefaultPort;
  std::vector<fs::path> discovery_paths;
  AutostartConfig autostart;
  std::map<std::string, std::string> module_args;  // module name -> argument string
  UpdatesConfig updates;
  bool operator==(const UserConfig&) const = default;
};

// "$HOME/hl-modules", "$HOME/.local/share/Programs/Hourloom-Desk",
// "$HOME/.local/share/Programs/Hourloom"; empty when HOME is unset, empty or not UTF-8.
std::vector<fs::path> default_discovery_paths();
UserConfig default_user_config();

// Reads the whole file text. Unknown keys are skipped; the error names the problem, and for a
// syntax error its line and column.
hl::Result<UserConfig, std::string> parse_user_config(std::string_view text);

// The whole file in its fixed layout.
std::string render_user_config(const UserConfig& config);
// Renders and stores with write_file_atomically; creates no folder.
hl::Result<void, std::string> write_user_config(const UserConfig& config, const fs::path& path);

// Replaces the file at `path` (after following symbolic links, at most 40 steps) whole or not
// at all, through ".<name>.tmp-<pid>" beside it; keeps the target's permissions. The temporary
// file is created exclusively and never through a link. No temporary file survives a failure.
hl::Result<void, std::string> write_file_atomically(const fs::path& path, std::string buffer);

// What loading found.
struct LoadedUserConfig {
  UserConfig config;
  bool first_run = false;  // the file did not exist; the defaults were written
  // Set when the defaults are used although the file exists: the warning for the log.
  std::optional<std::string> warning;
  bool malformed = false;  // the warning is a parse error (GUI mode shows a dialog for it)
};

// Loads the file at `path`. Only a file that does not exist counts as missing: then its folder
// is created and the defaults written. A file that exists but cannot be read, or does not
// parse, gives the defaults in memory and leaves the file as it was.
Startup<LoadedUserConfig> load_user_config_at(const fs::path& path);

// Loaded on the first call from config_file_path(), which also sets first_run() and
// logs the warning; read-only afterwards. A failure to write the defaults stops the program.
const UserConfig& user_config();
// Whether the file that user_config() loaded did not parse (the defaults are in use).
bool user_config_malformed();

// Records in [autostart] modules of config.toml that module `name` shall (`wanted`) or shall
// not start automatically, keeping the file's layout; logs the outcome.
void record_autostart_change(const std::string& name, bool wanted);

// CONFIG_EDIT_LOCK: held for the whole of every in-place edit of config.toml (read, edit,
// check, write). Taken after the manager lock, never before it.
std::mutex& config_edit_lock();

}  // namespace hl::desk
