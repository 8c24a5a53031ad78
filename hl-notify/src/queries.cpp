// The canonical events query as text.
#include "hl/notify/queries.h"

#include <array>

#include <fmt/format.h>

#include "hl/models/json.h"
#include "hl/models/query.h"
#include "text.h"

namespace hl::notify {

namespace {

// Writes the text of the events query from its parameters. render_canonical_query gathers
// statements in a list and joins them with newlines; later statements read variables that earlier
// ones assign, so the order of the pushes is the order of the program. The single-bucket form
// merges by app, while the desktop form works out not-idle periods and browser events and cuts the
// window events down to those periods. Names and patterns that have no literal are skipped with a
// warning, and an empty list stands in where a variable must still exist.
struct BrowserApps {
  std::string_view name;
  std::vector<std::string_view> apps;
};

// Each name serves twice: it is searched for in the bucket id, and it becomes part of variable
// names such as events_firefox, so it must be usable in an identifier.
const std::array<BrowserApps, 6>& browser_apps() {
  static const std::array<BrowserApps, 6> table{{
      {"firefox",
       {"Firefox", "Firefox.exe", "firefox", "firefox.exe", "Firefox Developer Edition", "firefoxdeveloperedition",
        "Firefox-esr", "Firefox Beta", "Nightly", "org.mozilla.firefox"}},
      {"chrome",
       {"Google Chrome", "Google-chrome", "chrome.exe", "google-chrome-stable", "Chromium", "Chromium-browser",
        "Chromium-browser-chromium", "chromium.exe", "Google-chrome-beta", "Google-chrome-unstable", "Brave-browser"}},
      {"opera", {"opera.exe", "Opera"}},
      {"brave", {"brave.exe"}},
      {"edge", {"msedge.exe", "Microsoft Edge"}},
      {"vivaldi", {"Vivaldi-stable", "Vivaldi-snapshot", "vivaldi.exe"}},
  }};
  return table;
}

// Items are quoted as JSON strings and joined without blanks: a and b give ["a","b"], and an empty
// list gives [].
template <class List>
std::string string_array(const List& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& s : items) {
    if (!first) out += ',';
    first = false;
    models::append_json_string(out, s);
  }
  return out + "]";
}

// The literal text of `text` inside double quotes, or nullopt (with a warning) when it has none.
std::optional<std::string> literal(std::string_view what, std::string_view text) {
  if (!models::query_string_has_literal(text)) {
    log::warn(kLog, "Skipping {} that ends in a backslash: {}", what, text);
    return std::nullopt;
  }
  return "\"" + models::escape_query_string(text) + "\"";
}

// One unusable part rejects the whole rule. Dropping just a name from the path would file the
// events under a different category.
bool rule_has_literals(const ClassRule& rule) {
  for (const std::string& name : rule.first) {
    if (!models::query_string_has_literal(name)) return false;
  }
  return models::query_string_has_literal(rule.second.type) && models::query_string_has_literal(rule.second.regex);
}

}  // namespace

// A rule with the path Work and the regex vim, ignoring case, gives [[["Work"], {"type": "regex",
// "regex": "vim", "ignore_case": true}]]. With no usable rule the result is [].
std::string render_class_rules(const std::vector<ClassRule>& classes) {
  std::string out = "[";
  bool first_rule = true;
  for (const ClassRule& rule : classes) {
    if (!rule_has_literals(rule)) {
      log::warn(kLog, "Skipping category rule that ends in a backslash: {}", fmt::join(rule.first, " > "));
      continue;
    }
    // A flag rather than the index decides on the comma, because a skipped first rule would
    // otherwise leave one at the front.
    if (!first_rule) out += ", ";
    first_rule = false;
    out += "[[";
    for (size_t i = 0; i < rule.first.size(); ++i) {
      if (i != 0) out += ", ";
      out += "\"" + models::escape_query_string(rule.first[i]) + "\"";
    }
    out += "], {\"type\": \"" + models::escape_query_string(rule.second.type) + "\"";
    if (rule.second.type != "none") out += ", \"regex\": \"" + models::escape_query_string(rule.second.regex) + "\"";
    out += fmt::format(", \"ignore_case\": {}}}]", rule.second.ignore_case ? "true" : "false");
  }
  return out + "]";
}

// The paths Work > Code and Media give [["Work","Code"],["Media"]].
std::string categories_to_json(const std::vector<CategoryPath>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) out += ',';
    out += string_array(paths[i]);
  }
  return out + "]";
}

