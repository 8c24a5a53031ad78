// Privacy filters: the rules that drop or redact events before the worker stores them.
//
// The worker owns the current rule list; it loads it at start and whenever the setting
// "settings.privacy_filters" changes, and applies it to the events of CreateBucket,
// InsertEvents, Heartbeat and PreviewPrivacyFilter.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/datastore/sqlite.h"
#include "hl/models/event.h"
#include "hl/models/json.h"
#include "hl/models/once_cell.h"
#include "hl/models/result.h"
#include "sql_store.h"

namespace re2 {
class RE2;
}

namespace hl::datastore {

enum class PrivacyFilterAction { Drop, Redact };

struct PrivacyFilterRule {
  bool enabled = false;
  std::optional<std::string> bucket_prefix;
  std::optional<std::string> field;
  std::string pattern;
  PrivacyFilterAction action = PrivacyFilterAction::Drop;
  std::optional<std::string> replacement;

  // `field` split at every '.', empty segments kept.
  std::vector<std::string> path;
  // Filled on the rule's first match attempt. Copies of a rule (the worker snapshots its
  // list per transaction) share the cell, so a pattern compiles once per loaded list.
  // Holds null when the pattern did not compile; the rule then never matches.
  std::shared_ptr<OnceCell<std::shared_ptr<const re2::RE2>>> compiled;
};

using PrivacyRule = PrivacyFilterRule;
using PrivacyRuleList = std::vector<PrivacyFilterRule>;

struct PrivacyPathIndex;

// A rule list as the worker holds it.
struct LoadedPrivacyRules {
  explicit LoadedPrivacyRules(PrivacyRuleList list = {});
  ~LoadedPrivacyRules();
  bool empty() const { return rules.empty(); }

  PrivacyRuleList rules;
  // Built on the first event: the patterns of the enabled rules, one set per path, searched in
  // one pass. An event none of whose values matches any pattern is left as it is without
  // running the rules one by one (the common case, and the same result).
  mutable OnceCell<std::unique_ptr<const PrivacyPathIndex>> index;
};

// The worker's current rule list. The worker copies it as a snapshot at the start of every
// transaction and puts the snapshot back when the commit fails, so a copy must be cheap.
// Null and an empty list both mean no rules.
using PrivacyRules = std::shared_ptr<const LoadedPrivacyRules>;

// Reads "settings.privacy_filters" and replaces `rules` with what it holds (no setting: no
// rules); keeps `rules` and logs a warning when the setting cannot be read or parsed. Runs on
// the worker thread inside its open transaction.
void privacy_filters_reload(SqlStore& store, sqlite::Connection& conn, PrivacyRules& rules);

// Compiles a pattern with the privacy engine's options: linear time, no look-around or
// back-references, compiled size at most 10 MiB, nesting at most 250 levels. The error
// is the engine's text.
Result<std::shared_ptr<const re2::RE2>, std::string> compile_privacy_pattern(std::string_view pattern);

// Reads and checks the text of "settings.privacy_filters": every rule, disabled ones
// included, must pass. The error is the whole message (a JSON reading error prefixed
// with "Failed to parse privacy filter rules: ", or the first failing rule's message).
Result<PrivacyRuleList, std::string> privacy_filters_parse(std::string_view text);

// Applies the rules to one event's data in place, one by one in list order; false when a Drop
// rule took it. Only `data` changes.
bool privacy_filters_keep(const PrivacyRuleList& rules, std::string_view bucket_id, models::Json& data);
// The same result, skipping the rules when the list's index shows that no pattern matches.
bool privacy_filters_keep(const LoadedPrivacyRules& rules, std::string_view bucket_id, models::Json& data);

// The event with its data possibly redacted, or nothing when a Drop rule took it.
std::optional<models::Event> privacy_filters_apply(const PrivacyRules& rules, std::string_view bucket_id,
                                                   models::Event event);

// Keeps, in order and in place, the events that the rules let through.
void privacy_filters_filter(const PrivacyRules& rules, std::string_view bucket_id,
                            std::vector<models::Event>& events);

// One entry per event, in order: the filtered event, or nothing for a dropped one.
std::vector<std::optional<models::Event>> privacy_filters_preview(const PrivacyRules& rules,
                                                                  std::string_view bucket_id,
                                                                  std::vector<models::Event> events);

}  // namespace hl::datastore
