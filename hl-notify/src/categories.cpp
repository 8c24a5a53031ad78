// Category rules, the day and activity queries, and the reading of their answers.
#include "hl/notify/categories.h"

#include <cmath>

#include <fmt/format.h>

#include "hl/models/text.h"
#include "text.h"

namespace hl::notify {

using models::DateTime;
using models::Json;

namespace {

// A cached rule list is used while its age in whole seconds is below this, so at exactly 300 the
// server is asked again. An empty list kept after a failed request ages by the same limit.
constexpr int64_t kRulesCacheSecs = 300;
constexpr int64_t kDayCacheSecs = 60;
// 2^63 - 1 milliseconds, the range of a time span, in seconds.
constexpr double kMaxSeconds = 9223372036854775.807;

using Status = Result<void, std::string>;

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

Status read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// Takes either a positional array of type, regex and ignore_case or an object with those keys.
// Only the type is required: ["regex", "vim"] leaves ignore_case as it was, false in a fresh
// CategorySpec. Array elements after the third are ignored.
Status read_spec(const Json& v, CategorySpec& out) {
  if (v.is_array()) {
    if (v.empty()) return err(std::string("invalid length 0, expected struct CategorySpec with 3 elements"));
    if (auto r = read_text(v[0], out.type); !r) return r;
    if (v.size() > 1)
      if (auto r = read_text(v[1], out.regex); !r) return r;
    if (v.size() > 2) {
      if (!v[2].is_boolean()) return err(invalid_type(v[2], "a boolean"));
      out.ignore_case = v[2].get<bool>();
    }
    return {};
  }
  if (!v.is_object()) return err(invalid_type(v, "struct CategorySpec"));
  if (!v.contains("type")) return err(std::string("missing field `type`"));
  if (auto r = read_text(v["type"], out.type); !r) return r;
  if (v.contains("regex"))
    if (auto r = read_text(v["regex"], out.regex); !r) return r;
  if (v.contains("ignore_case")) {
    if (!v["ignore_case"].is_boolean()) return err(invalid_type(v["ignore_case"], "a boolean"));
    out.ignore_case = v["ignore_case"].get<bool>();
  }
  return {};
}

// A null id is accepted and leaves `out` unset; a fraction such as 1.5 is refused as a wrong type
// rather than rounded.
Status read_id(const Json& v, std::optional<int32_t>& out) {
  if (v.is_null()) return {};
  if (!v.is_number_integer()) return err(invalid_type(v, "i32"));
  // Unsigned values are compared as unsigned first. Read as int64_t, 18446744073709551615 would
  // turn into -1 and pass the range check.
  bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= INT32_MAX
                                     : v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX;
  if (!fits) return err(fmt::format("invalid value: {}, expected i32", describe_json(v)));
  out = static_cast<int32_t>(v.get<int64_t>());
  return {};
}

// Appends to `out`, which must therefore arrive empty. On an error the names read so far stay in
// it, so the caller has to discard the whole record.
Status read_name(const Json& v, CategoryPath& out) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  for (const Json& n : v) {
    if (auto r = read_text(n, out.emplace_back()); !r) return r;
  }
  return {};
}

// Accepts the positional form [id, name, rule, data] or an object. The array must hold at least
// three elements, though its id may be null, while the object may omit the id altogether. Null
// data counts as absent in both forms.
Status read_class(const Json& v, ClassSetting& out) {
  if (v.is_array()) {
    if (v.size() < 3) return err(fmt::format("invalid length {}, expected struct ClassSetting", v.size()));
    if (auto r = read_id(v[0], out.id); !r) return r;
    if (auto r = read_name(v[1], out.name); !r) return r;
    if (auto r = read_spec(v[2], out.rule); !r) return r;
    if (v.size() > 3 && !v[3].is_null()) out.data = v[3];
    return {};
  }
  if (!v.is_object()) return err(invalid_type(v, "struct ClassSetting"));
  if (v.contains("id"))
    if (auto r = read_id(v["id"], out.id); !r) return r;
  if (!v.contains("name")) return err(std::string("missing field `name`"));
  if (auto r = read_name(v["name"], out.name); !r) return r;
  if (!v.contains("rule")) return err(std::string("missing field `rule`"));
  if (auto r = read_spec(v["rule"], out.rule); !r) return r;
  if (v.contains("data") && !v["data"].is_null()) out.data = v["data"];
  return {};
}

// A number of seconds a time span can hold.
std::optional<double> seconds_of(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double s = v.get<double>();
  // NaN compares false with both bounds and would slip through them, hence the separate finiteness
  // test. Zero is a valid duration.
  if (!std::isfinite(s) || s < 0 || s > kMaxSeconds) return std::nullopt;
  return s;
}

// Builds the key under which a category's time is summed: ["Media", "Video"] becomes "Media >
// Video", the same form as AlertConfig::category. Elements that are not strings are skipped, and a
// value that yields no name at all becomes "Unknown".
std::string category_key(const Json& category) {
  if (category.is_string()) return category.get<std::string>();
  if (category.is_array()) {
    std::string key;
    // Tracks whether a name was taken instead of testing `key` for emptiness, so an empty first
    // name still gets its separator and [""] gives an empty key, not "Unknown".
    bool any = false;
    for (const Json& n : category) {
      if (!n.is_string()) continue;
      if (any) key += " > ";
      key += n.get<std::string>();
      any = true;
    }
    if (any) return key;
  }
  return "Unknown";
}

// Days since 1970-01-01, negative before it; this is the key of the day cache.
int32_t day_number(LocalDate d) { return static_cast<int32_t>(date::sys_days{d}.time_since_epoch().count()); }

}  // namespace

