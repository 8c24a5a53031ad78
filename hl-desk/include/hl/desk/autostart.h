// Start at login: the XDG autostart entry (~/.config/autostart/<name>.desktop, its Exec= line
// the command) on Linux, the value of the Run key on Windows, the agreement between that entry and `enabled` of [autostart] in config.toml,
// the tray's "Start at login" item and the repair of an entry that starts another copy.
// Log target "hl_desk_lib::autostart".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/desk/tray_menu.h"
#include "hl/models/result.h"

namespace hl::desk::autostart {

namespace fs = std::filesystem;

inline constexpr std::string_view kLog = "hl_desk_lib::autostart";
inline constexpr std::string_view kLegacyName = "hl-desk";

// ---- The entry's command (an Exec= value) ----

// The program's path as text (without quotes or escapes) and the offset in the Exec value of
// the first character after the program's part.
struct ParsedCommand {
  std::string program;
  size_t args_start = 0;
  bool operator==(const ParsedCommand&) const = default;
};

// How an entry's command is written: an Exec= value of a desktop entry (Linux), whose quoted
// program has \" \` \$ \\ and %% escaped, or the data of a Run-key value (Windows), whose quoted
// program is the text up to the next quote.
enum class CommandSyntax { DesktopEntry, RunValue };

// A command (for an Exec= value, after the file's string escapes are undone): a program path in
// double quotes (with the syntax's escapes undone) or up to the first white space, then
// blank-separated arguments. Nothing for an empty value, an unclosed or empty quote, or a quote
// followed directly by other text.
std::optional<ParsedCommand> parse_command(std::string_view exec, CommandSyntax syntax = CommandSyntax::DesktopEntry);
// The command that starts `program` with `args` ("" or " --profile work"): the quoted program,
// escaped as the syntax wants, then the arguments unchanged.
std::string exec_command(std::string_view program, std::string_view args,
                         CommandSyntax syntax = CommandSyntax::DesktopEntry);
// "hl", "hl-desk", "hl.AppImage", "hl-desk.exe", "hl-*.AppImage" after the last / or \.
bool is_own_executable(std::string_view path);
// Equal as paths component by component, else both canonical on disk and equal.
bool runs_current_exe(std::string_view program, const fs::path& exe);
// The Exec value `exec` rewritten to start `exe` with its old arguments byte for byte, or
// "non-UTF-8 executable path" / "unrecognized autostart command".
hl::Result<std::string, std::string> refreshed_command(std::string_view exec, const fs::path& exe,
                                                       CommandSyntax syntax = CommandSyntax::DesktopEntry);

// The text of one Desktop Entry value written into the file (\\, \n, \t, \r escaped) and back.
std::string escape_entry_value(std::string_view value);
std::string unescape_entry_value(std::string_view text);

// ---- The system's side ----

// What start at login needs of the system. Errors are texts.
class Facility {
 public:
  virtual ~Facility() = default;
  // The entry `name` exists and is not switched off (Hidden=true, X-GNOME-Autostart-enabled=false).
  virtual hl::Result<bool, std::string> is_enabled(std::string_view name) = 0;
  // Writes this program's entry (configured name, executable and arguments).
  virtual hl::Result<void, std::string> enable() = 0;
  // Removes this program's entry; a missing one is success.
  virtual hl::Result<void, std::string> disable() = 0;
  // The Exec value of entry `name` with the file's escapes undone; nothing when it is missing.
  virtual std::optional<std::string> read_command(std::string_view name) = 0;
  // Replaces the Exec value of entry `name`, keeping the file's other lines.
  virtual hl::Result<void, std::string> write_command(std::string_view name, const std::string& exec) = 0;
  // Removes entry `name`; a missing one is success.
  virtual hl::Result<void, std::string> remove(std::string_view name) = 0;
  // How the entries' commands are written.
  virtual CommandSyntax syntax() const { return CommandSyntax::DesktopEntry; }
};

// Entries as files `<folder>/<name>.desktop`.
class XdgAutostart final : public Facility {
 public:
  XdgAutostart(fs::path folder, std::string name, fs::path program, std::vector<std::string> args);
  // $XDG_CONFIG_HOME/autostart when that is absolute, else $HOME/.config/autostart.
  static std::optional<fs::path> default_folder();
  fs::path entry_path(std::string_view name) const;

