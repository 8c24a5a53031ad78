// Classification by rules: categories ("$category") and tags ("$tags") from regex rules
// matched against the string values of event data.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/event.h"
#include "hl/models/result.h"
#include "hl/transform/regex.h"

namespace hl::transform {

// A regex rule; immutable once built. Its expression comes from the shared cache
// (compile_cached), so rules built from the same final pattern text share one expression.
class RegexRule {
 public:
  // Builds the rule (the classification rules' `new`): refuses a present but empty
  // `select_keys` with a Parse error at position 0, "select_keys must not be empty", before
  // touching the cache; compiles "(?i)" + pattern when `ignore_case`, else the pattern.
  static hl::Result<RegexRule, RegexError> create(std::string_view pattern, bool ignore_case,
                                                  std::optional<std::vector<std::string>> select_keys);

  // Absent: every string value directly under the data object is searched. Never empty.
  const std::optional<std::vector<std::string>>& select_keys() const { return select_keys_; }
  const RegexHandle& regex() const { return regex_; }
  // The pattern given to create() was empty: the rule never matches.
  bool empty_pattern() const { return empty_pattern_; }

  // Whether the expression finds a match in one of the texts the rule looks at; `top_level`
  // holds the string values directly under `data`, in key order (read only when the rule
  // has no select_keys). Engine failures count as no match.
  bool matches(const models::Json& data, const std::vector<std::string_view>& top_level) const;

 private:
  RegexRule(std::optional<std::vector<std::string>> keys, RegexHandle regex, bool empty)
      : select_keys_(std::move(keys)), regex_(std::move(regex)), empty_pattern_(empty) {}
  std::optional<std::vector<std::string>> select_keys_;
  RegexHandle regex_;
  bool empty_pattern_;
};

// A classification rule: None, which matches nothing, or Regex.
class Rule {
 public:
  static Rule none() { return Rule(); }
  static Rule regex(RegexRule rule) { return Rule(std::move(rule)); }

  bool is_none() const { return !regex_.has_value(); }
  // nullptr for None.
  const RegexRule* regex_rule() const { return regex_ ? &*regex_ : nullptr; }

 private:
  Rule() = default;
  explicit Rule(RegexRule rule) : regex_(std::move(rule)) {}
  std::optional<RegexRule> regex_;
};

// One class of categorize: the category (a path of names, outermost first), the rule and
// an optional priority that replaces the default rank of 10 per name.
struct CategoryClass {
  std::optional<int64_t> priority;
  std::vector<std::string> name;
  Rule rule;
};

// One rule of tag: the tag name (any text, also empty) and its rule.
struct TagRule {
  std::string name;
  Rule rule;
};

class CategorizeMemo;

// Sets each event's data "$category" to the names of the best matching class: highest rank
// first (the priority, else 10 times the number of names), the later class among equal
// ranks; ["Uncategorized"] when none matches. Classes with an empty name are never chosen.
// Events with equal data share one classification per call, and with `memo` also with the
// earlier calls that kept theirs there. Same events, same order.
std::vector<models::Event> categorize(std::vector<models::Event> events, const std::vector<CategoryClass>& classes,
                                      CategorizeMemo* memo = nullptr);
// The same, asking `stop` at the start and now and then between the data texts it classifies;
// nothing once `stop` answers true.
std::optional<std::vector<models::Event>> categorize(std::vector<models::Event> events,
                                                     const std::vector<CategoryClass>& classes, CategorizeMemo* memo,
                                                     const std::function<bool()>& stop);

// What categorize made of data before, for later calls with the same classes (classes of the
// same names, priorities, selected keys and compiled expressions), such as the periods of one
// query: the class each data text got, and the data object each source data object became
// (found again where calls meet the same objects: the data the reads of one request share).
// Safe to use from several threads at once. It keeps outcomes up to an estimated size; the
// calls after that compute the rest as usual.
inline constexpr size_t kCategorizeMemoBytes = size_t{16} << 20;
class CategorizeMemo {
 public:
  // Keeps outcomes up to an estimated `max_bytes`.
  explicit CategorizeMemo(size_t max_bytes = kCategorizeMemoBytes);
  ~CategorizeMemo();
  CategorizeMemo(const CategorizeMemo&) = delete;
  CategorizeMemo& operator=(const CategorizeMemo&) = delete;

  // The estimated bytes of the kept outcomes.
  size_t bytes() const;

 private:
  friend std::optional<std::vector<models::Event>> categorize(std::vector<models::Event>,
                                                              const std::vector<CategoryClass>&, CategorizeMemo*,
                                                              const std::function<bool()>&);
  struct Outcomes;
  Outcomes& outcomes_of(const std::vector<CategoryClass>& classes);
  // Counts `bytes` more as kept; false, counting nothing, when they do not fit.
  bool reserve(size_t bytes);
  void give_back(size_t bytes) { bytes_.fetch_sub(bytes, std::memory_order_relaxed); }

  const size_t max_bytes_;
  std::mutex mu_;  // guards the list of outcomes; each has its own locks
  std::vector<std::unique_ptr<Outcomes>> outcomes_;
  std::atomic<size_t> bytes_{0};
};

// Sets each event's data "$tags" to the names of all matching tag rules, in ascending byte
// order without repeats (an empty array when none matches). Same events, same order.
std::vector<models::Event> tag(std::vector<models::Event> events, const std::vector<TagRule>& tags);

}  // namespace hl::transform
