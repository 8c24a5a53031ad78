// The in-place edit of [autostart] modules in config.toml: an entry added or removed while
// every other byte of the file stays as it was. Log target "hl_desk_lib::config_edit".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/result.h"

namespace hl::desk::config_edit {

inline constexpr std::string_view kLogTarget = "hl_desk_lib::config_edit";

// One value of an inline array with the text around it.
struct Entry {
  std::string prefix;  // after "[" or the previous comma
  std::string value;   // the value's own text
  std::string suffix;  // up to the next comma, or "]" for a last entry without a comma
  bool operator==(const Entry&) const = default;
};

// An inline array read as entries; render() gives back the text it was read from.
struct InlineArray {
  std::vector<Entry> entries;
  std::string trailing;  // after the last comma (with a trailing comma) up to "]"
  bool trailing_comma = false;

  // `text` runs from "[" to "]" inclusive.
  static std::optional<InlineArray> parse(std::string_view text);
  std::string render() const;
};

// A string equal to `name`, or an inline table whose `name` is that string.
bool entry_name_matches(std::string_view value, std::string_view name);
// An inline table's `args` when it is a string.
std::optional<std::string> entry_args(std::string_view value);
std::vector<size_t> matching_entry_indices(const InlineArray& array, std::string_view name);
// Appends `name` as a string in the array's layout: on its line for a one-line list, else on a
// line of its own with the last entry's indentation.
void append_entry(InlineArray& array, std::string_view name);
// Removes every entry of `name`; the arguments of the last such entry that had them.
std::optional<std::string> remove_entries(InlineArray& array, std::string_view name);

struct EditOutcome {
  bool changed = false;
  std::string text;
  std::optional<std::string> removed_args;  // kept under [module_args] in `text`
};

// The document `text` with `name` in (`wanted`) or out of [autostart] modules, written as an
// inline array or as [[autostart.modules]] tables. Arguments of removed entries move to
// [module_args].
hl::Result<EditOutcome, std::string> edit_autostart_modules(std::string_view text, std::string_view name, bool wanted);

}  // namespace hl::desk::config_edit
