// The built-in table, the period reader and the readers of classification rules.
#include "hl/query/functions.h"

#include <cmath>
#include <limits>

#include "qfunctions.h"

namespace hl::query::functions {

namespace {

// Binds the function names a query can call to their callbacks, and turns loosely typed query
// values into a time interval, tag rules and category rules. The interpreter has fill_env copy the
// table into a fresh environment, then finds a function there by name like any other variable.
// Both rule readers share one walk over the outer list and one parser for the rule dict, and
// differ in how they read the first element of a pair. Reading stops at the first error, which is
// returned as a QueryError in place of a partial result.
struct Entry {
  const char* name;
  OwningCallback owning;
  BorrowingCallback borrowing;
};

// Each row sets exactly one callback, and a new row must do the same: eval_call tests the owning
// one and otherwise calls the borrowing one without a null check. An owning callback receives the
// evaluated argument list by move, a borrowing one only pointers to values that stay where they
// are.
const Entry kTable[] = {
    {"print", nullptr, qfunctions::print},
    {"query_bucket", qfunctions::query_bucket, nullptr},
    {"query_bucket_names", qfunctions::query_bucket_names, nullptr},
    {"sort_by_duration", qfunctions::sort_by_duration, nullptr},
    {"sort_by_timestamp", qfunctions::sort_by_timestamp, nullptr},
    {"sum_durations", nullptr, qfunctions::sum_durations},
    {"limit_events", qfunctions::limit_events, nullptr},
    {"contains", nullptr, qfunctions::contains},
    {"flood", qfunctions::flood, nullptr},
    {"find_bucket", qfunctions::find_bucket, nullptr},
    {"merge_events_by_keys", qfunctions::merge_events_by_keys, nullptr},
    {"merge_subwatcher_fields", qfunctions::merge_subwatcher_fields, nullptr},
    {"chunk_events_by_key", qfunctions::chunk_events_by_key, nullptr},
    {"exclude_keyvals", qfunctions::exclude_keyvals, nullptr},
    {"filter_keyvals", qfunctions::filter_keyvals, nullptr},
    {"filter_keyvals_regex", qfunctions::filter_keyvals_regex, nullptr},
    {"filter_period_intersect", qfunctions::filter_period_intersect, nullptr},
    {"split_url_events", qfunctions::split_url_events, nullptr},
    {"concat", qfunctions::concat, nullptr},
    {"categorize", qfunctions::categorize, nullptr},
    {"tag", qfunctions::tag, nullptr},
    {"period_union", qfunctions::period_union, nullptr},
    {"union_no_overlap", qfunctions::union_no_overlap, nullptr},
};

QueryError invalid(std::string text) { return QueryError::invalid_function_parameters(std::move(text)); }

}  // namespace

void fill_env(Environment& env) {
  for (const auto& e : kTable) {
    // Functions live in the same map as variables, so this replaces an entry of the same name, and
    // a query that later assigns to such a name hides the built-in for the rest of its run.
    env.insert_or_assign(e.name, DataType(Function{e.name, e.owning, e.borrowing}));
  }
}

const std::vector<std::string>& builtin_names() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; the names keep the order of the table.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& e : kTable) v.emplace_back(e.name);
    return v;
  }();
  return names;
}

// run_program stores the period as text under an ordinary variable name that a query can reassign,
// so presence, type and format are all checked again on each call.
hl::Result<models::TimeInterval, QueryError> get_timeinterval(const Environment& env) {
  auto it = env.find("TIMEINTERVAL");
  if (it == env.end()) return hl::err(QueryError::time_interval_error("TIMEINTERVAL not defined!"));
  const std::string* text = it->second.as_string();
  if (!text) return hl::err(QueryError::time_interval_error("TIMEINTERVAL is not of type string!"));
  auto interval = models::TimeInterval::new_from_string(*text);
  if (!interval) return hl::err(QueryError::time_interval_error("Failed to parse TIMEINTERVAL: " + *text));
  return *interval;
}

hl::Result<transform::Rule, QueryError> parse_rule(const DataType& value) {
  const ValueDict* dict = value.as_dict();
  if (!dict) return hl::err(invalid("Expected rule dict, got " + value.to_string()));
  auto type = dict->find("type");
  if (type == dict->end()) return hl::err(invalid("rule does not have a type"));
  const std::string* type_text = type->second.as_string();
  if (!type_text) return hl::err(invalid("rule type is not a string"));
  // Returns before the other fields are looked at, so a "none" rule with a malformed regex or
  // select_keys is still accepted.
  if (*type_text == "none") return transform::Rule::none();
  if (*type_text != "regex") return hl::err(invalid("Unknown rule type '" + *type_text + "'"));

  auto regex = dict->find("regex");
  if (regex == dict->end()) return hl::err(invalid("regex rule is missing the 'regex' field"));
  const std::string* pattern = regex->second.as_string();
  if (!pattern) return hl::err(invalid("the regex field of the regex rule is not a string"));

  bool ignore_case = false;
  if (auto ic = dict->find("ignore_case"); ic != dict->end()) {
    const bool* flag = ic->second.as_bool();
    if (!flag) return hl::err(invalid("the ignore_case field of the regex rule is not a bool"));
    ignore_case = *flag;
  }

  // Stays unset when the field is absent, while an empty list in the query gives a set but empty
  // vector; RegexRule::create receives the two as different values.
  std::optional<std::vector<std::string>> select_keys;
  if (auto sk = dict->find("select_keys"); sk != dict->end()) {
    const ValueList* keys = sk->second.as_list();
    if (!keys) return hl::err(invalid("the select_keys field of the regex rule is not a list"));
    select_keys.emplace();
    for (const auto& key : *keys) {
      const std::string* k = key.as_string();
      if (!k) return hl::err(invalid("the select_keys field of the regex rule must contain only strings"));
      select_keys->push_back(*k);
    }
  }

  // The pattern is compiled while the rule is read, so a bad one fails here with its own error
  // kind, before any rule is returned.
  auto rule = transform::RegexRule::create(*pattern, ignore_case, std::move(select_keys));
  if (!rule) {
    return hl::err(QueryError::regex_compile_error("Failed to compile regex string '" + *pattern +
                                                   "': " + rule.error().text()));
  }
  return transform::Rule::regex(std::move(*rule));
}

