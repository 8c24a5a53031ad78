// Privacy filters: a strict reader of the rule list, the checks every rule must pass, the
// application of a list to event data, and the worker's reload of its list.
#include "privacy_filter.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "hl/datastore/error.h"
#include "hl/datastore/privacy.h"
#include "hl/models/log.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace hl::datastore {
namespace {

// Turns the JSON text of the rule list into checked rules and runs them over event data, dropping
// an event or overwriting one of its strings. Text goes through a SAX state machine, then each
// rule is checked and gets its split path and an empty cell for its compiled pattern. When events
// arrive, an index with one pattern set per path is asked first, and the rules run in list order
// only if it reports a possible match. The index and the compiled patterns are built on first use
// and shared by everyone holding the same list. A reload puts a new list in place and leaves the
// old object untouched, so snapshots of it stay valid.
constexpr int64_t kMaxCompiledSize = 10 * 1024 * 1024;
constexpr int kMaxNesting = 250;

// Deepest nesting of groups and bracketed classes. The engine has no nesting limit of its
// own below ours, so it is measured on the pattern text: escapes (and \Q..\E literal runs)
// are skipped, and nothing nests inside a class (a POSIX "[:alpha:]" is skipped whole).
int pattern_nesting(std::string_view p) {
  // depth counts open groups plus an open class, and deepest keeps its peak: "(a[b])" reaches 2.
  // class_depth is only ever 0 or 1.
  int depth = 0, deepest = 0, class_depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        size_t end = p.find("\\E", i + 2);
        // A \Q without \E makes the rest of the pattern literal, so nothing after it can nest.
        if (end == std::string_view::npos) return deepest;
        // Leaves i on the E of \E, and the loop's own increment then steps past it. The other
        // skips in this function and the next work the same way.
        i = end + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (class_depth > 0) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) i = end + 1;
      } else if (c == ']') {
        --class_depth;
        --depth;
      }
      continue;
    }
    if (c == '(' || c == '[') {
      if (c == '[') {
        class_depth = 1;
        // A "]" right after "[" or "[^" is a literal member, not the end.
        size_t j = i + 1;
        if (j < p.size() && p[j] == '^') ++j;
        // Jumping onto the literal "]" keeps the next turn from taking it as the end of the class:
        // in "[]a]" only the last bracket closes.
        if (j < p.size() && p[j] == ']') i = j;
      }
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The engine's \d, \w and \s are ASCII only: a rule on \d+ would keep Arabic-Indic digits, and
// a privacy rule must not fail open. Each is given its Unicode meaning (\d: decimal digits;
// \w: letters, marks, numbers and connectors; \s: white space) before the pattern is compiled.
// The negations \D, \W and \S stay as they are: in their ASCII form they match a superset of
// what their Unicode form would. Escapes, \Q..\E runs and classes are followed as the engine
// reads them, so that "\\d" and "\Q\d\E" stay literal.
std::string with_unicode_classes(std::string_view p) {
  // These are bare class members without brackets, so the same text can go inside an existing
  // class or be wrapped in a new one.
  constexpr std::string_view kDigit = "\\p{Nd}";
  constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{N}\\p{Pc}";
  constexpr std::string_view kSpace = "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}";
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (e == 'Q') {
        size_t end = p.find("\\E", i + 2);
        // The literal run is copied with both its markers. Without \E it extends to the end of the
        // pattern.
        size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      std::string_view members = e == 'd' ? kDigit : e == 'w' ? kWord : e == 's' ? kSpace : std::string_view();
      if (members.empty()) {
        // An escape is copied as a pair, so its second character is never examined by itself: "\["
        // does not open a class and the second backslash of "\\d" does not start a new escape.
        out.append(p.substr(i, 2));
      } else if (in_class) {
        // Inside a class the members join the ones already there: "[\d_]" becomes "[\p{Nd}_]",
        // while a bare "\d" becomes "[\p{Nd}]". Adding brackets here would put a literal "[" in
        // the class and end it early.
        out.append(members);
      } else {
        out += '[';
        out.append(members);
        out += ']';
      }
      ++i;
      continue;
    }
    out += c;
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          // The opening "[" is already in the output, so the copy starts one character later and
          // runs through the "]" of ":]". That bracket must not reach the branch below, which
          // would end the outer class.
          out.append(p.substr(i + 1, end + 1 - i));
          i = end + 1;
        }
      } else if (c == ']') {
        in_class = false;
      }
    } else if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" is a literal member, not the end.
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') {
        out.append(p.substr(i + 1, j + 1 - (i + 1)));
        i = j;
      }
    }
  }
  return out;
}

