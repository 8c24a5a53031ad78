// Start at login on XDG autostart entries, kept in agreement with [autostart] enabled.
#include "hl/desk/autostart.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "hl/desk/config_edit.h"
#include "hl/desk/dirs.h"
#include "hl/desk/cli_args.h"
#include "hl/desk/database_shutdown.h"
#include "hl/desk/process_values.h"
#include "hl/desk/profile.h"
#include "hl/desk/stop.h"
#include "hl/models/log.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/models/text.h"
#include "hl/platform/path_text.h"
#include "hl/platform/run_at_login.h"
#include "hl/platform/system.h"
#include "core/text.h"

namespace hl::desk::autostart {

namespace {

// Keeps the system's start-at-login registration and the config's [autostart] enabled in step.
// XdgAutostart works on .desktop files and RunKeyAutostart on Run values; the switch and the
// start-up code work on a Facility and pass its syntax to the command parser. set() changes the
// system first, reads it back and only then writes the config, while sync_on_startup() lets the
// system's state win except on a first run. The last state read, the tray item and the facility
// are shared through cache(), each behind its own mutex. set_facility() has to run before
// facility(), which calls stop() when none is registered.
constexpr std::string_view kGroup = "[Desktop Entry]";

const char* word(bool b) { return b ? "true" : "false"; }

hl::Result<std::string, std::string> read_file(const fs::path& path) {
  // Binary mode keeps "\r\n" as it stands, so the rewriters below can give each line back with its
  // own ending.
  std::ifstream in(path, std::ios::binary);
  if (!in) return hl::err(std::string(std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a file with their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // The last line may lack a line feed: "a\nb" gives "a\n" and "b". Joining the pieces gives the
    // text back byte for byte, which write_command() and patch_enabled_line() rely on. The views
    // point into `text`, which must outlive them.
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

std::string_view without_ending(std::string_view line) {
  // The line feed has to go first, or the "\r" of "\r\n" would not be at the end yet.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The key of a "Key=Value" line of the [Desktop Entry] group and where its value starts.
struct EntryLine {
  std::string_view key, value;
};
std::optional<EntryLine> entry_line(std::string_view line) {
  line = without_ending(line);
  // Splits at the first '=', so the value may hold more of them: "Exec = hl --a=b" gives the key
  // "Exec" and the value "hl --a=b". Blanks before the key and after the value are kept.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  std::string_view value = line.substr(eq + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return EntryLine{key, value};
}

// Calls `f(key, value)` for every line of the [Desktop Entry] group.
template <class F>
void for_each_entry_line(std::string_view text, F&& f) {
  bool in_group = false;
  for (std::string_view line : lines_of(text)) {
    std::string_view t = without_ending(line);
    if (t.starts_with('[')) {
      // The header must match to the last character. Any other group switches the flag off again,
      // so an Exec of a further group is not taken for the entry's own.
      in_group = t == kGroup;
      continue;
    }
    if (!in_group) continue;
    if (auto e = entry_line(line)) f(*e, line);
  }
}

// Three mutexes, because update_checkmark() calls into the item while it holds item_mu; the cached
// state and the facility stay reachable meanwhile.
struct Cache {
  std::mutex mu;
  // Empty means unknown: menu_checked() then asks the system.
  std::optional<bool> os_state;  // AUTOSTART_OS_STATE
  std::mutex item_mu;
  std::shared_ptr<manager::CheckItem> item;  // AUTOSTART_ITEM
  std::mutex facility_mu;
  std::shared_ptr<Facility> facility;
};
Cache& cache() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static Cache* c = new Cache();
  return *c;
}

void set_cached_state(std::optional<bool> state) {
  std::lock_guard lk(cache().mu);
  cache().os_state = state;
}

}  // namespace

// ---- Exec values ----

std::string escape_entry_value(std::string_view value) {
  std::string out;
  // This is the outer of two layers: exec_command() quotes the program first, then the whole value
  // is escaped here. One backslash in a path becomes two by the quoting and four in the file;
  // read_command() and parse_command() undo the layers in the reverse order.
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_entry_value(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps its backslash, so nothing of the value is lost.
      default: out += '\\', out += text[i];
    }
  }
  return out;
}

// Splits off the program and gives the offset where the rest starts, leading blank included, so
// that refreshed_command() can carry the arguments over unchanged. `"/opt/a b/hl" --x` gives the
// program `/opt/a b/hl` and args_start 13, the blank after the closing quote.
std::optional<ParsedCommand> parse_command(std::string_view exec, CommandSyntax syntax) {
  const bool escapes = syntax == CommandSyntax::DesktopEntry;
  size_t i = 0;
  while (size_t n = text::white_space_at(exec.substr(i))) i += n;
  if (i == exec.size()) return std::nullopt;
  ParsedCommand parsed;
  if (exec[i] == '"') {
    ++i;
    bool closed = false;
    while (i < exec.size()) {
      char c = exec[i];
      if (c == '"') {
        closed = true;
        ++i;
        break;
      }
      // Only these four characters can be escaped inside the quotes; before anything else the
      // backslash stands for itself. In a Run value each backslash does, since it separates the
      // parts of a path.
      if (escapes && c == '\\' && i + 1 < exec.size() &&
          std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        parsed.program += exec[i + 1];
        i += 2;
        continue;
      }
      // exec_command() doubles a percent sign, as a single one starts a field code in an Exec
      // line.
      if (escapes && c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
        parsed.program += '%';
        i += 2;
        continue;
      }
      parsed.program += c;
      ++i;
    }
    // An unclosed quote or an empty program makes the whole command unusable, not just the rest of
    // it.
    if (!closed || parsed.program.empty()) return std::nullopt;
  } else {
    size_t start = i;
    while (i < exec.size() && text::white_space_at(exec.substr(i)) == 0) ++i;
    parsed.program = std::string(exec.substr(start, i - start));
  }
  // Only the quoted form can get here with text glued to the program, as in `"/a"b`; it is refused
  // because the program's end would be unclear.
  if (i < exec.size() && text::white_space_at(exec.substr(i)) == 0) return std::nullopt;
  parsed.args_start = i;
  return parsed;
}

std::string exec_command(std::string_view program, std::string_view args, CommandSyntax syntax) {
  // Nothing is escaped in this form, so the caller has to refuse a program that holds a quote;
  // RunKeyAutostart::enable() and refreshed_command() both do. In either form `args` must bring
  // its own leading blank.
  if (syntax == CommandSyntax::RunValue) return fmt::format("\"{}\"{}", program, args);
  std::string out = "\"";
  for (char c : program) {
    // With the percent rule below, `/x/50%$` becomes `"/x/50%%\$"`, which parse_command() turns
    // back into the same path.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  out += args;
  return out;
}

bool is_own_executable(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name == "hl" || name == "hl-desk" || name == "hl.AppImage" || name == "hl-desk.exe") return true;
  // The shortest name that passes is "hl-.AppImage", 3 + 9 = 12 characters. Upper and lower case
  // count as different here and above.
  return name.starts_with("hl-") && name.ends_with(".AppImage") && name.size() >= 12;
}

bool runs_current_exe(std::string_view program, const fs::path& exe) {
  auto components = [](std::string_view p) {
    std::vector<std::string_view> parts;
    // Kept apart from the parts, since "/a/hl" and "a/hl" split into the same ones.
    bool absolute = !p.empty() && (p[0] == '/' || p[0] == '\\');
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find_first_of("/\\", i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return std::pair(absolute, parts);
  };
  const std::string exe_text = exe.string();
  // Comparing by parts makes "/opt//hl" equal to "/opt/hl" and needs no file on disk. Only if that
  // fails are links resolved, which needs both files to exist; a program that is gone therefore
  // counts as a different one.
  if (components(program) == components(exe_text)) return true;
  std::error_code e1, e2;
  fs::path a = fs::canonical(fs::path(std::string(program)), e1);
  fs::path b = fs::canonical(exe, e2);
  return !e1 && !e2 && a == b;
}

// Swaps the program of a command and keeps its arguments: `/old/hl-desk --profile work` with the
// executable /new/hl-desk becomes `"/new/hl-desk" --profile work`.
hl::Result<std::string, std::string> refreshed_command(std::string_view exec, const fs::path& exe, CommandSyntax syntax) {
  const std::optional<std::string> utf8 = platform::path_utf8(exe);
  if (!utf8) return hl::err(std::string("non-UTF-8 executable path"));
  const std::string& x = *utf8;
  auto parsed = parse_command(exec, syntax);
  // Both the old and the new program must bear one of our names, so an entry that someone pointed
  // at a wrapper script is left alone.
  if (!parsed || !is_own_executable(parsed->program) || !is_own_executable(x) ||
      x.find_first_of("\"\r\n") != std::string::npos)
    return hl::err(std::string("unrecognized autostart command"));
  return exec_command(x, exec.substr(parsed->args_start), syntax);
}

// ---- XDG entries ----

XdgAutostart::XdgAutostart(fs::path folder, std::string name, fs::path program, std::vector<std::string> args)
    : folder_(std::move(folder)), name_(std::move(name)), program_(std::move(program)), args_(std::move(args)) {}

std::optional<fs::path> XdgAutostart::default_folder() {
  // An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME; with neither there is
  // no folder.
  if (auto config = platform::env_text("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute())
    return fs::path(*config) / "autostart";
  if (auto home = platform::env_text("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "autostart";
  return std::nullopt;
}

fs::path XdgAutostart::entry_path(std::string_view name) const {
  // The suffix is added as text, so a dot in the name is not taken for an extension to replace.
  return folder_ / (std::string(name) + ".desktop");
}

hl::Result<bool, std::string> XdgAutostart::is_enabled(std::string_view name) {
  std::error_code ec;
  const fs::path path = entry_path(name);
  // exists() also answers false when it fails; `ec` tells a missing entry, which simply means
  // "off", from one that could not be looked at.
  if (!fs::exists(path, ec)) {
    if (ec) return hl::err(fmt::format("{}: {}", path.string(), ec.message()));
    return false;
  }
  auto content = read_file(path);
  if (!content) return hl::err(fmt::format("{}: {}", path.string(), content.error()));
  // A present entry is on unless a line says otherwise. One such line is enough, and no later line
  // switches it on again.
  bool enabled = true;
  for_each_entry_line(*content, [&](const EntryLine& e, std::string_view) {
    if ((e.key == "Hidden" && e.value == "true") || (e.key == "X-GNOME-Autostart-enabled" && e.value == "false"))
      enabled = false;
  });
  return enabled;
}

hl::Result<void, std::string> XdgAutostart::enable() {
  const std::string program = program_.string();
  // A line break would end the Exec line and let the rest of the path add keys of its own.
  if (program.find_first_of("\r\n") != std::string::npos)
    return hl::err(std::string("the program's path holds a line break"));
  std::string args;
  for (const auto& a : args_) {
    if (a.find_first_of("\r\n") != std::string::npos) return hl::err(std::string("an argument holds a line break"));
    args += " " + a;
  }
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return hl::err(fmt::format("{}: {}", folder_.string(), ec.message()));
  // Writes the entry anew instead of editing it, so a Hidden=true or an
  // X-GNOME-Autostart-enabled=false left in the old file goes away with it.
  std::string entry = fmt::format("{}\nType=Application\nName=Hourloom\nExec={}\nX-GNOME-Autostart-enabled=true\n",
                                  kGroup, escape_entry_value(exec_command(program, args)));
  return write_file_atomically(entry_path(name_), std::move(entry));
}

hl::Result<void, std::string> XdgAutostart::disable() { return remove(name_); }

hl::Result<void, std::string> XdgAutostart::remove(std::string_view name) {
  std::error_code ec;
  // Removing a file that does not exist is no error, so disable() may be called when the entry is
  // already off.
  fs::remove(entry_path(name), ec);
  if (ec) return hl::err(fmt::format("{}: {}", entry_path(name).string(), ec.message()));
  return {};
}

std::optional<std::string> XdgAutostart::read_command(std::string_view name) {
  auto content = read_file(entry_path(name));
  if (!content) return std::nullopt;
  std::optional<std::string> exec;
  for_each_entry_line(*content, [&](const EntryLine& e, std::string_view) {
    // The first Exec counts, the same one write_command() replaces. Only the value's escapes are
    // undone; the quoting is left for parse_command().
    if (e.key == "Exec" && !exec) exec = unescape_entry_value(e.value);
  });
  return exec;
}

hl::Result<void, std::string> XdgAutostart::write_command(std::string_view name, const std::string& exec) {
  const fs::path path = entry_path(name);
  auto content = read_file(path);
  if (!content) return hl::err(fmt::format("{}: {}", path.string(), content.error()));
  std::string out;
  bool in_group = false, replaced = false;
  for (std::string_view line : lines_of(*content)) {
    std::string_view t = without_ending(line);
    if (t.starts_with('[')) in_group = t == kGroup;
    auto e = in_group && !replaced ? entry_line(line) : std::nullopt;
    if (e && e->key == "Exec") {
      // `t` is the line without its ending, so substr(t.size()) is the ending alone: "Exec=x\r\n"
      // keeps its "\r\n". All other lines are copied as they are, which preserves translations and
      // keys added by others.
      out += "Exec=" + escape_entry_value(exec) + std::string(line.substr(t.size()));
      replaced = true;
    } else {
      out += line;
    }
  }
  // Without an Exec line nothing is written, and the file stays as it was.
  if (!replaced) return hl::err(fmt::format("{}: no Exec line", path.string()));
  return write_file_atomically(path, std::move(out));
}

// ---- Run-key values ----

RunKeyAutostart::RunKeyAutostart(std::string name, fs::path program, std::vector<std::string> args)
    : name_(std::move(name)), program_(std::move(program)), args_(std::move(args)) {}

namespace {
std::string registry_error(std::string_view name, std::error_code e) {
  return fmt::format("Run value {}: {}", name, models::os_error(e));
}
}  // namespace

hl::Result<bool, std::string> RunKeyAutostart::is_enabled(std::string_view name) {
  auto enabled = platform::run_value_enabled(name);
  if (!enabled) return hl::err(registry_error(name, enabled.error()));
  return *enabled;
}

hl::Result<void, std::string> RunKeyAutostart::enable() {
  const std::optional<std::string> program = platform::path_utf8(program_);
  if (!program) return hl::err(std::string("non-UTF-8 executable path"));
  // A quote would end the program's part early and let the rest of the path run as arguments.
  if (program->find_first_of("\"\r\n") != std::string::npos)
    return hl::err(std::string("the program's path holds a quote or a line break"));
  std::string args;
  // The arguments are joined unquoted, so a blank inside one would split it in two at login, and a
  // quote would change how the words after it are grouped.
  for (const auto& a : args_) {
    if (a.find_first_of(" \t\"\r\n") != std::string::npos)
      return hl::err(std::string("an argument holds a blank, a quote or a line break"));
    args += " " + a;
  }
  if (auto w = platform::write_run_value(name_, exec_command(*program, args, CommandSyntax::RunValue)); !w)
    return hl::err(registry_error(name_, w.error()));
  return {};
}

hl::Result<void, std::string> RunKeyAutostart::disable() { return remove(name_); }

std::optional<std::string> RunKeyAutostart::read_command(std::string_view name) {
  auto command = platform::read_run_value(name);
  // A failed read looks the same to the caller as a missing value.
  if (!command) return std::nullopt;
  return *command;
}

hl::Result<void, std::string> RunKeyAutostart::write_command(std::string_view name, const std::string& exec) {
  if (auto w = platform::write_run_value(name, exec); !w) return hl::err(registry_error(name, w.error()));
  return {};
}

hl::Result<void, std::string> RunKeyAutostart::remove(std::string_view name) {
  if (auto d = platform::delete_run_value(name); !d) return hl::err(registry_error(name, d.error()));
  return {};
}

// The default profile uses the bare name and any other adds its own, so each has a separate
// registration. The facility must be built with this name too: its enable() and disable() work on
// name_, but set() checks the outcome under entry_name().
std::string entry_name() {
  const std::string profile = current_profile();
  return profile == models::kDefaultProfile ? std::string(kLegacyName) : fmt::format("{}-{}", kLegacyName, profile);
}

void set_facility(std::shared_ptr<Facility> f) {
  std::lock_guard lk(cache().facility_mu);
  cache().facility = std::move(f);
}

// The returned pointer keeps the facility alive after the lock is released, even if set_facility()
// replaces it meanwhile.
std::shared_ptr<Facility> facility() {
  std::lock_guard lk(cache().facility_mu);
  if (!cache().facility) stop("start-at-login facility not registered");
  return cache().facility;
}

// ---- Config side ----

std::optional<std::string> patch_enabled_line(std::string_view text, bool enabled) {
  // Changes one line and leaves the rest of the user's file, comments and order included,
  // untouched. It knows `enabled` under [autostart] and the dotted `autostart.enabled`, takes the
  // first match and gives nullopt when there is none. Under which table a dotted line stands is
  // not looked at; persist_enabled() parses the result to find out whether the right value
  // changed.
  std::string out;
  bool in_autostart = false, replaced = false;
  for (std::string_view line : lines_of(text)) {
    std::string_view t = text::trim_start(line);
    const std::string_view lead = line.substr(0, line.size() - t.size());
    std::optional<std::string_view> key;
    if (t.starts_with('[')) {
      size_t close = t.find(']');
      // Cut at the first ']', so a comment behind the header does no harm.
      std::string_view header = close == std::string_view::npos ? t : t.substr(0, close + 1);
      in_autostart = text::trim_end(header) == "[autostart]";
    } else if (!replaced && in_autostart) {
      size_t eq = t.find('=');
      if (eq != std::string_view::npos && text::trim_end(t.substr(0, eq)) == "enabled") key = "enabled";
    } else if (!replaced && t.starts_with("autostart")) {
      // 9 is the length of "autostart" and 7 below that of "enabled". Blanks may stand around the
      // dot, so `autostart . enabled=false` matches as well.
      std::string_view rest = text::trim_start(t.substr(9));
      if (rest.starts_with('.')) {
        rest = text::trim_start(rest.substr(1));
        if (rest.starts_with("enabled")) {
          rest = text::trim_start(rest.substr(7));
          if (rest.starts_with('=')) key = "autostart.enabled";
        }
      }
    }
    if (!key) {
      out += line;
      continue;
    }
    const std::string_view ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with('\n') ? "\n" : "";
    // The line is rebuilt from its indent to its ending: "  enabled=false # x\r\n" becomes "
    // enabled = true\r\n", without the comment.
    out += fmt::format("{}{} = {}{}", lead, *key, word(enabled), ending);
    replaced = true;
  }
  if (!replaced) return std::nullopt;
  return out;
}

hl::Result<void, std::string> persist_enabled(bool enabled) {
  // Held from the read to the write, so that another edit made under this lock cannot be
  // overwritten with older text.
  std::lock_guard lk(config_edit_lock());
  auto path_or = dirs::config_file_path();
  if (!path_or) return hl::err(path_or.error().message);
  const fs::path path = *path_or;

  if (auto text = read_file(path); text && models::valid_utf8(*text)) {
    if (auto patched = patch_enabled_line(*text, enabled)) {
      // The patch worked on plain text, so its result is written only if it parses and really
      // yields the wanted value. Otherwise the whole config is written out below.
      auto parsed = parse_user_config(*patched);
      if (!parsed) {
        log::warn(kLog, "Patched config did not parse ({}); rewriting it instead", parsed.error());
      } else if (parsed->autostart.enabled == enabled) {
        if (auto w = write_file_atomically(path, std::move(*patched)); !w)
          return hl::err(fmt::format("Failed to write config file {}: {}", path.string(), w.error()));
        return {};
      }
    }
  }

  UserConfig config;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = read_file(path);
    // An existing file that cannot be read or parsed ends the attempt; writing defaults over it
    // would lose the user's other settings.
    if (!text) return hl::err(fmt::format("Failed to read config file {}: {}", path.string(), text.error()));
    auto parsed = parse_user_config(*text);
    if (!parsed)
      return hl::err(
          fmt::format("Config file {} is malformed and cannot be updated safely: {}", path.string(), parsed.error()));
    config = std::move(*parsed);
  } else if (ec) {
    return hl::err(fmt::format("Failed to read config file {}: {}", path.string(), models::os_error_text(ec)));
  } else {
    // With no file yet, the config in use becomes its first content.
    config = user_config();
  }
  config.autostart.enabled = enabled;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      return hl::err(
          fmt::format("Failed to create config dir {}: {}", path.parent_path().string(), models::os_error_text(ec)));
  }
  if (auto w = write_user_config(config, path); !w)
    return hl::err(fmt::format("Failed to write config file {}: {}", path.string(), w.error()));
  return {};
}

// ---- The switch ----

void forget_cached_state() { set_cached_state(std::nullopt); }

// Asks the system, never the cache, and stores the answer. A failed read leaves the cache as it
// was.
hl::Result<bool, std::string> read_state(Facility& f) {
  auto state = f.is_enabled(entry_name());
  if (!state) return hl::err(fmt::format("Failed to read autostart state: {}", state.error()));
  set_cached_state(*state);
  return *state;
}

hl::Result<void, std::string> apply(Facility& f, bool wanted) {
  auto done = wanted ? f.enable() : f.disable();
  if (!done) return hl::err(fmt::format("Failed to {} autostart: {}", wanted ? "enable" : "disable", done.error()));
  return {};
}

hl::Result<bool, std::string> set(Facility& f, bool wanted) {
  auto before = read_state(f);
  if (!before) return before;
  if (auto a = apply(f, wanted); !a) {
    // A failed change may have got part of the way, so the old cached value can no longer be
    // relied on.
    forget_cached_state();
    return hl::err(std::move(a.error()));
  }
  auto now = read_state(f);
  if (!now) return now;
  // Success reported by enable() or disable() is not enough; the state read back decides.
  if (*now != wanted) return hl::err(fmt::format("Autostart is still {} after requesting {}", word(*now), word(wanted)));
  auto persisted = persist_enabled(wanted);
  if (persisted) {
    log::info(kLog, "Autostart set to {} (config and OS in sync)", word(wanted));
    return wanted;
  }
  // The config could not be written, so the system goes back to its earlier state and the two
  // agree again. The caller gets the config's error whether or not this works.
  if (auto back = apply(f, *before); back) {
    set_cached_state(*before);
  } else {
    forget_cached_state();
    log::error(kLog, "Failed to roll back autostart after a failed config write: {}", back.error());
  }
  return hl::err(std::move(persisted.error()));
}

hl::Result<bool, std::string> set_autostart_enabled_cmd(Facility& f, bool wanted) {
  auto reached = set(f, wanted);
  if (reached) update_checkmark(*reached);
  return reached;
}

bool menu_checked(Facility& f, bool configured) {
  {
    // The inner block releases the lock before read_state(), which takes the same non-recursive
    // mutex to store its answer.
    std::lock_guard lk(cache().mu);
    if (cache().os_state) return *cache().os_state;
  }
  auto state = read_state(f);
  if (state) return *state;
  log::warn(kLog, "{}; falling back to the configured value for the tray checkmark", state.error());
  return configured;
}

void store_item(std::shared_ptr<manager::CheckItem> item) {
  std::lock_guard lk(cache().item_mu);
  cache().item = std::move(item);
}

void update_checkmark(bool checked) {
  std::lock_guard lk(cache().item_mu);
  if (!cache().item) return;
  if (auto r = cache().item->set_checked(checked); !r)
    log::warn(kLog, "Failed to update the autostart tray checkmark: {}", r.error());
}

void on_tray_click(Facility& f, const std::function<void(const std::string&, const std::string&)>& dialog) {
  std::string error;
  // Read afresh, since the entry may have been changed outside the program after the checkmark was
  // last set.
  auto state = read_state(f);
  if (state) {
    auto reached = set(f, !*state);
    if (reached) {
      update_checkmark(*reached);
      return;
    }
    error = reached.error();
    log::error(kLog, "{}", error);
    // Puts the mark back to the state found before the click.
    update_checkmark(*state);
  } else {
    error = state.error();
    log::error(kLog, "{}", error);
    std::lock_guard lk(cache().item_mu);
    if (cache().item) {
      // With the system's state unknown, the item itself is all there is to go by: the click is
      // taken to have flipped it, and inverting it undoes that. item_mu is already held, so
      // update_checkmark() must not be called here.
      auto shown = cache().item->is_checked();
      if (!shown) {
        log::warn(kLog, "Failed to read the autostart tray checkmark: {}", shown.error());
      } else if (auto r = cache().item->set_checked(!*shown); !r) {
        log::warn(kLog, "Failed to restore the autostart tray checkmark: {}", r.error());
      }
    }
  }
  dialog("Autostart", fmt::format("Could not change the start-at-login setting.\n\n{}", error));
}

// ---- Start-up ----

bool entry_has_profile_arg(std::string_view command, std::string_view profile) {
  // The default profile owns the entry of the bare name anyway and has nothing to migrate.
  if (profile.empty() || profile == models::kDefaultProfile) return false;
  std::vector<std::string_view> words;
  std::string_view rest = command;
  while (true) {
    rest = text::trim_start(rest);
    if (rest.empty()) break;
    size_t i = 0;
    while (i < rest.size() && text::white_space_at(rest.substr(i)) == 0) ++i;
    words.push_back(rest.substr(0, i));
    rest.remove_prefix(i);
  }
  // Looks for two neighbouring words: `hl-desk --profile work` matches "work", while
  // `--profile=work` does not. Quotes have no meaning here.
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "--profile" && words[i + 1] == profile) return true;
  return false;
}

// Moves a registration that an entry of the bare name holds for this profile to the profile's own
// name. An empty optional means there was nothing to move; a value is the state carried over.
hl::Result<std::optional<bool>, std::string> migrate_legacy_entry(Facility& f, std::string_view profile) {
  auto legacy = f.read_command(kLegacyName);
  if (!legacy || !entry_has_profile_arg(*legacy, profile)) return std::optional<bool>();
  // The messages name the system's own kind of entry on Windows.
  const bool run_key = f.syntax() == CommandSyntax::RunValue;
  auto state = f.is_enabled(kLegacyName);
  if (!state)
    return hl::err(fmt::format("Failed to read legacy {}autostart state: {}", run_key ? "Windows " : "", state.error()));
  const bool l = *state;
  if (l) {
    if (auto r = f.enable(); !r) return hl::err(std::move(r.error()));
  } else {
    // A legacy entry that is off must not leave a replacement that is on.
    auto now = f.is_enabled(entry_name());
    if (!now) return hl::err(std::move(now.error()));
    if (*now)
      if (auto r = f.disable(); !r) return hl::err(std::move(r.error()));
  }
  auto now = f.is_enabled(entry_name());
  if (!now) return hl::err(std::move(now.error()));
  if (*now != l) return hl::err(fmt::format("Replacement autostart entry did not reach enabled={}", word(l)));
  set_cached_state(l);
  // Removed only after the replacement was read back in the right state, so an earlier failure
  // leaves the legacy entry for the next start.
  if (auto r = f.remove(kLegacyName); !r)
    return hl::err(fmt::format("Failed to remove legacy {}: {}", run_key ? "Windows Run value" : "autostart entry", r.error()));
  return std::optional<bool>(l);
}

void sync_on_startup(Facility& f, bool configured, bool first_run, const std::optional<fs::path>& exe) {
  const std::string profile = current_profile();
  bool config_may_win = true;
  if (profile != models::kDefaultProfile) {
    auto migrated = migrate_legacy_entry(f, profile);
    if (!migrated) {
      forget_cached_state();
      log::warn(kLog, "Failed to migrate legacy autostart entry; keeping the original for retry: {}", migrated.error());
      return;
    }
    // A migrated state is the user's earlier choice, so even a first run must not override it with
    // the config's value.
    config_may_win = !migrated->has_value();
  }
  auto state = read_state(f);
  if (!state) {
    log::warn(kLog, "Skipping autostart sync: {}", state.error());
    return;
  }
  const bool s = *state;
  // An enabled entry may still name the place the program was moved or updated from. Only the
  // program is replaced; a command that does not parse or is not ours stays as it is.
  if (s && exe) {
    const std::string name = entry_name();
    if (auto exec = f.read_command(name)) {
      auto parsed = parse_command(*exec, f.syntax());
      if (parsed && !runs_current_exe(parsed->program, *exe)) {
        log::info(kLog, "Autostart entry runs '{}' but this build is '{}'; re-registering", parsed->program,
                  exe->string());
        auto fresh = refreshed_command(*exec, *exe, f.syntax());
        auto written = fresh ? f.write_command(name, *fresh) : hl::Result<void, std::string>(hl::err(fresh.error()));
        if (!written) {
          log::warn(kLog, "Failed to refresh the autostart entry: {}", written.error());
        } else {
          set_cached_state(true);
          log::info(kLog, "Autostart entry now runs '{}'", exe->string());
        }
      }
    }
  }
  if (s == configured) {
    log::info(kLog, "Registered for autostart: {} (in sync)", word(s));
    return;
  }
  // Only a first run pushes the config's value to the system. Later a difference is taken as a
  // change made in the system's settings, and the config follows it.
  if (first_run && config_may_win) {
    if (auto r = configured ? f.enable() : f.disable(); !r) {
      log::warn(kLog, "Failed to set autostart to {} on first run: {}", word(configured), r.error());
      forget_cached_state();
      return;
    }
    auto now = read_state(f);
    if (!now) {
      log::warn(kLog, "{}", now.error());
      forget_cached_state();
      return;
    }
    if (*now == configured) log::info(kLog, "Registered for autostart: {}", word(configured));
    else log::warn(kLog, "Autostart is still {} after requesting {}", word(*now), word(configured));
    return;
  }
  log::info(kLog,
            "OS autostart is {} but config says {}; updating config to match OS (may have been changed outside the app)",
            word(s), word(configured));
  if (auto r = persist_enabled(s); !r) log::warn(kLog, "Failed to persist OS autostart state to config: {}", r.error());
}

}  // namespace hl::desk::autostart