hl::Result<std::optional<int64_t>, QueryError> rule_priority(const DataType& value) {
  const ValueDict* dict = value.as_dict();
  // A value that is not a dict counts as having no priority instead of failing here;
  // get_category_rules passes the same value to parse_rule next, which reports it.
  if (!dict || dict->empty()) return std::optional<int64_t>();
  auto it = dict->find("priority");
  // "weight" is consulted only when "priority" is absent: a "priority" of the wrong type is an
  // error even beside a valid "weight".
  if (it == dict->end()) it = dict->find("weight");
  if (it == dict->end()) return std::optional<int64_t>();
  const double* number = it->second.as_number();
  if (!number) return hl::err(invalid("priority/weight must be an integer"));
  const double x = *number;
  // NaN would fail both range comparisons below and reach the integer cast, which is undefined for
  // it.
  if (!std::isfinite(x)) return hl::err(invalid("priority/weight must be a finite integer"));
  // Truncating, saturating conversion; only integral values inside the range (and 2^63,
  // which saturates to the largest value) read back unchanged.
  constexpr double two63 = 9223372036854775808.0;
  int64_t n = 0;
  // Casting a double outside the int64_t range is undefined behaviour, so both ends are handled
  // before the cast. The lower test is strict because -2^63 itself is representable.
  if (x >= two63) {
    n = std::numeric_limits<int64_t>::max();
  } else if (x < -two63) {
    n = std::numeric_limits<int64_t>::min();
  } else {
    n = static_cast<int64_t>(x);
  }
  // Reading the integer back exposes any loss: 2.5 becomes 2 and is refused, 1e19 saturates and
  // reads back as 2^63, so it is refused too, while 3.0 passes as 3.
  if (static_cast<double>(n) != x) return hl::err(invalid("priority/weight must be an integer"));
  return std::optional<int64_t>(n);
}

namespace {

// The list-contains message shows the item's list without its List( ) wrapper.
std::string bare_list_text(const ValueList& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    items[i].append_to(out);
  }
  out += ']';
  return out;
}

// Walks [[first, rule, ...], ...], calling `read(first, second)` for each pair.
template <class Read>
std::optional<QueryError> read_rule_pairs(const DataType& value, std::string_view what, Read read) {
  const ValueList* list = value.as_list();
  if (!list) return invalid("Expected function parameter of type List, got " + value.to_string());
  const std::string prefix = "Expected function parameter of type list of (" + std::string(what) + ", rule) tuples, ";
  for (const auto& item : *list) {
    const ValueList* pair = item.as_list();
    if (!pair) return invalid(prefix + "got " + item.to_string());
    // Must come before the call below, which takes element 0 unconditionally.
    if (pair->empty()) return invalid(prefix + "list contains " + bare_list_text(*pair));
    // A one-element item is still passed on, with a null second, so that a bad first element is
    // reported ahead of the missing rule. Elements after the second are ignored.
    if (auto error = read((*pair)[0], pair->size() < 2 ? nullptr : &(*pair)[1])) {
      return error;
    }
    if (pair->size() < 2) return invalid(prefix + "list contains " + bare_list_text(*pair));
  }
  return std::nullopt;
}

}  // namespace

hl::Result<std::vector<transform::TagRule>, QueryError> get_tag_rules(DataType value) {
  std::vector<transform::TagRule> rules;
  // An empty outer list never reaches this callback and gives an empty result, not an error.
  auto error = read_rule_pairs(value, "tag", [&](const DataType& first, const DataType* second) -> std::optional<QueryError> {
    auto tag = get_string(first);
    if (!tag) return std::move(tag.error());
    if (!second) return std::nullopt;  // the caller reports the short item
    auto rule = parse_rule(*second);
    if (!rule) return std::move(rule.error());
    rules.push_back(transform::TagRule{std::move(*tag), std::move(*rule)});
    return std::nullopt;
  });
  if (error) return hl::err(std::move(*error));
  return rules;
}

hl::Result<std::vector<transform::CategoryClass>, QueryError> get_category_rules(DataType value) {
  std::vector<transform::CategoryClass> classes;
  auto error = read_rule_pairs(value, "category", [&](const DataType& first, const DataType* second) -> std::optional<QueryError> {
    auto names = get_string_list(first);
    if (!names) return std::move(names.error());
    if (!second) return std::nullopt;
    // Read before the rule itself, so when both the priority and the regex are bad, the priority
    // error is the one returned.
    auto priority = rule_priority(*second);
    if (!priority) return std::move(priority.error());
    auto rule = parse_rule(*second);
    if (!rule) return std::move(rule.error());
    classes.push_back(transform::CategoryClass{*priority, std::move(*names), std::move(*rule)});
    return std::nullopt;
  });
  if (error) return hl::err(std::move(*error));
  return classes;
}

}  // namespace hl::query::functions