std::string render_canonical_query(const CanonicalQueryParams& p) {
  std::vector<std::string> st;
  // Both forms end with these steps. The categories are assigned first because the filter selects
  // on the $category value.
  auto tail = [&] {
    if (!p.classes.empty()) st.push_back("events = categorize(events, " + render_class_rules(p.classes) + ");");
    if (!p.filter_categories.empty()) {
      st.push_back("events = filter_keyvals(events, \"$category\", " + categories_to_json(p.filter_categories) + ");");
    }
  };

  if (auto* single = std::get_if<SingleBucketQuery>(&p.form)) {
    if (auto bucket = literal("bucket id", single->bucket)) {
      st.push_back("events = flood(query_bucket(find_bucket(" + *bucket + ")));");
    } else {
      // Keeps events defined, so the statements that follow still work and yield nothing.
      st.push_back("events = [];");
    }
    // Merging comes before tail(), so here the class rules see events already merged by app; the
    // desktop form does not merge.
    st.push_back("events = merge_events_by_keys(events, [\"app\"]);");
    tail();
  } else {
    const auto& d = std::get<DesktopQuery>(p.form);
    if (auto window = literal("bucket id", d.window_bucket)) {
      st.push_back("events = flood(query_bucket(find_bucket(" + *window + ")));");
    } else {
      st.push_back("events = [];");
    }
    if (p.filter_afk) {
      if (auto afk = literal("bucket id", d.afk_bucket)) {
        st.push_back("not_afk = flood(query_bucket(find_bucket(" + *afk + ")));");
        st.push_back("not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);");
      } else {
        // With no periods here, the intersection further down keeps no events, unless the
        // always-active pattern or audible time adds some.
        st.push_back("not_afk = [];");
      }
      if (d.always_active_pattern) {
        if (auto pattern = literal("always-active pattern", *d.always_active_pattern)) {
          // App and title each get their own union, so a match in either one counts as active.
          // This reads events before the intersection, while the idle stretches are still in it.
          for (std::string_view key : {"app", "title"}) {
            st.push_back(fmt::format("not_treat_as_afk = filter_keyvals_regex(events, \"{}\", {});", key, *pattern));
            st.push_back("not_afk = period_union(not_afk, not_treat_as_afk);");
          }
        }
      }
    }
    if (!p.browser_buckets.empty()) {
      // Has to be assigned before the loop, since each concat reads it; it stays empty when no
      // bucket id contains a known browser name.
      st.push_back("browser_events = [];");
      for (const std::string& id : p.browser_buckets) {
        auto bucket = literal("bucket id", id);
        if (!bucket) continue;
        for (const BrowserApps& b : browser_apps()) {
          if (id.find(b.name) == std::string::npos) continue;
          // Two buckets of one browser reuse the same variables. Nothing is lost, as the first
          // bucket's events are already in browser_events when the second assigns them.
          st.push_back(fmt::format("events_{} = flood(query_bucket({}));", b.name, *bucket));
          st.push_back(fmt::format("window_{} = filter_keyvals(events, \"app\", {});", b.name, string_array(b.apps)));
          // Keeps browser events only for the times when one of that browser's windows was in
          // front; events still holds all window events at this point.
          st.push_back(fmt::format("events_{0} = filter_period_intersect(events_{0}, window_{0});", b.name));
          st.push_back(fmt::format("events_{0} = split_url_events(events_{0});", b.name));
          st.push_back(fmt::format("browser_events = concat(browser_events, events_{});", b.name));
          st.push_back("browser_events = sort_by_timestamp(browser_events);");
        }
      }
      // Audible time widens the not-idle periods, which exist only when idle time is filtered.
      if (p.include_audible && p.filter_afk) {
        st.push_back("audible_events = filter_keyvals(browser_events, \"audible\", [true]);");
        st.push_back("not_afk = period_union(not_afk, audible_events);");
      }
    }
    // Must follow every union that widens not_afk, or the always-active and audible time would be
    // cut away. The variable exists only when filter_afk is set, hence the same condition.
    if (p.filter_afk) st.push_back("events = filter_period_intersect(events, not_afk);");
    tail();
  }

  std::string out;
  for (size_t i = 0; i < st.size(); ++i) {
    if (i != 0) out += '\n';
    out += st[i];
  }
  return out;
}

}  // namespace hl::notify
