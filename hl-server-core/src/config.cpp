// The server configuration file: the commented default file, the strict reader, the
// process-wide profile and the framework settings. Log target "hl_server::config".
#include "hl/models/debug_text.h"
#include "hl/server/config.h"


#include <cerrno>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "hl/models/log.h"
#include "hl/server/dirs.h"
#include "dirs_migration.h"
#include "hl/platform/files.h"
#include "hl/platform/ip_address.h"
#include "hl/platform/system.h"
#include "hl/models/text.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"

namespace hl::server {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "hl_server::config";

// The cell is allocated once and never deleted, so no destructor runs at process exit while
// another thread may still be reading it. The function-local static makes the first use from
// several threads create it once.
ProfileCell& process_profile() {
  static ProfileCell* cell = new ProfileCell();  // read by any thread until exit
  return *cell;
}

// The separator goes in front of each item but the first, so an empty list gives "[]" with no
// stray comma.
std::string toml_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += models::toml_quoted(items[i]);
  }
  return out + "]";
}

// A key is written bare when it can be, else quoted.
std::string toml_key(std::string_view k) {
  // An empty key starts out as not bare, because TOML has no bare spelling for it. Only ASCII
  // letters, digits, "-" and "_" keep a key bare: "my-page" is written as it is, "my page" is
  // quoted because of the space.
  bool bare = !k.empty();
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      bare = false;
  return bare ? std::string(k) : models::toml_quoted(k);
}

// These words appear in the "invalid type" messages; arrays and tables are called "sequence" and
// "map" to match the expectations the callers pass in.
const char* type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "value";
  }
}

// Error texts in one form: what was found, what was expected, where.
struct Reader {
  // Text of the failure that made a read method return false. parse_config returns it at the first
  // false, so it is meaningful only then.
  std::string error;

  std::string where(const toml::node& n, std::string_view key) {
    // The position is where the value begins, so for a bad item inside an array it points at the
    // item, although the key named is the array's.
    const auto& b = n.source().begin;
    return fmt::format(" for key `{}` at line {} column {}", key, b.line, b.column);
  }
  // Always returns false, so a reader can record the error and fail in one return statement.
  bool wrong_type(const toml::node& n, std::string_view key, std::string_view expected) {
    error = fmt::format("invalid type: {}, expected {}{}", type_name(n), expected, where(n, key));
    return false;
  }

