// Categorize and tag: rule matching, the candidate order and the per-call result cache.
#include "hl/transform/classify.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

namespace hl::transform {

using models::Event;
using models::Json;

hl::Result<RegexRule, RegexError> RegexRule::create(std::string_view pattern, bool ignore_case,
                                                    std::optional<std::vector<std::string>> select_keys) {
  if (select_keys && select_keys->empty()) {
    return hl::err(RegexError{RegexError::Kind::Parse, "select_keys must not be empty", 0});
  }
  std::string final_pattern;
  if (ignore_case) final_pattern = "(?i)";
  final_pattern.append(pattern);
  auto regex = compile_cached(final_pattern);
  if (!regex) return hl::err(std::move(regex.error()));
  return RegexRule(std::move(select_keys), std::move(*regex), pattern.empty());
}

namespace {

bool finds(const Regex& regex, std::string_view text) {
  auto m = regex.is_match(text);
  return m && *m;
}

}  // namespace

bool RegexRule::matches(const Json& data, const std::vector<std::string_view>& top_level) const {
  if (empty_pattern_) return false;
  if (!select_keys_) {
    return std::any_of(top_level.begin(), top_level.end(), [&](std::string_view s) { return finds(*regex_, s); });
  }
  for (const std::string& key : *select_keys_) {
    auto it = data.find(key);
    if (it != data.end() && it->is_string() && finds(*regex_, it->get_ref<const std::string&>())) return true;
  }
  return false;
}

namespace {

// The rule of `rule` when it can match at all; None rules and empty patterns never do.
const RegexRule* live_rule(const Rule& rule) {
  const RegexRule* r = rule.regex_rule();
  return r && !r->empty_pattern() ? r : nullptr;
}

// The string values directly under `data`, in its key order.
void gather_top_level(const Json& data, std::vector<std::string_view>& out) {
  out.clear();
  if (!data.is_object()) return;
  for (const auto& value : data) {
    if (value.is_string()) out.emplace_back(value.get_ref<const std::string&>());
  }
}

Json string_array(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

int64_t default_rank(size_t depth) {
  constexpr auto max = static_cast<size_t>(std::numeric_limits<int64_t>::max() / 10);
  return depth > max ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(depth) * 10;
}

}  // namespace

std::vector<Event> categorize(std::vector<Event> events, const std::vector<CategoryClass>& classes) {
  struct Candidate {
    int64_t rank;
    size_t position;
    const CategoryClass* cls;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < classes.size(); ++i) {
    const CategoryClass& c = classes[i];
    if (c.name.empty() || !live_rule(c.rule)) continue;  // never chosen either way
    candidates.push_back({c.priority.value_or(default_rank(c.name.size())), i, &c});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.position > b.position;
  });

  std::vector<const RegexRule*> rules;
  std::vector<Json> categories;  // categories[i] for rules[i]; the last one is "Uncategorized"
  for (const Candidate& c : candidates) {
    rules.push_back(live_rule(c.cls->rule));
    categories.push_back(string_array(c.cls->name));
  }
  categories.push_back(Json::array({"Uncategorized"}));
  const bool need_top_level =
      std::any_of(rules.begin(), rules.end(), [](const RegexRule* r) { return !r->select_keys(); });

  // Events that share a data object share its classification and its new data object, and
  // so do data objects of the same text. Each source object is held in the table, so that its
  // address cannot pass to another object during the call.
  struct Outcome {
    models::EventData source;
    models::EventData result;
  };
  std::unordered_map<const void*, Outcome> by_object;
  std::unordered_map<std::string, models::EventData, TextHash, std::equal_to<>> by_text;
  std::string key;
  std::vector<std::string_view> top_level;
  for (Event& event : events) {
    auto [slot, fresh] = by_object.try_emplace(event.data.identity());
    if (fresh) {
      slot->second.source = event.data;
      key.clear();
      models::append_json_text(key, event.data);
      auto it = by_text.find(std::string_view(key));
      if (it == by_text.end()) {
        if (need_top_level) gather_top_level(event.data, top_level);
        size_t pick = 0;
        while (pick < rules.size() && !rules[pick]->matches(event.data, top_level)) ++pick;
        models::EventData result = event.data;
        result.edit()["$category"] = categories[pick];
        it = by_text.emplace(key, std::move(result)).first;
      }
      slot->second.result = it->second;
    }
    event.data = slot->second.result;
  }
  return events;
}

std::vector<Event> tag(std::vector<Event> events, const std::vector<TagRule>& tags) {
  std::vector<std::pair<const std::string*, const RegexRule*>> live;
  bool need_top_level = false;
  for (const TagRule& t : tags) {
    if (const RegexRule* r = live_rule(t.rule)) {
      live.emplace_back(&t.name, r);
      need_top_level = need_top_level || !r->select_keys();
    }
  }

  // As in categorize: one outcome per shared data object.
  std::unordered_map<const void*, std::pair<models::EventData, models::EventData>> by_object;
  std::vector<std::string_view> top_level;
  std::vector<std::string_view> names;
  for (Event& event : events) {
    auto [slot, fresh] = by_object.try_emplace(event.data.identity());
    if (!fresh) {
      event.data = slot->second.second;
      continue;
    }
    slot->second.first = event.data;
    if (need_top_level) gather_top_level(event.data, top_level);
    names.clear();
    for (const auto& [name, rule] : live) {
      if (rule->matches(event.data, top_level)) names.emplace_back(*name);
    }
    std::sort(names.begin(), names.end());  // string_view compares bytes as unsigned char
    names.erase(std::unique(names.begin(), names.end()), names.end());
    Json out = Json::array();
    for (std::string_view n : names) out.push_back(std::string(n));
    event.data.edit()["$tags"] = std::move(out);
    slot->second.second = event.data;
  }
  return events;
}

}  // namespace hl::transform
