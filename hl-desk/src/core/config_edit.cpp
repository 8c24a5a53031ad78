// config.toml of hl-desk: defaults, the strict reader with its fixed error texts, the renderer
// of the whole file, the atomic write and the loader.
#include "hl/desk/config_edit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "hl/desk/dirs.h"
#include "hl/desk/log_target.h"
#include "hl/desk/process_values.h"
#include "hl/desk/stop.h"
#include "hl/models/debug_text.h"
#include "hl/models/log.h"
#include "hl/models/once_cell.h"
#include "hl/models/text.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/platform/files.h"
#include "hl/platform/path_text.h"
#include "hl/platform/system.h"

namespace hl::desk {

// ---- Defaults ----

std::vector<fs::path> default_discovery_paths() {
  auto home = platform::env_text("HOME");
  // An empty HOME counts as unset; joined as it is, it would give "/hl-modules" in the file system
  // root.
  if (!home || home->empty()) return {};
  return {fs::path(*home + "/hl-modules"), fs::path(*home + "/.local/share/Programs/Hourloom-Desk"),
          fs::path(*home + "/.local/share/Programs/Hourloom")};
}

UserConfig default_user_config() {
  UserConfig c;
  c.port = models::kDefaultPort;
  c.discovery_paths = default_discovery_paths();
  c.autostart.enabled = true;
  c.autostart.minimized = true;
  c.autostart.modules = {ModuleEntry::plain("hl-watcher-afk"), ModuleEntry::plain("hl-watcher-window")};
  c.updates.auto_download = true;
  return c;
}

// ---- Reading ----

namespace {

// What a value is, as the shape errors name it: integer `5`, string "x", sequence, map.
std::string unexpected(const toml::node& n) {
  // Each case reads the value as the very type just tested, so the optional it dereferences is
  // filled.
  switch (n.type()) {
    case toml::node_type::string: return "string " + models::debug_quoted(*n.value<std::string>());
    case toml::node_type::integer: return fmt::format("integer `{}`", *n.value<int64_t>());
    case toml::node_type::floating_point: {
      std::string f = models::display_f64(*n.value<double>());
      // Keeps a whole float apart from an integer: "5" becomes "5.0". The letters in the set leave
      // exponents, "inf" and "NaN" without a suffix.
      if (f.find_first_of(".eEnN") == std::string::npos) f += ".0";
      return fmt::format("floating point `{}`", f);
    }
    case toml::node_type::boolean: return fmt::format("boolean `{}`", *n.value<bool>());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "value";
  }
}

std::string at(const toml::node& n) {
  const auto& b = n.source().begin;
  return fmt::format(" at line {}, column {}", b.line, b.column);
}

// Reads one record shape; the first problem wins and stops the read.
struct ShapeReader {
  std::optional<std::string> error;

  // Returns false so that a reader can record the text and give up in one return statement. Every
  // reader that returns false has come through here, which is why parse_user_config() may
  // dereference `error`.
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  bool wrong_type(const toml::node& n, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}{}", unexpected(n), expected, at(n)));
  }
  // No position is given, since an absent field has no node to take one from.
  bool missing(std::string_view field) { return fail(fmt::format("missing field `{}`", field)); }

  bool read_bool(const toml::node& n, bool& out) {
    // The kind is tested first because value<T>() in toml++ also accepts some conversions between
    // kinds; this way `enabled = 1` is an error and does not turn into true.
    if (!n.is_boolean()) return wrong_type(n, "a boolean");
    out = *n.value<bool>();
    return true;
  }
  bool read_string(const toml::node& n, std::string& out) {
    if (!n.is_string()) return wrong_type(n, "a string");
    out = *n.value<std::string>();
    return true;
  }
  bool read_port(const toml::node& n, uint16_t& out) {
    // A float such as 5600.0 is refused too, although it is a whole number.
    if (!n.is_integer()) return wrong_type(n, "u16");
    int64_t v = *n.value<int64_t>();
    // The range is checked on the 64-bit value, before narrowing: 70000 would otherwise wrap to
    // 4464. Port 0 passes.
    if (v < 0 || v > 65535) return fail(fmt::format("invalid value: integer `{}`, expected u16{}", v, at(n)));
    out = static_cast<uint16_t>(v);
    return true;
  }
  bool read_paths(const toml::node& n, std::vector<fs::path>& out) {
    const toml::array* arr = n.as_array();
    if (!arr) return wrong_type(n, "a sequence");
    // Items are appended to what `out` already holds, so callers pass an empty list.
    for (const auto& item : *arr) {
      if (!item.is_string()) return wrong_type(item, "path string");
      out.emplace_back(*item.value<std::string>());
    }
    return true;
  }

