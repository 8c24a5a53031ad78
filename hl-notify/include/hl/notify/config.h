// The settings record of hl-notify, its two stored forms (config.toml and the server setting
// "hl-notify") and the loading of the local file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::notify {

// The largest threshold a time span can hold: 2^63 - 1 milliseconds in whole minutes.
inline constexpr uint64_t kMaxThresholdMinutes = 153'722'867'280'912;

struct AlertConfig {
  std::string category;  // a category path joined with " > ", or "All"
  std::optional<std::string> label;
  std::vector<uint64_t> thresholds_minutes;
  bool positive = false;  // a goal ("Goal reached!") instead of a limit ("Time spent")

  bool operator==(const AlertConfig&) const = default;
};

struct NotificationConfig {
  bool enabled = false;
  std::vector<AlertConfig> alerts;
  bool hourly_checkins = true;
  bool new_day_greetings = true;
  bool server_monitoring = true;
  bool productivity_score = true;
  uint16_t http_port = 0;  // 0: no intake

  // The defaults with the four default alerts.
  static NotificationConfig defaults();
  bool operator==(const NotificationConfig&) const = default;
};

// Both readers start from the defaults, replace the fields whose keys are present, skip
// unknown keys and fail whole on a value of the wrong type or range. The error is the
// reader's text ("invalid type: string \"x\", expected a boolean", "missing field `positive`").
Result<NotificationConfig, std::string> read_config_toml(std::string_view text);
Result<NotificationConfig, std::string> read_config_json(const models::Json& value);

// TOML text of a record: plain keys first, then one [[alerts]] table each, lists of more than
// one element one element a line. For the defaults this is the file written on first run.
std::string config_to_toml(const NotificationConfig& config);

struct LoadedConfig {
  NotificationConfig config;
  std::filesystem::path path;
};

// `explicit_path` when given, else <roaming>/hourloom/hl-notify/config.toml (relative to the
// working folder when there is no roaming folder). Only a file that does not exist counts as
// missing: then the defaults are written to it, never over a file. Errors are the messages
// "Failed to read config file {}: {}" and the others of that family.
Result<LoadedConfig, std::string> load_local_config(const std::optional<std::filesystem::path>& explicit_path);

}  // namespace hl::notify
