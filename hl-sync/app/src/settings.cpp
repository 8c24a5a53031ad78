// hl-sync's settings and paths.
#include "hl/sync/app/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/models/text.h"
#include "hl/platform/files.h"
#include "hl/platform/ip_address.h"
#include "hl/platform/known_folders.h"
#include "hl/platform/system.h"
#include "hl/server/config.h"
#include "hl/server/dirs.h"

namespace hl::sync::app {

namespace {

// Works out which profile, sync folder and server hl-sync uses, and reads the two TOML files
// holding its own settings and the server's. Expected failures come back as text in a Result,
// ready to be shown to the user. Creating and looking are kept apart: load_sync_config makes the
// folder and a template file when they are absent, while read_sync_config changes nothing on disk;
// both hand the text to parse_sync_config. The directory lookups take the profile from
// server::get_profile, not from a parameter, so it has to be set before they are called.
std::string toml_type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return fmt::format("string \"{}\"", *n.value<std::string>());
    case toml::node_type::integer: return fmt::format("integer `{}`", *n.value<int64_t>());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", *n.value<double>());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", *n.value<bool>());
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "date-time";
  }
}

std::string toml_parse_error(const toml::parse_error& e) {
  return fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                     e.description());
}

bool regular_file_at(const fs::path& p) {
  // With the error_code overload a failed lookup doesn't throw; an absent path, a folder or a path
  // that can't be examined all give false.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

hl::Result<std::string, std::string> read_whole(const fs::path& p) {
  auto bytes = platform::read_file(p, {});
  if (!bytes) return hl::err(models::os_error(bytes.error().error));
  return *bytes;
}

}  // namespace

std::string choose_profile(const std::optional<std::string>& option, bool testing,
                           const std::optional<std::string>& env_profile) {
  // An empty option or variable counts as not given. Option "" with variable "home" gives "home";
  // when both are empty, the testing flag decides.
  if (option && !option->empty()) return *option;
  if (env_profile && !env_profile->empty()) return *env_profile;
  return std::string(testing ? models::kTestingProfile : models::kDefaultProfile);
}

hl::Result<void, std::string> check_profile_name(std::string_view name) {
  // Spelled out because std::isalnum depends on the locale and is undefined for negative char
  // values, which the bytes of a non-ASCII letter can be.
  auto is_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The first character as written, a whole UTF-8 sequence.
  auto char_at = [&](size_t i) { return std::string(name.substr(i, models::utf8_sequence_length(name, i))); };
  if (name.empty()) return hl::err(std::string("profile name must not be empty"));
  // size() counts bytes: 32 pass, 33 are refused.
  if (name.size() > 32) return hl::err(fmt::format("profile name too long ({} chars, max 32)", name.size()));
  // Reading name[0] relies on the empty check above.
  if (!is_alnum(name[0])) return hl::err(fmt::format("profile name must start with a letter or digit, got '{}'", char_at(0)));
  // Stepping by whole UTF-8 sequences keeps i on the first byte of a character, so the message for
  // "aé" quotes 'é' and not half of it.
  for (size_t i = 0; i < name.size(); i += models::utf8_sequence_length(name, i)) {
    const char c = name[i];
    if (!is_alnum(c) && c != '-' && c != '_') return hl::err(fmt::format("invalid character '{}' in profile name", char_at(i)));
  }
  // Capitals pass the loop above, so "Work" gets this more precise message instead of "invalid
  // character".
  if (models::to_lower_ascii(name) != name) return hl::err(std::string("profile name must be lowercase"));
  return {};
}

hl::Result<fs::path, std::string> sync_dir() {
  // A variable that is set but empty still wins over the home folder and yields an empty path,
  // which writable_sync_dir then refuses as not absolute.
  if (auto v = platform::env_text("HL_SYNC_DIR")) return fs::path(*v);
  auto home = platform::known_folders()->home();
  if (!home) return hl::err(std::string("Unable to read home_dir"));
  return *home / "HourloomSync";
}

// Linux: begins with "/"; Windows: a drive letter or a share, with a root folder.
bool is_absolute_path(const fs::path& p) { return p.is_absolute(); }

hl::Result<fs::path, std::string> writable_sync_dir() {
  auto dir = sync_dir();
  if (!dir) return dir;
  if (!is_absolute_path(*dir)) return hl::err(std::string("Sync dir must be absolute"));
  return dir;
}

// Compares the paths component by component, as they are written. A plain text prefix would accept
// "/s/dirx/sync.db" for the folder "/s/dir"; here "dirx" differs from "dir" and the path is
// refused.
hl::Result<void, std::string> check_sync_db(const fs::path& folder, const fs::path& db) {
  if (!is_absolute_path(db)) return hl::err(std::string("Sync db path must be absolute"));
  auto f = folder.begin();
  auto d = db.begin();
  for (; f != folder.end(); ++f) {
    // std::filesystem yields an empty last component for "/s/dir/", which would match nothing in
    // db.
    if (f->empty()) continue;  // a trailing separator
    if (d == db.end() || *d != *f) return hl::err(std::string("Sync db path must be in sync directory"));
    ++d;
  }
  return {};
}

hl::Result<fs::path, std::string> sync_config_dir() {
  auto base = platform::known_folders()->local_app_data();
  if (!base) return hl::err(std::string("Unable to read user config dir"));
  auto dir = server::dirs::ensure_dir(*base, server::dirs::profile_dir_name(server::get_profile()), kSyncModule);
  if (!dir) return hl::err(dir.error().message);
  return *dir;
}

