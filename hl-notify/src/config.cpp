// NotificationConfig: defaults, one field-resolution rule for the TOML file and the JSON
// setting (the TOML table is turned into a JSON value first), the TOML writer and the loader.
#include "hl/notify/config.h"

#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "hl/models/os_error.h"
#include "hl/models/debug_text.h"
#include "hl/models/product.h"
#include "hl/models/text.h"
#include "hl/platform/files.h"
#include "hl/platform/known_folders.h"
#include "text.h"

namespace hl::notify {

using models::Json;
namespace fs = std::filesystem;

// These values serve twice: as the base that read_config overlays, and as the content of a newly
// created config file. Thresholds are in minutes.
NotificationConfig NotificationConfig::defaults() {
  NotificationConfig c;
  c.alerts = {
      {"All", "All", {60, 120, 240, 360, 480}, false},
      {"Media > Social Media", "\U0001F426 Social Media", {15, 30, 60}, false},
      {"Media", "\U0001F4FA Media", {30, 60, 120, 240}, false},
      {"Work", "\U0001F4BC Work", {15, 30, 60, 120, 240}, true},
  };
  return c;
}

namespace {

using Status = Result<void, std::string>;

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

Status read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// A JSON integer that is not negative (values built in code may be signed ones).
bool non_negative(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

// Tells a wrong number from a wrong type: 70000 and -1 are an invalid value, while 80.5 or a
// string is an invalid type. Zero passes.
Status read_port(const Json& v, uint16_t& out) {
  if (non_negative(v) && v.get<uint64_t>() <= 65535) {
    out = static_cast<uint16_t>(v.get<uint64_t>());
    return {};
  }
  if (v.is_number_integer()) return err(fmt::format("invalid value: {}, expected u16", describe_json(v)));
  return err(invalid_type(v, "u16"));
}

// Takes whole numbers only, so 15.0 is refused. An empty list is allowed, and order and duplicates
// are kept as given. On an error, out may hold the elements read so far.
Status read_thresholds(const Json& v, std::vector<uint64_t>& out) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  out.clear();
  for (const Json& e : v) {
    if (!e.is_number_integer()) return err(invalid_type(e, "u64"));
    // Minutes beyond what a time span holds could never be compared with time spent.
    if (!non_negative(e) || e.get<uint64_t>() > kMaxThresholdMinutes) {
      return err(fmt::format("invalid value: {}, expected minutes from 0 to {}", describe_json(e), kMaxThresholdMinutes));
    }
    out.push_back(e.get<uint64_t>());
  }
  return {};
}

// Null means no label. It can come only from JSON, because toml_to_json never produces a null.
Status read_label(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto r = read_string(v, s); !r) return r;
  out = std::move(s);
  return {};
}

// `toml`: array forms may carry further elements, which TOML's reader ignores.
Status read_alert(const Json& v, AlertConfig& out, bool toml) {
  constexpr std::string_view kLength = "struct AlertConfig with 4 elements";
  if (v.is_array()) {
    if (v.size() < 4) return err(fmt::format("invalid length {}, expected {}", v.size(), kLength));
    if (v.size() > 4 && !toml) return err(fmt::format("invalid length {}, expected {}", v.size(), kLength));
    // The array form is positional: category, label, thresholds, positive. The label's place can't
    // be left out, though in JSON it may be null.
    if (auto r = read_string(v[0], out.category); !r) return r;
    if (auto r = read_label(v[1], out.label); !r) return r;
    if (auto r = read_thresholds(v[2], out.thresholds_minutes); !r) return r;
    return read_bool(v[3], out.positive);
  }
  if (!v.is_object()) return err(invalid_type(v, "struct AlertConfig"));
  // These record which required keys were present, since a default value in out couldn't show that
  // a key was missing. The label is optional and has no such mark.
  bool category = false, thresholds = false, positive = false;
  out.label.reset();
  // A key that matches no branch leaves r as success and is ignored.
  for (const auto& [key, value] : v.items()) {
    Status r;
    if (key == "category") {
      category = true;
      r = read_string(value, out.category);
    } else if (key == "label") {
      r = read_label(value, out.label);
    } else if (key == "thresholds_minutes") {
      thresholds = true;
      r = read_thresholds(value, out.thresholds_minutes);
    } else if (key == "positive") {
      positive = true;
      r = read_bool(value, out.positive);
    }
    if (!r) return r;
  }
  if (!category) return err(std::string("missing field `category`"));
  if (!thresholds) return err(std::string("missing field `thresholds_minutes`"));
  if (!positive) return err(std::string("missing field `positive`"));
  return {};
}

Status read_alerts(const Json& v, std::vector<AlertConfig>& out, bool toml) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  // Filled on the side and moved at the end, so a bad entry leaves out untouched. The list
  // replaces the previous one as a whole: a config with one alert ends up with one, not with the
  // defaults plus one, and an empty list removes them all.
  std::vector<AlertConfig> alerts(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto r = read_alert(v[i], alerts[i], toml); !r) return r;
  }
  out = std::move(alerts);
  return {};
}