// Shared by single patterns and sets so that both run under the same memory limit. Logging is off
// because failures are returned to the caller or lead to a fallback.
re2::RE2::Options engine_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxCompiledSize);
  return options;
}

}  // namespace

// One set of patterns per distinct path of the enabled rules.
struct PrivacyPathIndex {
  // Rules with equal paths share a group, so the string at that path is looked up and searched
  // once for all of them.
  struct Group {
    std::vector<std::string> path;
    std::unique_ptr<re2::RE2::Set> patterns;  // null when the set could not be built
  };
  std::vector<Group> groups;

  // Bucket prefixes are left out, so the index can report a match for a rule that does not apply
  // to the bucket. That only costs a full run of the rules and does not change the result.
  explicit PrivacyPathIndex(const PrivacyRuleList& rules) {
    for (const PrivacyFilterRule& rule : rules) {
      if (!rule.enabled) continue;
      auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.path == rule.path; });
      if (group == groups.end()) {
        groups.push_back(Group{rule.path, std::make_unique<re2::RE2::Set>(engine_options(), re2::RE2::UNANCHORED)});
        // push_back may have moved the vector's storage, so the iterator is taken again.
        group = groups.end() - 1;
      }
      // Add returns a negative number for a pattern it cannot parse. The whole set is then
      // discarded, because a set lacking one pattern could report no match where that rule would
      // have matched. Later rules of the group find the null and add nothing.
      if (group->patterns && group->patterns->Add(with_unicode_classes(rule.pattern), nullptr) < 0)
        group->patterns.reset();
    }
    for (Group& g : groups)
      if (g.patterns && !g.patterns->Compile()) g.patterns.reset();
  }

  // False only when no value at any path is a string that some enabled rule's pattern matches.
  bool may_match(models::Json& data) const;
};

namespace {

// Nesting is measured before the engine sees the text, so an overly deep pattern is refused
// without being parsed. The result is the compiled form of the rewritten pattern, not of the one
// the user wrote.
Result<std::shared_ptr<const re2::RE2>, std::string> compile_privacy_pattern_impl(std::string_view pattern) {
  if (pattern_nesting(pattern) > kMaxNesting)
    return hl::err(fmt::format("exceeds the nesting limit of {} levels", kMaxNesting));
  // The pattern as written is checked first, so that an error names what the user wrote.
  if (re2::RE2 as_written(re2::StringPiece(pattern.data(), pattern.size()), engine_options()); !as_written.ok()) {
    if (as_written.error_code() == re2::RE2::ErrorPatternTooLarge)
      return hl::err(fmt::format("compiled pattern exceeds the size limit of {} bytes", kMaxCompiledSize));
    return hl::err(as_written.error());
  }
  // The Unicode classes compile to far larger programs than the ASCII ones, so a pattern that
  // passed the first check can still exceed the size limit here.
  auto re = std::make_shared<const re2::RE2>(with_unicode_classes(pattern), engine_options());
  if (!re->ok()) {
    if (re->error_code() == re2::RE2::ErrorPatternTooLarge)
      return hl::err(fmt::format("compiled pattern exceeds the size limit of {} bytes", kMaxCompiledSize));
    return hl::err(re->error());
  }
  return re;
}

}  // namespace

Result<std::shared_ptr<const re2::RE2>, std::string> compile_privacy_pattern(std::string_view pattern) {
  return compile_privacy_pattern_impl(pattern);
}

// ---------------------------------------------------------------------------------------
// Reading the rule list.
//
// The list is read with a SAX pass so that a member given twice can be refused (a DOM
// keeps the last one) and every error can name its line and column.

namespace {

using Json = models::Json;

constexpr std::string_view kWorkerTarget = "hl_datastore::worker";

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

// Iterator over the input that publishes how far the JSON lexer has read, so semantic
// errors found in SAX callbacks get a position.
struct CountingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points to a variable outside the iterator, so every copy the parser makes reports to the same
  // place. That variable must outlive the parse.
  const char** latest = nullptr;