// Only computes the path, so the status report can look for the configuration without leaving a
// folder behind.
hl::Result<fs::path, std::string> find_sync_config_dir() {
  auto base = platform::known_folders()->local_app_data();
  if (!base) return hl::err(std::string("Unable to read user config dir"));
  return server::dirs::module_dir_path(*base, server::dirs::profile_dir_name(server::get_profile()), kSyncModule);
}

hl::Result<SyncConfig, std::string> parse_sync_config(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return hl::err(toml_parse_error(e));
  }
  SyncConfig out;
  const toml::node* daemon = doc.get("daemon");
  // A missing table or key is no error and leaves the default, pull off. A value of the wrong type
  // is refused, so a mistyped setting such as pull = "yes" doesn't silently turn into the default.
  if (!daemon) return out;
  if (!daemon->is_table())
    return hl::err(fmt::format("invalid type: {}, expected struct DaemonConfig for key `daemon`", toml_type_name(*daemon)));
  const toml::node* pull = daemon->as_table()->get("pull");
  if (!pull) return out;
  if (!pull->is_boolean())
    return hl::err(fmt::format("invalid type: {}, expected a boolean for key `daemon.pull`", toml_type_name(*pull)));
  // The dereference relies on the is_boolean check above, since value() returns an optional.
  out.pull = *pull->value<bool>();
  return out;
}

hl::Result<std::pair<SyncConfig, fs::path>, std::string> load_sync_config(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists isn't an error here, so this can run at each start.
  fs::create_directories(folder, ec);
  if (ec) return hl::err(models::os_error(ec));
  const fs::path file = folder / "config.toml";
  // On first use the template is written and then read back below, so a new file and an edited one
  // take the same route through the parser. A folder named config.toml also lands here, and the
  // failed write is reported.
  if (!regular_file_at(file)) {
    platform::FileWrite how;
    how.creation = platform::FileWrite::Creation::Truncate;
    auto written = platform::write_file(file, kSyncConfigTemplate, how);
    if (!written) return hl::err(models::os_error(written.error().error));
  }
  auto text = read_whole(file);
  if (!text) return hl::err(text.error());
  auto config = parse_sync_config(*text);
  if (!config) return hl::err(config.error());
  return std::pair{*config, file};
}

hl::Result<std::pair<std::optional<SyncConfig>, fs::path>, std::string> read_sync_config(const fs::path& folder) {
  const fs::path file = folder / "config.toml";
  // An empty optional means there is no file and defaults apply; the path is returned all the same
  // so that the caller can name the place that was looked at.
  if (!regular_file_at(file)) return std::pair{std::optional<SyncConfig>{}, file};
  auto text = read_whole(file);
  if (!text) return hl::err(text.error());
  auto config = parse_sync_config(*text);
  if (!config) return hl::err(config.error());
  return std::pair{std::optional<SyncConfig>(*config), file};
}

std::optional<fs::path> server_config_path(bool testing) {
  std::string profile = server::get_profile();
  // The testing flag redirects only the default profile; a profile chosen by name, such as "work",
  // keeps its own configuration.
  if (profile == models::kDefaultProfile && testing) profile = models::kTestingProfile;
  const std::string name = server::config_file_name(profile);
  auto base = platform::known_folders()->local_app_data();
  if (!base) return std::nullopt;
  return server::dirs::module_dir_path(*base, server::dirs::profile_dir_name(profile), server::dirs::kServerModule) / name;
}

hl::Result<ServerSettings, std::string> read_server_config(bool testing, const std::optional<fs::path>& path) {
  ServerSettings out;
  out.port = testing ? models::kTestingPort : models::kDefaultPort;
  std::optional<fs::path> file = path ? path : server_config_path(testing);
  if (!file) return hl::err(std::string("Could not get hl-server config path"));
  std::error_code ec;
  // Whatever is there is read; nothing there (or no way to tell) means the defaults.
  (void)fs::status(*file, ec);
  // This covers only a path whose status can't be had. A file that exists but can't be read or
  // parsed is an error below, so a broken configuration isn't mistaken for an absent one.
  if (ec) return out;
  auto text = read_whole(*file);
  if (!text) return hl::err(text.error());
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    return hl::err(toml_parse_error(e));
  }
  // value_exact converts nothing, so port = "5700" is ignored. The range is checked at 64 bits
  // before narrowing, because 70000 cast to 16 bits would become 4464; out-of-range values leave
  // the default, while 0 is accepted.
  if (auto port = doc["port"].value_exact<int64_t>(); port && *port >= 0 && *port <= 65535)
    out.port = static_cast<uint16_t>(*port);
  // Looking up api_key under a missing auth, or one that is no table, gives an empty view, not a
  // failure. An empty key counts as none.
  if (auto key = doc["auth"]["api_key"].value_exact<std::string>(); key && !key->empty() && doc["auth"].is_table())
    out.api_key = *key;
  return out;
}

bool is_local_host(std::string_view host) {
  if (host.size() == 9 && models::iequals_ascii(host, "localhost")) return true;
  if (platform::is_ipv4_address(host)) return host.substr(0, 4) == "127.";
  if (auto v6 = platform::parse_ipv6_address(host)) return platform::is_ipv6_loopback(*v6);
  return false;
}

std::string url_host(std::string_view host) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port. "[::1]"
  // doesn't parse as an address, so it isn't wrapped twice.
  if (platform::parse_ipv6_address(host)) return fmt::format("[{}]", host);
  return std::string(host);
}

}  // namespace hl::sync::app
