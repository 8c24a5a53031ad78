// Categorize and tag: rule matching, the candidate order and the per-call result cache.
#include "hl/transform/classify.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "address_index.h"
#include "hl/models/bounded_add.h"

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

// What keeping an outcome costs: by text, the text, the map's node and the pick; by object,
// the node and the two data objects it holds (each about as large as its text).
size_t text_entry_bytes(std::string_view text) { return text.size() + 96; }
size_t object_entry_bytes(std::string_view text) { return 2 * text.size() + 224; }

// Visits the runs of `order` whose items share a shard (`order` is sorted by it).
template <class ShardOf, class Visit>
void each_shard(const std::vector<size_t>& order, ShardOf shard_of, Visit visit) {
  for (size_t k = 0; k < order.size();) {
    const size_t shard = shard_of(order[k]);
    size_t end = k;
    while (end < order.size() && shard_of(order[end]) == shard) ++end;
    visit(shard, k, end);
    k = end;
  }
}

// The positions 0..n-1 ordered by shard, of `shards` (in order within a shard).
template <class ShardOf>
std::vector<size_t> by_shard(size_t n, size_t shards, ShardOf shard_of) {
  std::vector<size_t> start(shards + 1, 0);
  std::vector<uint8_t> shard(n);
  for (size_t k = 0; k < n; ++k) {
    shard[k] = static_cast<uint8_t>(shard_of(k));
    ++start[shard[k] + 1];
  }
  for (size_t s = 0; s < shards; ++s) start[s + 1] += start[s];
  std::vector<size_t> order(n);
  for (size_t k = 0; k < n; ++k) order[start[shard[k]]++] = k;
  return order;
}

}  // namespace

// The outcomes of one set of classes, in shards of their own lock: by data text the pick (the
// position of the chosen class in the candidate order, which the classes decide), and by
// source data object the data object it became, for sources that several calls meet (the
// data objects the reads of one request share). The classes are kept, and with them their
// compiled expressions, and the entries by object hold their sources: no other expression or
// object can take an address they are known by.
struct CategorizeMemo::Outcomes {
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> pick_of;
    std::unordered_map<const void*, std::pair<models::EventData, models::EventData>> result_of;
  };
  explicit Outcomes(std::vector<CategoryClass> c) : classes(std::move(c)) {}
  static size_t shard_of(std::string_view text) { return std::hash<std::string_view>{}(text) % kShards; }
  static size_t shard_of(const void* object) { return std::hash<const void*>{}(object) % kShards; }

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

bool CategorizeMemo::reserve(size_t bytes) { return models::add_within(bytes_, bytes, max_bytes_); }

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
  // so do data objects of the same text. The events hold the source objects until the last
  // loop gives them their results, so that no address can pass to another object before.
  // A source refers to its object and its result where they are held (an event, the memo or
  // `texts`, none of which moves or drops them during the call) rather than holding them too:
  // the objects are shared with the other periods' runs, and each count of a holder more is a
  // change to memory they all read.
  struct Source {
    const models::EventData* data;
    size_t text = SIZE_MAX;  // the position of its text in `texts`; none when the memo had it
    const models::EventData* result = nullptr;  // the memo's, or its text's
  };
  struct Text {
    std::string text;
    size_t source;  // the first source object of this text
    size_t pick = SIZE_MAX;
    bool kept = false;  // the memo had its pick
    models::EventData result;
  };
  std::vector<Source> sources;
  std::vector<size_t> source_of(events.size());
  {
    detail::AddressIndex by_object;
    for (size_t i = 0; i < events.size(); ++i) {
      auto [source, fresh] = by_object.try_emplace(events[i].data.identity(), sources.size());
      source_of[i] = source;
      if (fresh) sources.push_back(Source{&events[i].data});
    }
  }
  // With a memo: what it has, then what this call adds, each shard's part under one lock.
  CategorizeMemo::Outcomes* outcomes = memo ? &memo->outcomes_of(classes) : nullptr;
  auto locked = [&](const std::vector<size_t>& order, auto shard_of, auto visit) {
    each_shard(order, shard_of, [&](size_t shard, size_t from, size_t to) {
      auto& s = outcomes->shards[shard];
      std::lock_guard lock(s.mu);
      for (size_t k = from; k < to; ++k) visit(s, order[k]);
    });
  };
  auto object_shard = [&](size_t k) { return CategorizeMemo::Outcomes::shard_of(sources[k].data->identity()); };
  std::vector<size_t> sources_by_shard;
  if (outcomes) {
    sources_by_shard = by_shard(sources.size(), CategorizeMemo::Outcomes::kShards, object_shard);
    locked(sources_by_shard, object_shard, [&](auto& s, size_t k) {
      // The memo keeps its entries, unchanged and in place, as long as it lives.
      if (auto it = s.result_of.find(sources[k].data->identity()); it != s.result_of.end())
        sources[k].result = &it->second.second;
    });
  }

  std::deque<Text> texts;  // never moves an element: `by_text` holds views of their texts
  {
    std::unordered_map<std::string_view, size_t> by_text;
    std::string text;
    for (size_t k = 0; k < sources.size(); ++k) {
      Source& source = sources[k];
      if (source.result) continue;
      text.clear();
      models::append_json_text(text, *source.data);
      if (auto found = by_text.find(text); found != by_text.end()) {
        source.text = found->second;
      } else {
        source.text = texts.size();
        texts.push_back(Text{text, k, SIZE_MAX, false, {}});
        by_text.emplace(texts.back().text, source.text);
      }
    }
  }
  auto text_shard = [&](size_t k) { return CategorizeMemo::Outcomes::shard_of(std::string_view(texts[k].text)); };
  std::vector<size_t> texts_by_shard;
  if (outcomes) {
    texts_by_shard = by_shard(texts.size(), CategorizeMemo::Outcomes::kShards, text_shard);
    locked(texts_by_shard, text_shard, [&](auto& s, size_t k) {
      if (auto it = s.pick_of.find(std::string_view(texts[k].text)); it != s.pick_of.end()) {
        texts[k].pick = it->second;
        texts[k].kept = true;
      }
    });
  }
  std::vector<std::string_view> top_level;
  size_t classified = 0;
  for (Text& t : texts) {
    const models::EventData& data = *sources[t.source].data;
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
  for (Source& source : sources) {
    if (source.text != SIZE_MAX) source.result = &texts[source.text].result;
  }
  if (outcomes) {
    // Another thread may have kept the same text or object meanwhile, with the same outcome.
    locked(texts_by_shard, text_shard, [&](auto& s, size_t k) {
      const Text& t = texts[k];
      const size_t bytes = text_entry_bytes(t.text);
      if (!t.kept && memo->reserve(bytes) && !s.pick_of.try_emplace(t.text, t.pick).second) memo->give_back(bytes);
    });
    locked(sources_by_shard, object_shard, [&](auto& s, size_t k) {
      const Source& source = sources[k];
      if (source.text == SIZE_MAX) return;
      const size_t bytes = object_entry_bytes(texts[source.text].text);
      if (memo->reserve(bytes) && !s.result_of.try_emplace(source.data->identity(), *source.data, *source.result).second)
        memo->give_back(bytes);
    });
  }
  for (size_t i = 0; i < events.size(); ++i) events[i].data = *sources[source_of[i]].result;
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
