// The server configuration file (config.toml), the record read from it, and the
// process-wide profile that loading it stores.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/once_cell.h"
#include "hl/models/product.h"
#include "hl/models/fatal.h"

namespace hl::server {

// A text stored once; a second, different text is refused. The process-wide profile is one.
class ProfileCell {
 public:
  // Storing the same text again does nothing; a different one is the fatal conflict.
  Startup<void> set(std::string_view profile);
  // The stored text, or "default".
  std::string get() const;

 private:
  OnceCell<std::string> cell_;
};

// The process-wide profile.
Startup<void> set_profile(std::string_view profile);
std::string get_profile();

struct HLAuthConfig {
  std::optional<std::string> api_key;
  bool operator==(const HLAuthConfig&) const = default;
};

struct HLConfig {
  std::string address = "127.0.0.1";
  uint16_t port = models::kDefaultPort;
  bool testing = false;  // follows the profile; never read from or written to the file
  std::vector<std::string> cors;
  std::vector<std::string> cors_regex;
  HLAuthConfig auth;
  std::map<std::string, std::string> custom_static;  // page name -> folder
  bool query_cache = true;
  uint64_t query_timeout_secs = 300;
  uint64_t query_memory_mib = 1024;  // what one query may hold, in MiB (2^20 bytes)
  // What all running queries may hold together, in MiB; none: a quarter of the machine's
  // physical memory (default_query_memory_total_bytes).
  std::optional<uint64_t> query_memory_total_mib;

  // Defaults for `profile`: port 5666 and testing for "testing", else 5600.
  static HLConfig defaults_for(std::string_view profile);
  // Defaults for the stored profile at the time of the call.
  static HLConfig default_config();

  bool operator==(const HLConfig&) const = default;
};

// The record as TOML text: plain keys, then [auth], then [custom_static]. query_memory_mib and
// query_memory_total_mib are written only when they are not the default, so that the default
// file keeps its fixed text.
std::string to_toml(const HLConfig& config);
// What all running queries hold together when query_memory_total_mib is not set: a quarter of
// the machine's physical memory (1 GiB when the system does not say).
uint64_t default_query_memory_total_bytes();
// query_memory_total_mib in bytes, or the default.
uint64_t query_memory_total_bytes(const HLConfig& config);
// "### DEFAULT SETTINGS ###" and every line of to_toml(defaults_for(profile)) behind "#".
std::string commented_default_config(std::string_view profile);

// Reads a configuration text; the error is the parser's description with its position.
hl::Result<HLConfig, std::string> parse_config(std::string_view text, std::string_view profile);

// "config-testing.toml" under the older testing layout, else "config.toml".
std::string config_file_name(std::string_view profile);

// Stores the profile, chooses the file (or takes `path`), writes the commented default file
// when there is none, then reads it. Every failure is fatal with its fixed message.
Startup<HLConfig> load_config(std::string_view profile, const std::optional<std::filesystem::path>& path = {});
// Steps after the path is chosen: create the folder, write the default file if missing,
// read and parse. Leaves the process-wide profile alone.
Startup<HLConfig> load_config_file(std::string_view profile, const std::filesystem::path& path);

// The HTTP framework's settings derived from the record.
struct FrameworkConfig {
  bool development = false;  // testing profile: development defaults, framework log at debug
  std::string address;       // an IPv4 or IPv6 literal, checked
  bool ipv6 = false;
  uint16_t port = 0;
  uint64_t json_limit = 1'000'000'000;
  uint64_t data_form_limit = 1'000'000'000;
  uint64_t form_limit = 32'768;
};

// Fails when `address` is not an IP address literal (a host name such as "localhost").
Startup<FrameworkConfig> server_framework_config(const HLConfig& config);

}  // namespace hl::server