// The position of a name here is the index that read_field switches on, and also the field's place
// in the array form. A new field must be added in both spots at the same index, and reordering
// changes what array settings mean.
constexpr std::string_view kFieldNames[] = {"enabled",          "alerts",           "hourly_checkins", "new_day_greetings",
                                            "server_monitoring", "productivity_score", "http_port"};

Status read_field(size_t index, const Json& v, NotificationConfig& c, bool toml) {
  switch (index) {
    case 0: return read_bool(v, c.enabled);
    case 1: return read_alerts(v, c.alerts, toml);
    case 2: return read_bool(v, c.hourly_checkins);
    case 3: return read_bool(v, c.new_day_greetings);
    case 4: return read_bool(v, c.server_monitoring);
    case 5: return read_bool(v, c.productivity_score);
    // Index 6, http_port. Both callers keep the index within kFieldNames.
    default: return read_port(v, c.http_port);
  }
}

// Starts from the defaults and overwrites only what is present, so {"enabled": false} changes one
// field and leaves the other six alone. The first bad field fails the whole read, and no partly
// filled config is returned.
Result<NotificationConfig, std::string> read_config(const Json& v, bool toml) {
  NotificationConfig c = NotificationConfig::defaults();
  if (v.is_array()) {
    constexpr size_t kFields = std::size(kFieldNames);
    if (v.size() > kFields && !toml) {
      return err(fmt::format("invalid length {}, expected struct NotificationConfig with {} elements", v.size(), kFields));
    }
    // A short array sets the leading fields and leaves the rest at their defaults: [true, []] sets
    // enabled and clears the alerts.
    for (size_t i = 0; i < v.size() && i < kFields; ++i) {
      if (auto r = read_field(i, v[i], c, toml); !r) return err(r.error());
    }
    return c;
  }
  if (!v.is_object()) return err(invalid_type(v, "struct NotificationConfig"));
  for (const auto& [key, value] : v.items()) {
    // A key that matches no field name passes through this loop without effect, so unknown
    // settings are ignored.
    for (size_t i = 0; i < std::size(kFieldNames); ++i) {
      if (key != kFieldNames[i]) continue;
      if (auto r = read_field(i, value, c, toml); !r) return err(r.error());
    }
  }
  return c;
}

// TOML values as JSON values; date and time values have no place in the record.
Result<Json, std::string> toml_to_json(const toml::node& n) {
  if (auto* t = n.as_table()) {
    Json out = Json::object();
    for (const auto& [k, v] : *t) {
      // Conversion covers the whole tree before any field is looked up, so a date fails the read
      // even under a key that read_config would ignore.
      auto j = toml_to_json(v);
      if (!j) return j;
      out[std::string(k.str())] = std::move(*j);
    }
    return out;
  }
  if (auto* a = n.as_array()) {
    Json out = Json::array();
    for (const auto& e : *a) {
      auto j = toml_to_json(e);
      if (!j) return j;
      out.push_back(std::move(*j));
    }
    return out;
  }
  if (auto* s = n.as_string()) return Json(s->get());
  if (auto* i = n.as_integer()) {
    int64_t x = i->get();
    // Non-negative integers become unsigned JSON numbers, the kind the JSON library's parser gives
    // them too. Only negative ones stay signed.
    return x >= 0 ? Json(static_cast<uint64_t>(x)) : Json(x);
  }
  if (auto* f = n.as_floating_point()) return Json(f->get());
  if (auto* b = n.as_boolean()) return Json(b->get());
  // The types handled above leave just dates and times, so the message can name them, with their
  // position in the source.
  const auto& at = n.source().begin;
  return err(fmt::format("invalid type: date or time at line {} column {}", at.line, at.column));
}

void append_toml_string(std::string& out, std::string_view s) { out += models::toml_quoted(s); }

}  // namespace

Result<NotificationConfig, std::string> read_config_json(const Json& value) { return read_config(value, false); }

// Turns the parser's exception into an error result, then takes the same path as the JSON setting
// by way of toml_to_json.
Result<NotificationConfig, std::string> read_config_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return err(fmt::format("TOML parse error at line {}, column {}: {}", b.line, b.column, e.description()));
  }
  auto json = toml_to_json(root);
  if (!json) return err(json.error());
  return read_config(*json, true);
}