  reference operator*() const { return *p; }
  CountingIter& operator++() {
    ++p;
    *latest = p;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIter& a, const CountingIter& b) { return a.p == b.p; }
  friend bool operator!=(const CountingIter& a, const CountingIter& b) { return a.p != b.p; }
};

// The order must match kMemberNames and the element order of a rule written as an array, since
// values are converted to and from indexes. Unknown comes last and has no name.
enum class Member { Enabled, BucketPrefix, Field, Pattern, Action, Replacement, Unknown };

constexpr std::string_view kMemberNames[] = {"enabled", "bucket_prefix", "field", "pattern", "action", "replacement"};

Member member_of(std::string_view key) {
  for (size_t i = 0; i < std::size(kMemberNames); ++i)
    if (kMemberNames[i] == key) return static_cast<Member>(i);
  return Member::Unknown;
}

// A state machine driven by the parser's callbacks, where state_ says what the next token may be.
// A rule can be an object or an array of six elements in member order, and both forms fill rule_
// through member_value and after_value. A callback that returns false stops the parse, with the
// reason already in error.
class RuleListReader : public nlohmann::json_sax<Json> {
 public:
  RuleListReader(std::string_view text, const char** latest) : text_(text), latest_(latest) {}

  PrivacyRuleList rules;
  std::string error;  // set when reading failed
  bool done = false;  // the closing bracket of the list was read