// Built once, at the first call, and shared by reference afterwards; initialisation of a local
// static is thread-safe. classes_or_default() copies it when the server supplies no rules.
const std::vector<ClassRule>& default_classes() {
  static const std::vector<ClassRule> rules = [] {
    auto rule = [](CategoryPath path, std::string regex, bool ignore_case = false) {
      return ClassRule{std::move(path), CategorySpec{"regex", std::move(regex), ignore_case}};
    };
    return std::vector<ClassRule>{
        rule({"Work"}, "Google Docs|libreoffice|ReText"),
        rule({"Work", "Programming"}, "GitHub|Stack Overflow|BitBucket|Gitlab|vim|Spyder|kate|Ghidra|Scite"),
        rule({"Work", "Programming", "Hourloom"}, "Hourloom|hl-", true),
        rule({"Work", "Image"}, "Gimp|Inkscape"),
        rule({"Work", "Video"}, "Kdenlive"),
        rule({"Work", "Audio"}, "Audacity"),
        rule({"Work", "3D"}, "Blender"),
        rule({"Media", "Games"}, "Minecraft|RimWorld"),
        rule({"Media", "Video"}, "YouTube|Plex|VLC"),
        rule({"Media", "Social Media"}, "reddit|Facebook|Twitter|Instagram|devRant", true),
        rule({"Media", "Music"}, "Spotify|Deezer", true),
        rule({"Comms", "IM"}, "Messenger|Telegram|Signal|WhatsApp|Rambox|Slack|Riot|Discord|Nheko"),
        rule({"Comms", "Email"}, "Gmail|Thunderbird|mutt|alpine"),
    };
  }();
  return rules;
}

// All or nothing: the first unreadable entry fails the whole list. An empty array is a success
// with no entries, which classes_or_default() then treats like a missing setting.
Result<std::vector<ClassSetting>, std::string> read_classes(const Json& value) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  std::vector<ClassSetting> out(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (auto r = read_class(value[i], out[i]); !r) return err(r.error());
  }
  return out;
}

