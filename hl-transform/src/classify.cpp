// Categorize and tag: rule matching, the candidate order and the per-call result cache.
#include "hl/transform/classify.h"

#include <algorithm>
#include <deque>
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

namespace {

bool same_rule(const Rule& a, const Rule& b) {
  const RegexRule* x = a.regex_rule();
  const RegexRule* y = b.regex_rule();
  if (!x || !y) return !x && !y;
  return x->regex() == y->regex() && x->select_keys() == y->select_keys() && x->empty_pattern() == y->empty_pattern();
}

bool same_classes(const std::vector<CategoryClass>& a, const std::vector<CategoryClass>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CategoryClass& x, const CategoryClass& y) {
    return x.priority == y.priority && x.name == y.name && same_rule(x.rule, y.rule);
  });
}

constexpr size_t kTextsBetweenStops = 8;

// What keeping an outcome costs: the text, the map's node and the pick.
size_t entry_bytes(std::string_view text) { return text.size() + 96; }

}  // namespace

// The picks of one set of classes by data text (the position of the chosen class in the
// candidate order, which the classes decide), in shards of their own lock. The classes are
// kept, and with them their compiled expressions, so that no other expression can take an
// address they are known by.
struct CategorizeMemo::Outcomes {
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> pick_of;
  };
  explicit Outcomes(std::vector<CategoryClass> c) : classes(std::move(c)) {}
  static size_t shard_of(std::string_view text) { return std::hash<std::string_view>{}(text) % kShards; }

  const std::vector<CategoryClass> classes;
  Shard shards[kShards];
};

CategorizeMemo::CategorizeMemo(size_t max_bytes) : max_bytes_(max_bytes) {}
CategorizeMemo::~CategorizeMemo() = default;

size_t CategorizeMemo::bytes() const { return bytes_.load(std::memory_order_relaxed); }

CategorizeMemo::Outcomes& CategorizeMemo::outcomes_of(const std::vector<CategoryClass>& classes) {
  std::lock_guard lock(mu_);
  for (auto& o : outcomes_) {
    if (same_classes(o->classes, classes)) return *o;
  }
  return *outcomes_.emplace_back(std::make_unique<Outcomes>(classes));
}

bool CategorizeMemo::reserve(size_t bytes) {
  size_t held = bytes_.load(std::memory_order_relaxed);
  do {
    if (bytes > max_bytes_ || held > max_bytes_ - bytes) return false;
  } while (!bytes_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

std::optional<std::vector<Event>> categorize(std::vector<Event> events, const std::vector<CategoryClass>& classes,
                                             CategorizeMemo* memo, const std::function<bool()>& stop) {
  if (stop && stop()) return std::nullopt;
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
  // so do data objects of the same text. Each source object is held in `sources`, so that its
  // address cannot pass to another object during the call.
  struct Text {
    std::string text;
    size_t source;  // the first source object of this text
    size_t shard = 0;
    size_t pick = SIZE_MAX;
    bool kept = false;  // the memo had its pick
    models::EventData result;
  };
  std::vector<models::EventData> sources;
  std::vector<size_t> text_of_source;
  std::deque<Text> texts;  // never moves an element: `by_text` holds views of their texts
  std::vector<size_t> source_of(events.size());
  {
    std::unordered_map<const void*, size_t> by_object;
    std::unordered_map<std::string_view, size_t> by_text;
    std::string text;
    for (size_t i = 0; i < events.size(); ++i) {
      auto [slot, fresh] = by_object.try_emplace(events[i].data.identity(), sources.size());
      source_of[i] = slot->second;
      if (!fresh) continue;
      text.clear();
      models::append_json_text(text, events[i].data);
      size_t t;
      if (auto found = by_text.find(text); found != by_text.end()) {
        t = found->second;
      } else {
        t = texts.size();
        texts.push_back(Text{text, sources.size(), 0, SIZE_MAX, false, {}});
        by_text.emplace(texts.back().text, t);
      }
      sources.push_back(events[i].data);
      text_of_source.push_back(t);
    }
  }

  // With a memo: the picks it has, then the new ones, one lock for each shard's texts.
  CategorizeMemo::Outcomes* outcomes = memo ? &memo->outcomes_of(classes) : nullptr;
  std::vector<size_t> by_shard;
  auto each_shard = [&](auto visit) {
    for (size_t k = 0; k < by_shard.size();) {
      const size_t shard = texts[by_shard[k]].shard;
      size_t end = k;
      while (end < by_shard.size() && texts[by_shard[end]].shard == shard) ++end;
      visit(outcomes->shards[shard], k, end);
      k = end;
    }
  };
  if (outcomes) {
    for (size_t k = 0; k < texts.size(); ++k) {
      texts[k].shard = CategorizeMemo::Outcomes::shard_of(texts[k].text);
      by_shard.push_back(k);
    }
    std::sort(by_shard.begin(), by_shard.end(), [&](size_t x, size_t y) { return texts[x].shard < texts[y].shard; });
    each_shard([&](CategorizeMemo::Outcomes::Shard& shard, size_t from, size_t to) {
      std::lock_guard lock(shard.mu);
      for (size_t k = from; k < to; ++k) {
        Text& t = texts[by_shard[k]];
        if (auto it = shard.pick_of.find(std::string_view(t.text)); it != shard.pick_of.end()) {
          t.pick = it->second;
          t.kept = true;
        }
      }
    });
  }
  std::vector<std::string_view> top_level;
  size_t classified = 0;
  for (Text& t : texts) {
    const models::EventData& data = sources[t.source];
    if (!t.kept) {
      // Rules can be slow: the caller may end the call between texts.
      if (stop && ++classified % kTextsBetweenStops == 0 && stop()) return std::nullopt;
      if (need_top_level) gather_top_level(data, top_level);
      t.pick = 0;
      while (t.pick < rules.size() && !rules[t.pick]->matches(data, top_level)) ++t.pick;
    }
    t.result = data;
    t.result.edit()["$category"] = categories[t.pick];
  }
  if (outcomes) {
    each_shard([&](CategorizeMemo::Outcomes::Shard& shard, size_t from, size_t to) {
      std::unique_lock<std::mutex> lock;
      for (size_t k = from; k < to; ++k) {
        const Text& t = texts[by_shard[k]];
        if (t.kept || !memo->reserve(entry_bytes(t.text))) continue;
        if (!lock) lock = std::unique_lock(shard.mu);
        // Another thread may have kept the same text meanwhile, with the same pick.
        if (!shard.pick_of.try_emplace(t.text, t.pick).second) memo->give_back(entry_bytes(t.text));
      }
    });
  }
  for (size_t i = 0; i < events.size(); ++i) events[i].data = texts[text_of_source[source_of[i]]].result;
  return events;
}

std::vector<Event> categorize(std::vector<Event> events, const std::vector<CategoryClass>& classes,
                              CategorizeMemo* memo) {
  return *categorize(std::move(events), classes, memo, {});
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