  bool read_string(const toml::node& n, std::string_view key, std::string& out) {
    if (!n.is_string()) return wrong_type(n, key, "a string");
    // The type test above guarantees that the optional holds a value, which is what makes the
    // plain dereference valid here and in the other readers.
    out = *n.value<std::string>();
    return true;
  }
  bool read_bool(const toml::node& n, std::string_view key, bool& out) {
    if (!n.is_boolean()) return wrong_type(n, key, "a boolean");
    out = *n.value<bool>();
    return true;
  }
  template <class U>
  bool read_unsigned(const toml::node& n, std::string_view key, std::string_view expected, U& out) {
    if (!n.is_integer()) return wrong_type(n, key, expected);
    int64_t v = *n.value<int64_t>();
    // TOML integers are signed 64-bit, so negatives are refused before the cast, which would
    // otherwise turn -1 into a huge unsigned number. The second test applies the field's own
    // limit: port = 70000 exceeds 65535 and fails. For a 64-bit field the largest readable value
    // is therefore 2^63-1.
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<U>::max()) {
      error = fmt::format("invalid value: integer `{}`, expected {}{}", v, expected, where(n, key));
      return false;
    }
    out = static_cast<U>(v);
    return true;
  }
  // Replaces the list instead of adding to it. A wrong item stops the reading with the earlier
  // items already in `out`; parse_config then drops the whole record, so the partial list is not
  // seen.
  bool read_strings(const toml::node& n, std::string_view key, std::vector<std::string>& out) {
    const toml::array* arr = n.as_array();
    if (!arr) return wrong_type(n, key, "a sequence");
    out.clear();
    for (const toml::node& item : *arr) {
      std::string s;
      if (!read_string(item, key, s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }
};

hl::unexpected<Fatal> file_fatal(std::string_view message, const std::error_code& error) {
  return fatal(fmt::format("{}: {}", message, models::os_error(error)));
}

}  // namespace

// ---- Profile ----

Startup<void> ProfileCell::set(std::string_view profile) {
  // Storing is tried first and compared afterwards, so of two threads setting the profile together
  // one wins and the other is checked against the winner's text. A refused store means the cell is
  // filled, which is why its pointer is dereferenced without a test.
  if (cell_.set(std::string(profile))) return {};
  const std::string& existing = *cell_.get();
  if (existing == profile) return {};
  return fatal("set_profile called with conflicting value: existing=" + models::debug_quoted(existing) +
               ", new=" + models::debug_quoted(profile));
}

std::string ProfileCell::get() const {
  // Before the first successful set() there is no text, so an early caller gets the default
  // profile and a later one may get another.
  const std::string* p = cell_.get();
  return p ? *p : std::string(models::kDefaultProfile);
}

Startup<void> set_profile(std::string_view profile) { return process_profile().set(profile); }
std::string get_profile() { return process_profile().get(); }

// ---- Record ----

HLConfig HLConfig::defaults_for(std::string_view profile) {
  HLConfig c;
  // The port follows from the testing flag, so the two cannot disagree in a fresh record.
  c.testing = profile == models::kTestingProfile;
  c.port = c.testing ? models::kTestingPort : models::kDefaultPort;
  return c;
}

HLConfig HLConfig::default_config() { return defaults_for(get_profile()); }

// The order of the output matters: in TOML every key after a table header belongs to that table,
// so a plain key written after [auth] would be read back as part of it. Both headers are written
// even when their tables are empty, and custom_static comes out sorted by page name because it is
// a std::map.
std::string to_toml(const HLConfig& c) {
  std::string out;
  out += "address = " + models::toml_quoted(c.address) + "\n";
  out += fmt::format("port = {}\n", c.port);
  out += "cors = " + toml_array(c.cors) + "\n";
  out += "cors_regex = " + toml_array(c.cors_regex) + "\n";
  out += fmt::format("query_cache = {}\n", c.query_cache ? "true" : "false");
  out += fmt::format("query_timeout_secs = {}\n", c.query_timeout_secs);
  // Compared with a fresh record, so the default number stands only in the struct.
  if (c.query_memory_mib != HLConfig{}.query_memory_mib) out += fmt::format("query_memory_mib = {}\n", c.query_memory_mib);
  if (c.query_memory_total_mib) out += fmt::format("query_memory_total_mib = {}\n", *c.query_memory_total_mib);
  out += "\n[auth]\n";
  if (c.auth.api_key) out += "api_key = " + models::toml_quoted(*c.auth.api_key) + "\n";
  out += "\n[custom_static]\n";
  for (const auto& [name, folder] : c.custom_static) out += toml_key(name) + " = " + models::toml_quoted(folder) + "\n";
  return out;
}

uint64_t default_query_memory_total_bytes() {
  // A result of 0 means the system gave no answer, and 1 << 30 bytes is 1 GiB. A machine with 16
  // GiB gets 4 GiB.
  const uint64_t physical = platform::physical_memory_bytes();
  return physical == 0 ? uint64_t{1} << 30 : physical / 4;
}

uint64_t query_memory_total_bytes(const HLConfig& c) {
  if (!c.query_memory_total_mib) return default_query_memory_total_bytes();
  // Shifting left by 20 turns MiB into bytes: 2048 becomes 2147483648. A value above UINT64_MAX >>
  // 20 would lose its high bits in the shift, so it becomes the largest number instead. An
  // explicit 0 stays 0 and does not select the default.
  return *c.query_memory_total_mib > UINT64_MAX >> 20 ? UINT64_MAX : *c.query_memory_total_mib << 20;
}

// Blank lines and table headers get the "#" too, so the text parses as an empty table. Whoever
// reads such a file gets the values from defaults_for at that moment, not the ones printed in it.
std::string commented_default_config(std::string_view profile) {
  std::string toml = to_toml(HLConfig::defaults_for(profile));
  std::string out = "### DEFAULT SETTINGS ###\n";
  size_t pos = 0;
  while (pos < toml.size()) {
    size_t nl = toml.find('\n', pos);
    size_t end = nl == std::string::npos ? toml.size() : nl;
    std::string_view line(toml.data() + pos, end - pos);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "#";
    out += line;
    out += "\n";
    pos = nl == std::string::npos ? toml.size() : nl + 1;
  }
  return out;
}

hl::Result<HLConfig, std::string> parse_config(std::string_view input, std::string_view profile) {
  toml::table root;
  try {
    // Syntax errors, duplicate keys among them, are thrown by the parser and become an ordinary
    // error result here.
    root = toml::parse(input);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return hl::err(fmt::format("{} at line {} column {}", e.description(), b.line, b.column));
  }

  // Starting from the profile's defaults means that a key absent from the file keeps its default.
  HLConfig c = HLConfig::defaults_for(profile);
  Reader r;
  bool ok = true;
  // The table is walked in key order, not file order, so with several wrong values the one
  // reported is the first by name. An unknown key leaves `ok` true and is passed over.
  for (const auto& [k, node] : root) {
    std::string_view key = k.str();
    if (key == "address") ok = r.read_string(node, key, c.address);
    else if (key == "port") ok = r.read_unsigned(node, key, "u16", c.port);
    else if (key == "cors") ok = r.read_strings(node, key, c.cors);
    else if (key == "cors_regex") ok = r.read_strings(node, key, c.cors_regex);
    else if (key == "query_cache") ok = r.read_bool(node, key, c.query_cache);
    else if (key == "query_timeout_secs") ok = r.read_unsigned(node, key, "u64", c.query_timeout_secs);
    else if (key == "query_memory_mib") ok = r.read_unsigned(node, key, "u64", c.query_memory_mib);
    else if (key == "query_memory_total_mib") {
      // Read into a plain integer first because the field is an optional; it is filled only on
      // success, so "not set" stays distinct from a written 0.
      uint64_t v = 0;
      ok = r.read_unsigned(node, key, "u64", v);
      if (ok) c.query_memory_total_mib = v;
    }
    else if (key == "auth") {
      // An [auth] table without api_key is accepted and leaves the key unset.
      const toml::table* auth = node.as_table();
      if (!auth) {
        ok = r.wrong_type(node, key, "struct HLAuthConfig");
      } else if (const toml::node* key_node = auth->get("api_key")) {
        std::string v;
        ok = r.read_string(*key_node, "api_key", v);
        if (ok) c.auth.api_key = std::move(v);
      }
    } else if (key == "custom_static") {
      const toml::table* pages = node.as_table();
      if (!pages) {
        ok = r.wrong_type(node, key, "a map");
      } else {
        for (const auto& [name, folder] : *pages) {
          std::string v;
          // The assignment inside the condition is intended: `break` leaves just the inner loop,
          // and the test of `ok` after the chain then returns the error.
          if (!(ok = r.read_string(folder, name.str(), v))) break;
          c.custom_static.emplace(std::string(name.str()), std::move(v));
        }
      }
    }
    // Every other key, `testing` among them, is ignored.
    if (!ok) return hl::err(r.error);
  }
  return c;
}

// Looks at the folders on disk at each call, so the answer depends on what lies there at that
// time.
std::string config_file_name(std::string_view profile) {
  return dirs::legacy_testing_layout(profile) ? "config-testing.toml" : "config.toml";
}

// ---- Loading ----

Startup<HLConfig> load_config(std::string_view profile, const std::optional<fs::path>& path) {
  // The profile must be stored before the folder is looked up, because get_config_dir resolves the
  // folder of the stored profile. A conflicting profile ends the load before the disk is touched.
  if (auto s = set_profile(profile); !s) return hl::unexpected(s.error());
  fs::path file;
  if (path) {
    file = *path;
  } else {
    auto dir = dirs::get_config_dir();
    if (!dir) return hl::unexpected(dir.error());
    // The outer result carries a failure to prepare the folder, the inner optional an unknown
    // Local folder; each is fatal in its own way.
    if (!*dir) return fatal("Unable to get config dir: the local application data folder is unknown");
    file = **dir / config_file_name(profile);
  }
  return load_config_file(profile, file);
}

Startup<HLConfig> load_config_file(std::string_view profile, const fs::path& path) {
  // A bare file name such as "config.toml" has no parent part, so there is no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fatal("Unable to create config dir: " + models::os_error(ec));
  }

  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    hl::log::debug(kTarget, "Writing default commented out config at {}", path.string());
    platform::FileWrite how;
    how.creation = platform::FileWrite::Creation::Truncate;
    auto w = platform::write_file(path, commented_default_config(profile), how);
    // A failing close after a successful flush loses nothing: it is not reported.
    if (!w && w.error().step != platform::FileStep::Close) {
      // Close was ruled out above, so the last message stands for a failed flush.
      const char* what = w.error().step == platform::FileStep::Open    ? "Unable to create config file"
                         : w.error().step == platform::FileStep::Write ? "Failed to write config to file"
                                                                       : "Unable to sync config file";
      return file_fatal(what, w.error().error);
    }
  }

  hl::log::debug(kTarget, "Reading config at {}", path.string());
  // A file just written is read back like an existing one, so the first start goes through the
  // same checks as later ones and ends with the defaults.
  auto read = platform::read_file(path);
  if (!read)
    return file_fatal(read.error().step == platform::FileStep::Open ? "Failed to open config file for reading"
                                                                    : "Failed to read config as a string",
                      read.error().error);
  std::string content = std::move(*read);
  // Checked before parsing, so that bad bytes are reported as a read failure and not as a syntax
  // error.
  if (!models::valid_utf8(content)) return fatal("Failed to read config as a string: stream did not contain valid UTF-8");
  auto parsed = parse_config(content, profile);
  if (!parsed) return fatal("Failed to parse config file: " + parsed.error());
  return std::move(*parsed);
}

Startup<FrameworkConfig> server_framework_config(const HLConfig& c) {
  FrameworkConfig f;
  f.development = c.testing;
  if (platform::is_ipv4_address(c.address)) {
    f.ipv6 = false;
  } else if (platform::parse_ipv6_address(c.address)) {
    f.ipv6 = true;
  } else {
    return fatal(fmt::format("Invalid address {} in the server configuration: not an IP address",
                             models::debug_quoted(c.address)));
  }
  f.address = c.address;
  f.port = c.port;
  return f;
}

}  // namespace hl::server
