// The canonical events query: the prefix of every query program hl-notify sends. It reads this
// machine's active-window events, keeps the time the user was not idle and categorises them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hl/models/log.h"

namespace hl::notify {

struct CategorySpec {
  std::string type;
  std::string regex;
  bool ignore_case = false;

  bool operator==(const CategorySpec&) const = default;
};

using CategoryPath = std::vector<std::string>;
using ClassRule = std::pair<CategoryPath, CategorySpec>;

struct DesktopQuery {
  std::string window_bucket;
  std::string afk_bucket;
  std::optional<std::string> always_active_pattern;
};

struct SingleBucketQuery {
  std::string bucket;
};

struct CanonicalQueryParams {
  std::vector<std::string> browser_buckets;
  std::vector<ClassRule> classes;
  std::vector<CategoryPath> filter_categories;
  bool filter_afk = true;
  bool include_audible = true;
  std::variant<DesktopQuery, SingleBucketQuery> form;
};

// Statements joined by line feeds, no final one; no RETURN.
//
// Every text goes into a literal through escape_query_string. A text that ends in a backslash
// has no literal form: such a rule or pattern is left out, and such a bucket id leaves the
// statement that reads it out, each with a warning under "hl_notify".
std::string render_canonical_query(const CanonicalQueryParams& params);
// [[["Work"], {"type": "regex", "regex": "...", "ignore_case": false}], ...]
std::string render_class_rules(const std::vector<ClassRule>& classes);
// [["Work"],["Media","Social Media"]]
std::string categories_to_json(const std::vector<CategoryPath>& paths);

}  // namespace hl::notify