  // A string, else a table with a string `name` and an optional string `args`.
  static std::optional<ModuleEntry> module_entry(const toml::node& n) {
    if (n.is_string()) return ModuleEntry::plain(*n.value<std::string>());
    const toml::table* t = n.as_table();
    if (!t) return std::nullopt;
    const toml::node* name = t->get("name");
    // Every mismatch gives nullopt without a reason, because the caller reports one fixed text for
    // all of them. Other keys in the table are ignored.
    if (!name || !name->is_string()) return std::nullopt;
    std::string args;
    if (const toml::node* a = t->get("args")) {
      if (!a->is_string()) return std::nullopt;
      args = *a->value<std::string>();
    }
    // With `args` left out, the entry gets an empty argument string.
    return ModuleEntry::full(*name->value<std::string>(), std::move(args));
  }

  bool read_modules(const toml::node& n, std::vector<ModuleEntry>& out) {
    const toml::array* arr = n.as_array();
    if (!arr) return wrong_type(n, "a sequence");
    for (const auto& item : *arr) {
      auto entry = module_entry(item);
      // The position is that of the whole item, even when the trouble is a field inside it.
      if (!entry) return fail("data did not match any variant of untagged enum ModuleEntry" + at(item));
      out.push_back(std::move(*entry));
    }
    return true;
  }

  bool read_autostart(const toml::node& n, AutostartConfig& out) {
    const toml::table* t = n.as_table();
    if (!t) return wrong_type(n, "struct AutostartConfig");
    const toml::node* enabled = t->get("enabled");
    const toml::node* minimized = t->get("minimized");
    const toml::node* modules = t->get("modules");
    if (enabled && !read_bool(*enabled, out.enabled)) return false;
    if (minimized && !read_bool(*minimized, out.minimized)) return false;
    if (modules && !read_modules(*modules, out.modules)) return false;
    // Reached only when the fields that are present have the right type: with `enabled = 1` and no
    // `modules`, the report is about the type of `enabled`.
    if (!enabled) return missing("enabled");
    if (!minimized) return missing("minimized");
    if (!modules) return missing("modules");
    return true;
  }

  bool read_module_args(const toml::node& n, std::map<std::string, std::string>& out) {
    const toml::table* t = n.as_table();
    if (!t) return wrong_type(n, "a map");
    // toml++ keeps table keys sorted, so with several bad values the one reported is first by key,
    // not by place in the file.
    for (const auto& [key, value] : *t) {
      std::string v;
      if (!read_string(value, v)) return false;
      out[std::string(key.str())] = std::move(v);
    }
    return true;
  }

  bool read_updates(const toml::node& n, UpdatesConfig& out) {
    const toml::table* t = n.as_table();
    if (!t) return wrong_type(n, "struct UpdatesConfig");
    // Left out, the setting keeps the value `out` came with. parse_user_config() passes a plain
    // UserConfig, so that is the struct's own initial value, not the one set in
    // default_user_config().
    if (const toml::node* a = t->get("auto_download")) return read_bool(*a, out.auto_download);
    return true;
  }

  // Present fields are checked first, in declaration order; then the missing ones.
  bool read_root(const toml::table& root, UserConfig& out) {
    const toml::node* port = root.get("port");
    const toml::node* paths = root.get("discovery_paths");
    const toml::node* autostart = root.get("autostart");
    if (port && !read_port(*port, out.port)) return false;
    if (paths && !read_paths(*paths, out.discovery_paths)) return false;
    if (autostart && !read_autostart(*autostart, out.autostart)) return false;
    // This table and `updates` may be absent without an error, unlike the three fields checked for
    // below.
    if (const toml::node* m = root.get("module_args"); m && !read_module_args(*m, out.module_args)) return false;
    if (const toml::node* u = root.get("updates"); u && !read_updates(*u, out.updates)) return false;
    if (!port) return missing("port");
    if (!paths) return missing("discovery_paths");
    if (!autostart) return missing("autostart");
    return true;
  }
};

}  // namespace