// All top-level keys have to come before the first [[alerts]] header. In TOML a key after a table
// header belongs to that table, so http_port written later would become part of an alert.
std::string config_to_toml(const NotificationConfig& c) {
  std::string out;
  auto flag = [&](std::string_view key, bool v) { out += fmt::format("{} = {}\n", key, v ? "true" : "false"); };
  flag("enabled", c.enabled);
  flag("hourly_checkins", c.hourly_checkins);
  flag("new_day_greetings", c.new_day_greetings);
  flag("server_monitoring", c.server_monitoring);
  flag("productivity_score", c.productivity_score);
  out += fmt::format("http_port = {}\n", c.http_port);
  for (const AlertConfig& a : c.alerts) {
    out += "\n[[alerts]]\ncategory = ";
    append_toml_string(out, a.category);
    out += '\n';
    // TOML has no null, so an absent label is expressed by leaving the key out, which read_alert
    // takes as no label.
    if (a.label) {
      out += "label = ";
      append_toml_string(out, *a.label);
      out += '\n';
    }
    out += "thresholds_minutes = ";
    // Up to one threshold stays on the key's line. More are written one per line, each with a
    // trailing comma, which TOML allows in arrays.
    if (a.thresholds_minutes.size() <= 1) {
      out += a.thresholds_minutes.empty() ? "[]" : fmt::format("[{}]", a.thresholds_minutes[0]);
    } else {
      out += "[\n";
      for (uint64_t m : a.thresholds_minutes) out += fmt::format("    {},\n", m);
      out += ']';
    }
    out += '\n';
    flag("positive", a.positive);
  }
  return out;
}

// Reads the config, or creates it with the defaults if it doesn't exist. This applies to an
// explicit path as well, so naming a missing file creates it. The returned path is the one
// actually used.
Result<LoadedConfig, std::string> load_local_config(const std::optional<fs::path>& explicit_path) {
  fs::path path;
  if (explicit_path) {
    path = *explicit_path;
  } else {
    auto roaming = platform::known_folders()->roaming_app_data();
    path = roaming.value_or(fs::path(".")) / models::kProductFolder / "hl-notify" / "config.toml";
  }
  const std::string shown = path.string();

  // The link itself is examined, not its target, so a dangling link counts as present and isn't
  // taken for a missing file.
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  const bool missing = ec == std::errc::no_such_file_or_directory;
  // Only a plain "not found" leads to creating a file. Other errors, such as denied access, stop
  // here.
  if (ec && !missing) return err(fmt::format("Failed to read config file {}: {}", shown, models::os_error(ec)));

  if (missing) {
    log::info(kLog, "Config file not found at {}, creating default configuration", shown);
    // A bare file name has no parent, and create_directories would be handed an empty path.
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) {
        return err(fmt::format("Failed to create config directory {}: {}", path.parent_path().string(), models::os_error(ec)));
      }
    }
    NotificationConfig defaults = NotificationConfig::defaults();
    std::string text = config_to_toml(defaults);
    // Created exclusively: a file that appeared meanwhile is read below, not replaced.
    auto written = platform::write_file(path, text);
    // Only a failure to open because the file exists counts as a lost race. Any other step or
    // error is reported.
    const bool raced = !written && written.error().step == platform::FileStep::Open &&
                       written.error().error == std::errc::file_exists;
    if (!written && !raced) {
      return err(fmt::format("Failed to write config file {}: {}", shown, models::os_error(written.error().error)));
    }
    if (written) {
      log::info(kLog, "Default configuration saved to {}", shown);
      // The defaults are returned directly, without reading the new file back. After a lost race,
      // control goes on to the normal read.
      return LoadedConfig{std::move(defaults), std::move(path)};
    }
  }

  auto bytes = platform::read_file(path);
  if (!bytes) return err(fmt::format("Failed to read config file {}: {}", shown, models::os_error(bytes.error().error)));
  // The file's text must be UTF-8 to be read at all.
  if (!models::valid_utf8(*bytes)) {
    return err(fmt::format("Failed to read config file {}: stream did not contain valid UTF-8", shown));
  }
  const std::string* text = &*bytes;
  auto config = read_config_toml(*text);
  if (!config) return err(fmt::format("Failed to parse config file {}: {}", shown, config.error()));
  log::info(kLog, "Loaded configuration from {}", shown);
  return LoadedConfig{std::move(*config), std::move(path)};
}

}  // namespace hl::notify