  bool null() override { return scalar(Scalar{Kind::Null, "null", {}, false}); }
  bool boolean(bool v) override { return scalar(Scalar{Kind::Bool, fmt::format("boolean `{}`", v), {}, v}); }
  bool number_integer(number_integer_t v) override {
    return scalar(Scalar{Kind::Other, fmt::format("integer `{}`", v), {}, false});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(Scalar{Kind::Other, fmt::format("integer `{}`", v), {}, false});
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Scalar{Kind::Other, fmt::format("floating point `{}`", v), {}, false});
  }
  bool string(string_t& v) override {
    return scalar(Scalar{Kind::String, fmt::format("string {}", debug_quoted(v)), v, false});
  }
  // JSON text has no byte arrays, so this exists to complete the interface.
  bool binary(binary_t&) override { return fail("invalid type: byte array"); }

  bool start_object(std::size_t) override {
    switch (state_) {
      case State::Skip: ++skip_depth_; return true;
      case State::List: begin_rule(); state_ = State::Object; return true;
      case State::ArrayItem:
        // The opening brace of this surplus element is already consumed, so the skip starts at
        // depth 1. An unknown member starts at 0 because its value is still to come.
        if (array_index_ >= std::size(kMemberNames)) return begin_skip(State::ArrayItem, 1);
        [[fallthrough]];
      case State::Value:
        if (current_ == Member::Action) {
          // The action may also be written as an object with one key, such as {"drop": null}. The
          // current state is saved because this can occur in either form of a rule, and
          // after_value needs it to know how to go on.
          return_to_ = state_;
          state_ = State::ActionObject;
          action_key_seen_ = false;
          return true;
        }
        return fail(invalid_type("map"));
      default: return fail(invalid_type("map"));
    }
  }
  bool end_object() override {
    switch (state_) {
      case State::Skip: return end_skipped();
      case State::Object: return finish_rule();
      case State::ActionObject:
        // An empty object names no action. The check in key() refuses a second key, so exactly one
        // is accepted.
        if (!action_key_seen_) return fail("invalid type: map, expected variant identifier");
        state_ = return_to_;
        return after_value();
      default: return fail("unexpected end of object");
    }
  }
  bool key(string_t& k) override {
    if (state_ == State::Skip) return true;
    if (state_ == State::ActionObject) {
      if (action_key_seen_) return fail("invalid type: map, expected variant identifier");
      if (k == "drop") {
        action_ = PrivacyFilterAction::Drop;
      } else if (k == "redact") {
        action_ = PrivacyFilterAction::Redact;
      } else {
        return fail(fmt::format("unknown variant `{}`, expected `drop` or `redact`", k));
      }
      action_key_seen_ = true;
      // The key has chosen the action, and its value must now be null.
      state_ = State::ActionUnit;
      return true;
    }
    // state_ == Object
    current_ = member_of(k);
    if (current_ == Member::Unknown) {
      // Unknown members are ignored with whatever they contain, and they may repeat, since the
      // duplicate check comes after this.
      begin_skip(State::Object);
      return true;
    }
    auto index = static_cast<size_t>(current_);
    if (seen_[index]) return fail(fmt::format("duplicate field `{}`", kMemberNames[index]));
    seen_[index] = true;
    state_ = State::Value;
    return true;
  }
  bool start_array(std::size_t) override {
    switch (state_) {
      case State::Skip: ++skip_depth_; return true;
      case State::Top: state_ = State::List; return true;
      case State::ArrayItem:
        if (array_index_ >= std::size(kMemberNames)) return begin_skip(State::ArrayItem, 1);
        return fail(invalid_type("sequence"));
      // A rule in array form. Its elements are matched by position, starting with `enabled`.
      case State::List:
        begin_rule();
        state_ = State::ArrayItem;
        array_index_ = 0;
        current_ = Member::Enabled;
        return true;
      default: return fail(invalid_type("sequence"));
    }
  }
  bool end_array() override {
    switch (state_) {
      case State::Skip: return end_skipped();
      case State::List: state_ = State::Done; done = true; return true;
      case State::ArrayItem:
        // All six elements are needed, even those that may be null. Surplus ones have been
        // counted, so an array of seven reports length 7.
        if (array_index_ != std::size(kMemberNames))
          return fail(fmt::format("invalid length {}, expected struct PrivacyFilterRule with 6 elements", array_index_));
        return finish_rule();
      default: return fail("unexpected end of array");
    }
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error.empty()) return false;  // our own error stopped the parse
    // The list itself was complete, so whatever the parser rejected comes after its closing
    // bracket.
    if (done) {
      error = fmt::format("trailing characters at {}", position());
      return false;
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <what>"
    std::string_view what = ex.what();
    // Cuts the library's prefix, whose own line and column would otherwise appear next to the ones
    // from position().
    size_t colon = what.find(": ");
    std::string_view detail = colon == std::string_view::npos ? what : what.substr(colon + 2);
    error = fmt::format("{} at {}", detail, position());
    return false;
  }

 private:
  enum class State { Top, List, Object, Value, ArrayItem, ActionObject, ActionUnit, Skip, Done };
  enum class Kind { Null, Bool, String, Other };
  struct Scalar {
    Kind kind;
    std::string describe;  // serde-style "string \"x\"", "integer `1`", ...
    std::string text;
    bool flag;
  };

  std::string position() const {
    size_t pos = static_cast<size_t>(*latest_ - text_.data());
    size_t line = 1, column = 0;
    for (size_t i = 0; i < pos && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format("line {} column {}", line, column);
  }
  bool fail(std::string message) {
    error = fmt::format("{} at {}", message, position());
    return false;
  }
  std::string invalid_type(std::string_view describe) const {
    return fmt::format("invalid type: {}, expected {}", describe, expected());
  }
  // The state decides first. Only when a member's value is due does the wanted type depend on
  // current_.
  std::string_view expected() const {
    switch (state_) {
      case State::Top: return "a sequence";
      case State::List: return "struct PrivacyFilterRule";
      case State::ActionObject: return "variant identifier";
      case State::ActionUnit: return "unit variant";
      default: break;
    }
    switch (current_) {
      case Member::Enabled: return "a boolean";
      case Member::Action: return "variant identifier";
      default: return "a string";
    }
  }

  void begin_rule() {
    rule_ = PrivacyFilterRule{};
    std::fill(std::begin(seen_), std::end(seen_), false);
  }

  bool scalar(const Scalar& v) {
    switch (state_) {
      // At depth 0 the scalar is itself the whole skipped value. Deeper down it is part of a
      // container whose closing bracket will end the skip.
      case State::Skip: return skip_depth_ == 0 ? skip_done() : true;
      case State::ArrayItem:
        if (array_index_ >= std::size(kMemberNames)) {
          ++array_index_;  // counted for the length error
          return true;
        }
        return member_value(v);
      case State::Value: return member_value(v);
      case State::ActionUnit:
        if (v.kind != Kind::Null) return fail(invalid_type(v.describe));
        state_ = State::ActionObject;
        return true;
      default: return fail(invalid_type(v.describe));
    }
  }

  bool member_value(const Scalar& v) {
    switch (current_) {
      case Member::Enabled:
        if (v.kind != Kind::Bool) return fail(invalid_type(v.describe));
        rule_.enabled = v.flag;
        break;
      case Member::Pattern:
        if (v.kind != Kind::String) return fail(invalid_type(v.describe));
        rule_.pattern = v.text;
        break;
      case Member::Action:
        if (v.kind != Kind::String) return fail(invalid_type(v.describe));
        if (v.text == "drop") {
          action_ = PrivacyFilterAction::Drop;
        } else if (v.text == "redact") {
          action_ = PrivacyFilterAction::Redact;
        } else {
          return fail(fmt::format("unknown variant `{}`, expected `drop` or `redact`", v.text));
        }
        break;
      // Null is accepted for these three and means the same as leaving the member out. The other
      // members refuse it.
      case Member::BucketPrefix:
      case Member::Field:
      case Member::Replacement: {
        std::optional<std::string> value;
        if (v.kind == Kind::String) {
          value = v.text;
        } else if (v.kind != Kind::Null) {
          return fail(invalid_type(v.describe));
        }
        if (current_ == Member::BucketPrefix) rule_.bucket_prefix = std::move(value);
        if (current_ == Member::Field) rule_.field = std::move(value);
        if (current_ == Member::Replacement) rule_.replacement = std::move(value);
        break;
      }
      case Member::Unknown: break;
    }
    return after_value();
  }

  // A member's value is complete (a scalar, or an action object that just closed).
  bool after_value() {
    // action_ holds the choice until the value is complete, because in object form the name
    // arrives before the closing brace.
    if (current_ == Member::Action) rule_.action = action_;
    if (state_ == State::ArrayItem) {
      seen_[array_index_] = true;
      ++array_index_;
      // After the sixth element current_ stays where it is. The checks on array_index_ keep a
      // further element from being stored in it.
      if (array_index_ < std::size(kMemberNames)) current_ = static_cast<Member>(array_index_);
      return true;
    }
    state_ = State::Object;
    return true;
  }

  // Skips the value of an unknown member, or an array element beyond the sixth.
  bool begin_skip(State back, size_t depth = 0) {
    skip_return_ = back;
    skip_depth_ = depth;
    state_ = State::Skip;
    return true;
  }
  // Only the bracket that brings the depth back to 0 ends the skip, so containers inside the
  // skipped value pass unnoticed.
  bool end_skipped() { return --skip_depth_ == 0 ? skip_done() : true; }
  bool skip_done() {
    state_ = skip_return_;
    // A skipped array element still counts towards the length reported by end_array.
    if (state_ == State::ArrayItem) ++array_index_;
    return true;
  }

  // An absent optional member keeps the empty value from begin_rule. In array form every member
  // has been marked as seen, so this check passes.
  bool finish_rule() {
    for (Member required : {Member::Enabled, Member::Pattern, Member::Action}) {
      auto index = static_cast<size_t>(required);
      if (!seen_[index]) return fail(fmt::format("missing field `{}`", kMemberNames[index]));
    }
    rules.push_back(std::move(rule_));
    state_ = State::List;
    return true;
  }

  std::string_view text_;
  const char** latest_;
  State state_ = State::Top;
  State return_to_ = State::Object;
  State skip_return_ = State::Object;
  Member current_ = Member::Unknown;
  PrivacyFilterRule rule_;
  PrivacyFilterAction action_ = PrivacyFilterAction::Drop;
  bool seen_[std::size(kMemberNames)] = {};
  bool action_key_seen_ = false;
  size_t array_index_ = 0;
  size_t skip_depth_ = 0;
};