hl::Result<UserConfig, std::string> parse_user_config(std::string_view input) {
  toml::table root;
  // toml::parse reports bad syntax by throwing; the exception is turned into an error text here
  // and does not reach the caller.
  try {
    root = toml::parse(input);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return hl::err(fmt::format("TOML parse error at line {}, column {}: {}", b.line, b.column, e.description()));
  }
  // Does not start from default_user_config(), so a missing port is reported and not quietly
  // filled in. On failure the half-filled config is dropped.
  UserConfig config;
  ShapeReader r;
  if (!r.read_root(root, config)) return hl::err(std::move(*r.error));
  return config;
}

// ---- Writing ----

std::string render_user_config(const UserConfig& c) {
  // The text is built from the struct alone, so comments and unknown keys of an earlier file do
  // not survive a rewrite. The root keys must come before the first table header, as TOML would
  // count later ones as part of that table.
  std::string out = fmt::format("port = {}\n", c.port);
  if (c.discovery_paths.empty()) {
    out += "discovery_paths = []\n\n\n";
  } else {
    out += "discovery_paths = [\n";
    for (const auto& p : c.discovery_paths) {
      const std::optional<std::string> text = platform::path_utf8(p);
      out += fmt::format("  \"{}\",\n", text ? models::toml_escaped(*text) : std::string());
    }
    out += "]\n\n";
  }
  out += fmt::format("[autostart]\nenabled = {}\nminimized = {}\nmodules = [\n", c.autostart.enabled,
                     c.autostart.minimized);
  const auto& modules = c.autostart.modules;
  for (size_t i = 0; i < modules.size(); ++i) {
    const ModuleEntry& m = modules[i];
    if (m.kind == ModuleEntry::Kind::Name)
      out += fmt::format("  \"{}\"", models::toml_escaped(m.name));
    else
      out += fmt::format("  {{ name = \"{}\", args = \"{}\" }}", models::toml_escaped(m.name), models::toml_escaped(m.args));
    // Commas go between entries only: two modules give one comma, after the first.
    out += i + 1 < modules.size() ? ",\n" : "\n";
  }
  out += "]\n\n";
  out += fmt::format("[updates]\nauto_download = {}\n", c.updates.auto_download);
  // An empty map writes no header at all, and read_root() takes the absent table as no arguments.
  if (!c.module_args.empty()) {
    out += "\n[module_args]\n";
    // The key is quoted because a bare name with a dot, such as a.b, would be read as a nested
    // table.
    for (const auto& [module, args] : c.module_args)
      out += fmt::format("\"{}\" = \"{}\"\n", models::toml_escaped(module), models::toml_escaped(args));
  }
  return out;
}

hl::Result<void, std::string> write_user_config(const UserConfig& config, const fs::path& path) {
  return write_file_atomically(path, render_user_config(config));
}

namespace {

// Follows symbolic links from `path`, at most 40 steps; the path that is replaced.
fs::path resolve_links(fs::path current) {
  // Renaming over a link would replace the link itself, so the write aims at the file behind it.
  // The bound ends a circle of links.
  for (int step = 0; step < 40; ++step) {
    std::error_code ec;
    // A path that is missing, cannot be looked at or is no link ends the walk and is used as it
    // stands; a link to a missing file therefore leads to that file being created.
    if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) break;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) break;
    // A relative target counts from the folder of the link: /a/b/c pointing to ../d becomes
    // /a/b/../d.
    if (target.is_absolute() || !current.has_parent_path()) current = std::move(target);
    else current = current.parent_path() / target;
  }
  return current;
}

}  // namespace