// Never fails. Events without a usable duration or category are skipped one by one, and the result
// has an "All" entry even for an answer that is not an object, where it is 0.
TimeMap read_time_answer(const Json& answer) {
  TimeMap map;
  if (answer.is_object()) {
    auto it = answer.find("cat_events");
    if (it != answer.end() && it->is_array()) {
      for (const Json& e : *it) {
        if (!e.is_object()) continue;
        auto d = e.find("duration");
        auto data = e.find("data");
        if (d == e.end() || data == e.end() || !data->is_object()) continue;
        auto secs = seconds_of(*d);
        auto cat = data->find("$category");
        if (!secs || cat == data->end()) continue;
        // Added rather than assigned, because different category values can share a key, for
        // instance two that both fall back to "Unknown".
        map[category_key(*cat)] += *secs;
      }
    }
  }
  std::optional<double> total;
  if (answer.is_object() && answer.contains("duration")) total = seconds_of(answer["duration"]);
  // Without a valid total from the server, the categories are summed. This has to happen before
  // "All" is stored, or the sum would include it.
  if (!total) {
    double sum = 0;
    for (const auto& [k, v] : map) sum += v;
    total = sum;
  }
  map["All"] = *total;
  return map;
}

// Derives the coarser maps from the leaf map. With "Work" 10, "Work > Programming" 20 and "Work >
// Programming > Hourloom" 30, TopLevel gives "Work" 60; the remaining grouping gives "Work" 60,
// "Work > Programming" 50 and the deepest entry 30.
TimeMap group_times(const TimeMap& leaf, CategoryGrouping grouping) {
  if (grouping == CategoryGrouping::Leaf) return leaf;
  TimeMap out;
  std::optional<double> all;
  for (const auto& [key, secs] : leaf) {
    // The total is set aside and copied unchanged at the end, since it is not a category to be
    // grouped.
    if (key == "All") {
      all = secs;
      continue;
    }
    if (grouping == CategoryGrouping::TopLevel) {
      // For a key without a separator, find() returns npos and substr() yields the whole key.
      out[key.substr(0, key.find(" > "))] += secs;
      continue;
    }
    out[key] += secs;
    // Each separator marks the end of one ancestor, which also receives the time. The step of 3 is
    // the length of " > ".
    for (size_t at = key.find(" > "); at != std::string::npos; at = key.find(" > ", at + 3)) {
      out[key.substr(0, at)] += secs;
    }
  }
  if (all) out["All"] = *all;
  return out;
}

// nullopt means the answer allows no verdict, which callers must keep apart from false, the user
// being inactive.
std::optional<bool> read_activity_answer(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto d = answer.find("duration");
  if (d == answer.end() || !d->is_number()) return std::nullopt;
  double secs = d->get<double>();
  // NaN > 10.0 is false, so without this test an unusable number would be reported as inactivity.
  if (std::isnan(secs)) return std::nullopt;
  // The limit is exclusive: exactly 10.0 s counts as inactive.
  bool active = secs > 10.0;
  log::debug(kLog, "Activity check: {:.1f}s in last 3 minutes (active: {})", secs, active);
  return active;
}

// Returns an empty list when the setting is null, unreadable or could not be fetched. That result
// is cached too, so a failed request is not repeated until the entry expires.
std::vector<ClassSetting> TimeQueries::get_classes() {
  const DateTime now = clock_.now();
  {
    // The lock covers only the cache lookup and is released before the request, so a slow server
    // does not block other threads here. Two threads may therefore both ask, and the later one to
    // finish sets the cache.
    std::lock_guard lk(mu_);
    if (classes_cache_ && now.since(classes_cache_->first).secs() < kRulesCacheSecs) return classes_cache_->second;
  }
  std::vector<ClassSetting> list;
  auto value = client_.get_setting("classes", timeout_);
  if (!value) {
    log::warn(kLog, "Failed to get classes from server");
  } else if (!value->is_null()) {
    auto read = read_classes(*value);
    if (read) {
      list = std::move(*read);
    } else {
      log::warn(kLog, "Failed to deserialize classes setting: {}", read.error());
    }
  }
  std::lock_guard lk(mu_);
  classes_cache_.emplace(now, list);
  return list;
}