// The reader and both iterators point to the local `latest`, which begin_rule-to-end error
// positions depend on. It starts at the beginning of the text so that an error before the first
// character also has a position.
Result<PrivacyRuleList, std::string> read_rule_list(std::string_view text) {
  const char* latest = text.data();
  RuleListReader reader(text, &latest);
  CountingIter first{text.data(), &latest};
  CountingIter last{text.data() + text.size(), &latest};
  bool ok = Json::sax_parse(first, last, &reader);
  if (!ok || !reader.error.empty()) {
    if (reader.error.empty()) reader.error = "invalid rule list";
    return hl::err(std::move(reader.error));
  }
  return std::move(reader.rules);
}

// The rule's own message when it cannot be used; nothing when it can.
std::optional<std::string> rule_problem(const PrivacyFilterRule& rule) {
  std::string pattern = debug_quoted(rule.pattern);
  if (rule.action == PrivacyFilterAction::Redact) {
    if (!rule.replacement || rule.replacement->empty())
      return fmt::format(
          "Redact rule with pattern {} is missing `replacement` — add a non-empty replacement string or use "
          "action=drop",
          pattern);
    if (!rule.field)
      return fmt::format(
          "Redact rule with pattern {} is missing `field` — specify which data field to redact (e.g. \"title\")",
          pattern);
  } else if (!rule.field) {
    return fmt::format(
        "Drop rule with pattern {} is missing `field` — without a field path the pattern is never evaluated and "
        "every event in the matching bucket is dropped (specify a dotted field path, e.g. \"title\")",
        pattern);
  }
  auto compiled = compile_privacy_pattern(rule.pattern);
  if (!compiled) return fmt::format("Rule with pattern {} has an invalid regex: {}", pattern, compiled.error());
  return std::nullopt;
}