  hl::Result<bool, std::string> is_enabled(std::string_view name) override;
  hl::Result<void, std::string> enable() override;
  hl::Result<void, std::string> disable() override;
  std::optional<std::string> read_command(std::string_view name) override;
  hl::Result<void, std::string> write_command(std::string_view name, const std::string& exec) override;
  hl::Result<void, std::string> remove(std::string_view name) override;

 private:
  fs::path folder_;
  std::string name_;
  fs::path program_;
  std::vector<std::string> args_;
};

// Entries as string values of the current user's Run key (Windows), each the quoted executable
// and its arguments. The system's list of start-up applications may switch a value off.
class RunKeyAutostart final : public Facility {
 public:
  RunKeyAutostart(std::string name, fs::path program, std::vector<std::string> args);

  hl::Result<bool, std::string> is_enabled(std::string_view name) override;
  hl::Result<void, std::string> enable() override;
  hl::Result<void, std::string> disable() override;
  std::optional<std::string> read_command(std::string_view name) override;
  hl::Result<void, std::string> write_command(std::string_view name, const std::string& exec) override;
  hl::Result<void, std::string> remove(std::string_view name) override;
  CommandSyntax syntax() const override { return CommandSyntax::RunValue; }

 private:
  std::string name_;
  fs::path program_;
  std::vector<std::string> args_;
};

// "hl-desk" for the default profile, else "hl-desk-<profile>" (current_profile).
std::string entry_name();
// The facility for this run: this executable, "--profile P" for a profile other than default.
// Installed once by the GUI start; tests install their own.
void set_facility(std::shared_ptr<Facility> facility);
std::shared_ptr<Facility> facility();

// ---- Config side ----

// `text` with the first `enabled` line of [autostart] (or a top-level `autostart.enabled`)
// replaced by `enabled = W` in the line's indentation and ending; nothing when no line matches.
std::optional<std::string> patch_enabled_line(std::string_view text, bool enabled);
// Writes `enabled` into config.toml: the one-line patch when it parses back to W, else the
// whole file rendered again. Under CONFIG_EDIT_LOCK.
hl::Result<void, std::string> persist_enabled(bool enabled);

// ---- The switch ----

// Asks the facility; a success is cached for the tray item.
hl::Result<bool, std::string> read_state(Facility& f);
hl::Result<void, std::string> apply(Facility& f, bool wanted);
// The system first, then the file; a failed file write puts the system back.
hl::Result<bool, std::string> set(Facility& f, bool wanted);
// The body of the page command: set, then the tray checkmark.
hl::Result<bool, std::string> set_autostart_enabled_cmd(Facility& f, bool wanted);

// The "Start at login" item's checkmark: the cached state, else a query, else `configured`.
bool menu_checked(Facility& f, bool configured);
// The newest "Start at login" item; its checkmark follows the switch.
void store_item(std::shared_ptr<manager::CheckItem> item);
void update_checkmark(bool checked);
// A click on the item; `dialog` shows a failure ("Autostart", text).
void on_tray_click(Facility& f, const std::function<void(const std::string&, const std::string&)>& dialog);

// ---- Start-up ----

// Whether the command line `command` names profile `profile` with "--profile".
bool entry_has_profile_arg(std::string_view command, std::string_view profile);
// Moves the older entry "hl-desk" that starts this profile to this profile's own name.
// nullopt: nothing to migrate.
hl::Result<std::optional<bool>, std::string> migrate_legacy_entry(Facility& f, std::string_view profile);
// Reconciles the entry with `configured` at start; every failure is logged.
void sync_on_startup(Facility& f, bool configured, bool first_run, const std::optional<fs::path>& exe);

// The cache of the system's state, for tests.
void forget_cached_state();

}  // namespace hl::desk::autostart