std::vector<ClassRule> TimeQueries::classes_or_default() {
  std::vector<ClassSetting> classes = get_classes();
  if (classes.empty()) return default_classes();
  std::vector<ClassRule> rules;
  rules.reserve(classes.size());
  // Moving is harmless to the cache, since get_classes() returned a copy.
  for (ClassSetting& c : classes) rules.emplace_back(std::move(c.name), std::move(c.rule));
  return rules;
}

// A failed request, a value that is not a string and a text of nothing but white space all mean no
// pattern; only the failure is logged.
std::optional<std::string> TimeQueries::get_always_active_pattern() {
  auto value = client_.get_setting("always_active_pattern", timeout_);
  if (!value) {
    log::warn(kLog, "Failed to fetch always_active_pattern: {}", value.error().full_text());
    return std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  std::string text = models::trim_unicode_space(value->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

// Asks the server for the pattern on every call, while the rules may come from the cache. Fields
// not set here keep their defaults, so idle time is filtered and no category filter applies.
CanonicalQueryParams TimeQueries::params() {
  CanonicalQueryParams p;
  p.form = DesktopQuery{"hl-watcher-window_" + hostname_, "hl-watcher-afk_" + hostname_, get_always_active_pattern()};
  p.classes = classes_or_default();
  return p;
}

// Has three outcomes: an error when the query fails or returns nothing, nullopt when its answer
// has no usable duration, otherwise the verdict.
Result<std::optional<bool>, std::string> TimeQueries::check_activity() {
  std::string program = render_canonical_query(params());
  // The canonical query ends without a line feed, so the added statements must begin with one.
  program += "\nduration = sum_durations(events);\nRETURN = {\"duration\": duration};";
  // Read after params(), whose requests may take time, so that the three minutes end close to the
  // moment of the query.
  const DateTime now = clock_.now();
  models::TimeInterval period{now.checked_sub(models::Duration::from_secs(180)).value_or(now), now};
  auto answer = client_.query(program, {period}, timeout_);
  if (!answer) return err(answer.error().full_text());
  if (answer->empty()) return err(std::string("No query results"));
  auto verdict = read_activity_answer(answer->front());
  if (!verdict) log::warn(kLog, "No duration in query result, can't determine activity status");
  return verdict;
}

// Caches the leaf map alone and regroups it on each call, so one request serves every grouping of
// that day for up to a minute. Errors are returned without touching the cache.
Result<TimeMap, std::string> TimeQueries::time_of_day(LocalDate day, CategoryGrouping grouping) {
  const DateTime now = clock_.now();
  const int32_t key = day_number(day);
  {
    std::lock_guard lk(mu_);
    auto it = day_cache_.find(key);
    if (it != day_cache_.end() && now.since(it->second.first).secs() < kDayCacheSecs) {
      return group_times(it->second.second, grouping);
    }
  }
  auto range = local_day_range(clock_.zone(), day);
  if (!range) return err(range.error());
  std::string program = render_canonical_query(params());
  program +=
      "\nduration = sum_durations(events);"
      "\ncat_events = sort_by_duration(merge_events_by_keys(events, [\"$category\"]));"
      "\nRETURN = {\"duration\": duration, \"cat_events\": cat_events};";
  auto answer = client_.query(program, {*range}, timeout_);
  if (!answer) return err(answer.error().full_text());
  if (answer->empty()) return err(std::string("No query results"));
  TimeMap leaf = read_time_answer(answer->front());
  {
    std::lock_guard lk(mu_);
    // Stamped with the time taken before the requests, so their duration counts towards the
    // entry's age.
    day_cache_[key] = {now, leaf};
    // Days other than today and yesterday are not asked for again.
    while (day_cache_.size() > 8) day_cache_.erase(day_cache_.begin());
  }
  return group_times(leaf, grouping);
}

Result<TimeMap, std::string> TimeQueries::time_today(CategoryGrouping grouping) { return time_of_day(today(), grouping); }

}  // namespace hl::notify