// "a..b" gives "a", "" and "b", and an empty field gives one empty segment. The result therefore
// has at least one segment.
std::vector<std::string> split_path(std::string_view field) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t dot = field.find('.', start);
    if (dot == std::string_view::npos) {
      segments.emplace_back(field.substr(start));
      return segments;
    }
    segments.emplace_back(field.substr(start, dot - start));
    start = dot + 1;
  }
}

// The string value at the rule's path, or null when the path does not lead to a string.
Json* find_string(Json& data, const std::vector<std::string>& path) {
  // Only objects are entered, so a path cannot reach into an array, nor to a key that itself
  // contains a dot. The returned pointer refers into `data`, which lets the caller overwrite the
  // string in place.
  Json* node = &data;
  for (const std::string& segment : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(segment);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node->is_string() ? node : nullptr;
}

}  // namespace

Result<PrivacyRuleList, std::string> privacy_filters_parse(std::string_view text) {
  auto rules = read_rule_list(text);
  if (!rules) return hl::err(fmt::format("Failed to parse privacy filter rules: {}", rules.error()));
  for (PrivacyFilterRule& rule : *rules) {
    if (auto problem = rule_problem(rule)) return hl::err(std::move(*problem));
    rule.path = split_path(*rule.field);
    // The cell has to exist before the rule is copied, since copies share it through the pointer.
    // A rule without a cell is skipped when rules are applied.
    rule.compiled = std::make_shared<OnceCell<std::shared_ptr<const re2::RE2>>>();
  }
  return rules;
}

LoadedPrivacyRules::LoadedPrivacyRules(PrivacyRuleList list) : rules(std::move(list)) {}
// Defined here because destroying the index needs the complete PrivacyPathIndex, which the header
// only declares.
LoadedPrivacyRules::~LoadedPrivacyRules() = default;

// Looking at the data once, before any rule has run, is enough: if no pattern matches, no Redact
// can change a value that a later rule would see.
bool PrivacyPathIndex::may_match(models::Json& data) const {
  for (const Group& g : groups) {
    Json* value = find_string(data, g.path);
    if (value == nullptr) continue;
    // Without a usable set nothing can be ruled out, so the string's presence counts as a possible
    // match.
    if (!g.patterns) return true;
    const std::string& text = value->get_ref<const std::string&>();
    re2::RE2::Set::ErrorInfo error{re2::RE2::Set::kNoError};
    if (g.patterns->Match(re2::StringPiece(text.data(), text.size()), nullptr, &error)) return true;
    // Match also returns false when the search itself fails, for example by running out of memory.
    // The error kind tells that apart from a real non-match.
    if (error.kind != re2::RE2::Set::kNoError) return true;  // undecided: run the rules
  }
  return false;
}

bool privacy_filters_keep(const LoadedPrivacyRules& loaded, std::string_view bucket_id, models::Json& data) {
  if (loaded.rules.empty()) return true;
  const auto& index = loaded.index.get_or_init(
      [&] { return std::unique_ptr<const PrivacyPathIndex>(std::make_unique<PrivacyPathIndex>(loaded.rules)); });
  if (!index->may_match(data)) return true;
  return privacy_filters_keep(loaded.rules, bucket_id, data);
}