hl::Result<void, std::string> write_file_atomically(const fs::path& path, std::string buffer) {
  // The new content goes to a temporary file which is then renamed over the target, so a reader
  // sees the old file or the new one, not a part. The steps are remove leftovers, create, write,
  // rename, sync the folder.
  const fs::path resolved = resolve_links(path);
  fs::path folder = resolved.parent_path();
  // A bare file name has no parent; its folder is the current one.
  if (folder.empty()) folder = ".";
  std::string name = resolved.filename().string();
  if (name.empty()) name = std::string(dirs::kConfigFile);
  // Placed beside the target because a rename cannot cross file systems. The process id separates
  // processes, not threads, so writes to one target within a process must not overlap.
  const fs::path tmp = folder / fmt::format(".{}.tmp-{}", name, platform::process_id());

  // Once the temporary file is ours, each error exit goes through here so that it is not left
  // behind.
  auto failure = [&](const std::error_code& e) -> hl::Result<void, std::string> {
    (void)platform::remove_file(tmp);
    return hl::err(models::os_error(e));
  };

  // A file or link already under the temporary name (left by a crash, or planted) is removed,
  // never written through; the exclusive creation refuses whatever appears there meanwhile.
  if (auto r = platform::remove_file(tmp); !r) return hl::err(models::os_error(r.error()));
  platform::FileWrite how;
  // 0777 without the three execute bits, that is 0666.
  how.mode = fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  std::error_code looked;
  const fs::file_status target = fs::status(resolved, looked);
  // An existing target passes its permissions on to the replacement, so a file kept at 0600 stays
  // at 0600.
  if (!looked && fs::exists(target)) how.exact_mode = target.permissions();
  if (auto w = platform::write_file(tmp, buffer, how); !w) {
    if (w.error().step == platform::FileStep::Open) return hl::err(models::os_error(w.error().error));  // the name is not ours: leave it alone
    return failure(w.error().error);
  }
  if (auto r = platform::replace_by_rename(tmp, resolved); !r) return failure(r.error());
  // The rename itself is made durable too.
  platform::sync_folder(folder);
  return {};
}

// ---- Loading ----

Startup<LoadedUserConfig> load_user_config_at(const fs::path& path) {
  // An absent file is created with the defaults, and failing at that is fatal. A file that exists
  // but cannot be used is left untouched, and the defaults are returned with a warning.
  LoadedUserConfig loaded;
  std::error_code looked;
  (void)fs::status(path, looked);
  if (looked) {
    if (looked == std::errc::no_such_file_or_directory) {
      loaded.first_run = true;
      loaded.config = default_user_config();
      if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fatal("Failed to create config dir: " + models::os_error(ec));
      }
      if (auto w = write_user_config(loaded.config, path); !w)
        return fatal("Failed to write config file: " + w.error());
      return loaded;
    }
    // It may well exist: never replace it because it could not be looked at this time.
    loaded.config = default_user_config();
    loaded.warning = fmt::format("Failed to read config file: {}. Using default config.", models::os_error(looked));
    return loaded;
  }

  loaded.first_run = false;
  auto text_read = platform::read_file(path);
  // Checked before parsing so that bad encoding is reported as a read failure and does not set
  // `malformed`.
  if (!text_read || !models::valid_utf8(*text_read)) {
    loaded.config = default_user_config();
    loaded.warning = fmt::format("Failed to read config file: {}. Using default config.",
                                 text_read ? std::string("stream did not contain valid UTF-8")
                                           : models::os_error(text_read.error().error));
    return loaded;
  }
  auto parsed = parse_user_config(*text_read);
  if (!parsed) {
    loaded.config = default_user_config();
    loaded.warning = fmt::format("Failed to parse config file: {}. Using default config.", parsed.error());
    // Set for syntax errors and for wrong or missing fields alike, since parse_user_config()
    // returns both as an error.
    loaded.malformed = true;
    return loaded;
  }
  loaded.config = std::move(*parsed);
  return loaded;
}

namespace {
std::atomic<bool> config_malformed{false};
}

// Gives false until the first user_config() call has loaded the file, so it is of use only after
// that.
bool user_config_malformed() { return config_malformed.load(); }

// The file is loaded on the first call and the result is kept, so later changes on disk do not
// show here. That call also sets the first-run and malformed flags.
const UserConfig& user_config() {
  static OnceCell<UserConfig>* cell = new OnceCell<UserConfig>();  // read by any thread until exit
  return cell->get_or_init([] {
    auto path = dirs::config_file_path();
    if (!path) stop(path.error().message);
    auto loaded = load_user_config_at(*path);
    if (!loaded) stop(loaded.error().message);
    set_first_run(loaded->first_run);
    if (loaded->warning) log::warn(kLog, "{}", *loaded->warning);
    // GUI mode shows its "Error" dialog for this flag; daemon and mini mode show none.
    config_malformed = loaded->malformed;
    return std::move(loaded->config);
  });
}

}  // namespace hl::desk

namespace hl::desk {

std::mutex& config_edit_lock() {
  // Allocated and not freed, so that a thread still running during exit does not meet a destroyed
  // mutex.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace hl::desk