// Later rules see what earlier ones wrote. If the first rule redacts a title matching "secret" to
// "***", a second rule that drops titles matching "secret" no longer matches and the event is
// kept. When false is returned, `data` may already carry earlier redactions.
bool privacy_filters_keep(const PrivacyRuleList& rules, std::string_view bucket_id, models::Json& data) {
  for (const PrivacyFilterRule& rule : rules) {
    if (!rule.enabled) continue;
    if (rule.bucket_prefix && !bucket_id.starts_with(*rule.bucket_prefix)) continue;
    Json* value = find_string(data, rule.path);
    if (value == nullptr || !rule.compiled) continue;
    const auto& re = rule.compiled->get_or_init([&]() -> std::shared_ptr<const re2::RE2> {
      auto compiled = compile_privacy_pattern(rule.pattern);
      // A failure is stored as null, so a bad pattern is not compiled again for each event.
      return compiled ? *compiled : nullptr;
    });
    if (!re) continue;
    const std::string& text = value->get_ref<const std::string&>();
    if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)) continue;
    if (rule.action == PrivacyFilterAction::Drop) return false;
    // The whole string is replaced, not just the matching part: "my secret plan" with pattern
    // "secret" and replacement "***" becomes "***".
    value->get_ref<std::string&>() = *rule.replacement;
  }
  return true;
}

std::optional<models::Event> privacy_filters_apply(const PrivacyRules& rules, std::string_view bucket_id,
                                                   models::Event event) {
  if (rules && !privacy_filters_keep(*rules, bucket_id, event.data.edit())) return std::nullopt;
  return event;
}

void privacy_filters_filter(const PrivacyRules& rules, std::string_view bucket_id,
                            std::vector<models::Event>& events) {
  if (!rules || rules->rules.empty()) return;
  size_t kept = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!privacy_filters_keep(*rules, bucket_id, events[i].data.edit())) continue;
    // Survivors move down over dropped events: with A, B, C and B dropped, C goes to slot 1 and
    // the size becomes 2. The test avoids moving an event onto itself.
    if (kept != i) events[kept] = std::move(events[i]);
    ++kept;
  }
  events.resize(kept);
}

std::vector<std::optional<models::Event>> privacy_filters_preview(const PrivacyRules& rules,
                                                                  std::string_view bucket_id,
                                                                  std::vector<models::Event> events) {
  std::vector<std::optional<models::Event>> out;
  out.reserve(events.size());
  // Dropped events leave an empty entry, so each result stays at the index of its input.
  for (models::Event& e : events) out.push_back(privacy_filters_apply(rules, bucket_id, std::move(e)));
  return out;
}

void privacy_filters_reload(SqlStore& store, sqlite::Connection& conn, PrivacyRules& rules) {
  auto text = store.get_value(conn, "settings.privacy_filters");
  if (!text) {
    // A missing setting clears the rules, while any other read error keeps the current ones, so a
    // passing failure does not switch filtering off.
    if (text.error().kind() == DatastoreError::Kind::NoSuchKey) {
      rules = std::make_shared<const LoadedPrivacyRules>();
    } else {
      log::warn(kWorkerTarget, "Failed to load privacy_filters setting: {}", text.error().debug_string());
    }
    return;
  }
  auto parsed = privacy_filters_parse(*text);
  if (!parsed) {
    log::warn(kWorkerTarget, "Failed to parse privacy_filters setting: {}", parsed.error());
    return;
  }
  // Assigning a new object gives the list fresh pattern cells and a fresh index, and copies of the
  // old pointer still see the old rules.
  rules = std::make_shared<const LoadedPrivacyRules>(std::move(*parsed));
}

}  // namespace hl::datastore

namespace hl::datastore {

// Uses the same parser as the reload, so text accepted here is also accepted when the worker loads
// it.
hl::Result<void, std::string> validate_privacy_filters(std::string_view json_text) {
  auto parsed = privacy_filters_parse(json_text);
  if (!parsed) return hl::err(std::move(parsed.error()));
  return {};
}

}  // namespace hl::datastore
