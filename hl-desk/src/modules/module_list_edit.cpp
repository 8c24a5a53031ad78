// Edits of [autostart] modules in config.toml that keep the rest of the file byte for byte.
//
// The editor is a small span reader of TOML: it walks the document's top-level lines (headers,
// key = value) and reads each value's extent, so that strings, comments and arrays spanning
// lines are never mistaken for structure. The list itself is read into entries with their
// decor: the prefix (text after "[" or after the previous comma), the value's text and the
// suffix (text up to the next comma, or up to "]" for a last entry without a comma after it),
// plus the array's trailing text after a last comma. Rendering joins them again, so untouched
// entries come out exactly as they went in.
#include "hl/desk/module_list_edit.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "hl/desk/config_edit.h"
#include "hl/desk/dirs.h"
#include "hl/models/log.h"
#include "hl/models/text.h"

namespace hl::desk::config_edit {

namespace {

// Adds or removes one module in the autostart list of the config text and, on removal, carries the
// module's args over to module_args. The record function holds the config lock, reads and parses
// the file, passes the text to edit_autostart_modules, parses the result again and only then
// writes it. The edit works on offsets: scan cuts the text into lines, owners assigns each line to
// a table, and the value spans found there go to InlineArray or are spliced directly. Offsets hold
// only for the text they were scanned from, so changed text is scanned again before further edits.
bool blank(char c) { return c == ' ' || c == '\t'; }

// The end of the value that starts at `i` (a string, array, inline table or scalar).
size_t value_end(std::string_view t, size_t i);

// Returns the offset just past the string that opens at `i`, which must point at a quote. Three
// equal quotes open a multi-line string. A one-line string without a closing quote ends at the
// line feed, and other unclosed text ends at t.size().
size_t string_end(std::string_view t, size_t i) {
  const char q = t[i];
  const bool multi = t.substr(i, 3) == std::string(3, q);
  size_t j = i + (multi ? 3 : 1);
  while (j < t.size()) {
    // Only double-quoted strings have escapes. Skipping two characters keeps `"a\"b"` whole: the
    // scan jumps from the backslash to `b` and stops at the last quote.
    if (q == '"' && t[j] == '\\') {
      j += 2;
      continue;
    }
    if (multi ? t.substr(j, 3) == std::string(3, q) : t[j] == q) {
      j += multi ? 3 : 1;
      // A closing run of up to two more quotes belongs to the string.
      while (multi && j < t.size() && t[j] == q) ++j;
      return j;
    }
    if (!multi && t[j] == '\n') return j;
    ++j;
  }
  return t.size();
}

size_t skip_comment(std::string_view t, size_t i) {
  while (i < t.size() && t[i] != '\n') ++i;
  return i;
}

// Strings, comments and nested containers are skipped as units, so a bracket inside them cannot
// close this one: in `["]", [1]]` only the last `]` does. An unclosed container runs to the end of
// the text.
size_t container_end(std::string_view t, size_t i) {
  const char close = t[i] == '[' ? ']' : '}';
  size_t j = i + 1;
  while (j < t.size()) {
    const char c = t[j];
    if (c == close) return j + 1;
    if (c == '"' || c == '\'') j = string_end(t, j);
    else if (c == '#') j = skip_comment(t, j);
    else if (c == '[' || c == '{') j = container_end(t, j);
    else ++j;
  }
  return t.size();
}

// A result equal to `i` means that no value is there, which the callers check for. A scalar stops
// before a separator, comment or line end and loses its trailing blanks, so `80  # x` ends right
// after `80`.
size_t value_end(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"' || t[i] == '\'') return string_end(t, i);
  if (t[i] == '[' || t[i] == '{') return container_end(t, i);
  size_t j = i;
  while (j < t.size() && t[j] != ',' && t[j] != ']' && t[j] != '}' && t[j] != '#' && t[j] != '\n' && t[j] != '\r')
    ++j;
  while (j > i && blank(t[j - 1])) --j;
  return j;
}

// The value written as `value`, read by the TOML reader as the value of a key "v".
std::optional<toml::table> value_table(std::string_view value) {
  try {
    // Leaves decoding of escapes and types to the TOML library. The whole table is returned
    // because it owns the node under "v"; callers must keep it while they use the node.
    toml::table t = toml::parse(fmt::format("v = {}", value));
    if (!t.get("v")) return std::nullopt;
    return t;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::optional<std::string> string_value(std::string_view value) {
  auto t = value_table(value);
  if (!t || !t->get("v")->is_string()) return std::nullopt;
  return t->get("v")->value<std::string>();
}

// The decoded form of a key as written (bare, quoted, or dotted); nullopt when it is not one.
std::optional<std::vector<std::string>> read_key(std::string_view text) {
  std::vector<std::string> parts;
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && blank(text[i])) ++i;
  };
  // Each pass reads one part, then needs either the end of the text or a dot. `a . "b.c"` gives
  // {"a", "b.c"}, while `a.` fails because the next pass finds nothing to read.
  for (;;) {
    skip();
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '"' || text[i] == '\'') {
      size_t end = string_end(text, i);
      // Decoding the quoted part makes `"x"` and `x` compare equal as names.
      auto key = string_value(text.substr(i, end - i));
      if (!key) return std::nullopt;
      parts.push_back(std::move(*key));
      i = end;
    } else {
      size_t start = i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '_'))
        ++i;
      if (i == start) return std::nullopt;
      parts.emplace_back(text.substr(start, i - start));
    }
    skip();
    if (i == text.size()) return parts;
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
}

// A top-level line of the document.
struct Line {
  enum class Kind { Other, Table, ArrayTable, KeyValue };
  Kind kind = Kind::Other;
  // Lines lie end to end: each begins where the one before it ended, so a run of lines can be cut
  // out by the first begin and the last end.
  size_t begin = 0, end = 0;  // the line's extent, its line feed included (a value may span lines)
  std::vector<std::string> name;  // header's path or the key's
  // Offsets in the scanned text, set for KeyValue lines only.
  size_t value_begin = 0, value_end = 0;
};

// Never fails: a line that cannot be read as a header or a key with `=` stays Other but keeps its
// extent.
std::vector<Line> scan(std::string_view t) {
  std::vector<Line> lines;
  size_t i = 0;
  while (i < t.size()) {
    Line l;
    l.begin = i;
    size_t j = i;
    while (j < t.size() && blank(t[j])) ++j;
    if (j < t.size() && t[j] == '[') {
      const bool array = j + 1 < t.size() && t[j + 1] == '[';
      size_t close = t.find(array ? "]]" : "]", j);
      if (close != std::string_view::npos) {
        if (auto name = read_key(t.substr(j + (array ? 2 : 1), close - j - (array ? 2 : 1)))) {
          l.kind = array ? Line::Kind::ArrayTable : Line::Kind::Table;
          l.name = *name;
        }
      }
    } else if (j < t.size() && t[j] != '#' && t[j] != '\n' && t[j] != '\r') {
      size_t k = j;
      while (k < t.size() && t[k] != '=' && t[k] != '\n') {
        // A quoted key may contain `=`, so strings are stepped over whole.
        if (t[k] == '"' || t[k] == '\'') k = string_end(t, k);
        else ++k;
      }
      if (k < t.size() && t[k] == '=') {
        if (auto name = read_key(t.substr(j, k - j))) {
          l.kind = Line::Kind::KeyValue;
          l.name = *name;
          size_t v = k + 1;
          while (v < t.size() && blank(t[v])) ++v;
          l.value_begin = v;
          l.value_end = value_end(t, v);
          // The search for the line feed starts after the value; otherwise a list spanning lines
          // would be cut at its first line and its entries scanned as lines of their own.
          j = l.value_end;
        }
      }
    }
    size_t nl = t.find('\n', j);
    l.end = nl == std::string_view::npos ? t.size() : nl + 1;
    lines.push_back(std::move(l));
    i = lines.back().end;
  }
  return lines;
}

// The table a line belongs to: the path of the last header before it (empty at the top).
std::vector<std::vector<std::string>> owners(const std::vector<Line>& lines) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  for (const auto& l : lines) {
    if (l.kind == Line::Kind::Table || l.kind == Line::Kind::ArrayTable) current = l.name;
    out.push_back(l.kind == Line::Kind::Table || l.kind == Line::Kind::ArrayTable ? l.name : current);
  }
  return out;
}

// One `key = value` of an inline table, the value by its offsets in the table's text.
struct TableEntry {
  std::vector<std::string> key;
  size_t value_begin = 0, value_end = 0;
};

// The entries of the inline table `text` ("{" to "}"); nullopt when it is not one.
std::optional<std::vector<TableEntry>> inline_table_entries(std::string_view t) {
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::nullopt;
  const size_t close = t.size() - 1;
  auto skip = [&](size_t i) {
    while (i < close && (blank(t[i]) || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
  };
  std::vector<TableEntry> out;
  size_t i = skip(1);
  if (i == close) return out;
  for (;;) {
    size_t k = i;
    while (k < close && t[k] != '=') k = t[k] == '"' || t[k] == '\'' ? string_end(t, k) : k + 1;
    if (k >= close) return std::nullopt;
    auto key = read_key(t.substr(i, k - i));
    if (!key) return std::nullopt;
    const size_t v = skip(k + 1);
    const size_t end = value_end(t, v);
    // `end == v` is a key without a value; an end beyond `close` means the value swallowed the
    // closing brace, as an unclosed string would.
    if (end == v || end > close) return std::nullopt;
    out.push_back({std::move(*key), v, end});
    i = skip(end);
    if (i == close) return out;
    if (t[i] != ',') return std::nullopt;
    i = skip(i + 1);
  }
}

// This and from_first_lf split a text in two without loss: for ` # x\n  ` the head is ` # x` and
// the rest is `\n  `. The list edits use the pair to separate what sits on the current line from
// what follows it.
std::string_view head_of(std::string_view s) { return s.substr(0, s.find('\n')); }
std::string_view from_first_lf(std::string_view s) {
  size_t nl = s.find('\n');
  return nl == std::string_view::npos ? std::string_view() : s.substr(nl);
}

}  // namespace

// ---- Inline arrays ----

std::optional<InlineArray> InlineArray::parse(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  InlineArray a;
  size_t i = 1;
  const size_t close = text.size() - 1;
  std::string pending;  // decor before the next value
  auto read_decor = [&](size_t& j) {
    size_t start = j;
    while (j < close) {
      if (text[j] == '#') j = skip_comment(text, j);
      else if (blank(text[j]) || text[j] == '\n' || text[j] == '\r') ++j;
      else break;
    }
    return std::string(text.substr(start, j - start));
  };
  for (;;) {
    pending = read_decor(i);
    // Reached only for a list without entries, since after a comma the loop continues only if a
    // value follows.
    if (i >= close) {
      a.trailing = pending;
      return a;
    }
    // A comma where a value should be, as in `[,]` or `["a",,]`.
    if (text[i] == ',') return std::nullopt;
    size_t end = value_end(text, i);
    if (end > close || end == i) return std::nullopt;
    Entry e{pending, std::string(text.substr(i, end - i)), ""};
    i = end;
    e.suffix = read_decor(i);
    a.entries.push_back(std::move(e));
    // No comma after the last entry: its suffix already holds everything up to `]`, and `trailing`
    // stays empty.
    if (i >= close) return a;
    if (text[i] != ',') return std::nullopt;
    ++i;
    size_t save = i;
    // Looks past the comma to see whether another value follows. If not, the text read is the
    // list's trailing text; if so, the position is restored and the next pass reads the same text
    // as that entry's prefix.
    std::string after = read_decor(i);
    if (i >= close) {
      a.trailing_comma = true;
      a.trailing = after;
      return a;
    }
    i = save;
  }
}

std::string InlineArray::render() const {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    out += entries[i].prefix + entries[i].value + entries[i].suffix;
    if (i + 1 < entries.size() || trailing_comma) out += ",";
  }
  return out + trailing + "]";
}

// Accepts both forms of an entry, a plain string and an inline table with a `name`. Decoded values
// are compared, so `'a'` and `"a"` are the same module; a value that cannot be read matches
// nothing.
bool entry_name_matches(std::string_view value, std::string_view name) {
  auto t = value_table(value);
  if (!t) return false;
  const toml::node* v = t->get("v");
  if (v->is_string()) return v->value<std::string>() == name;
  if (const toml::table* inline_table = v->as_table()) {
    const toml::node* n = inline_table->get("name");
    return n && n->is_string() && n->value<std::string>() == name;
  }
  return false;
}

// An `args` that is an empty string still comes back as a value, whereas a plain string entry or a
// missing `args` gives nullopt.
std::optional<std::string> entry_args(std::string_view value) {
  auto t = value_table(value);
  if (!t) return std::nullopt;
  const toml::table* inline_table = t->get("v")->as_table();
  if (!inline_table) return std::nullopt;
  const toml::node* a = inline_table->get("args");
  if (!a || !a->is_string()) return std::nullopt;
  return a->value<std::string>();
}

// Indices come in ascending order; remove_entries relies on that when it walks them backwards.
std::vector<size_t> matching_entry_indices(const InlineArray& a, std::string_view name) {
  std::vector<size_t> out;
  for (size_t i = 0; i < a.entries.size(); ++i)
    if (entry_name_matches(a.entries[i].value, name)) out.push_back(i);
  return out;
}

// Follows the layout of the last entry. A one-line `["a"]` becomes `["a", "b"]`; a list with line
// feeds around its last entry, or an empty one, gets the new entry on a line of its own.
void append_entry(InlineArray& a, std::string_view name) {
  const std::string quoted = models::toml_quoted(name);
  const size_t n = a.entries.size();
  const std::string lp = n ? a.entries.back().prefix : "";
  // All text between the last value and `]`, apart from a trailing comma. Where it is stored
  // depends on that comma.
  const std::string tail = n && !a.trailing_comma ? a.entries.back().suffix + a.trailing : a.trailing;
  if (n > 0 && lp.find('\n') == std::string::npos && tail.find('\n') == std::string::npos) {
    a.entries.push_back({" ", quoted, ""});
    return;
  }
  const size_t last_lf = lp.rfind('\n');
  // The indentation is whatever follows the last line feed before the last entry, with two spaces
  // when there is none to copy.
  const std::string indent = last_lf == std::string::npos ? "  " : lp.substr(last_lf + 1);
  const std::string h(head_of(tail));
  const std::string r(from_first_lf(tail));
  if (n > 0) a.entries.back().suffix = "";
  // With `"b" # y` last, ` # y` moves from the suffix of `b` to the new entry's prefix. It is then
  // written after the new comma but still on the line of `b`; left in the suffix, it would turn
  // that comma into part of the comment.
  a.entries.push_back({h + "\n" + indent, quoted, ""});
  // Puts `]` on its own line when nothing after the last entry did so: `[]` becomes `[`, the
  // indented entry, and `]` on three lines.
  a.trailing = r.empty() ? "\n" : r;
}

std::optional<std::string> remove_entries(InlineArray& a, std::string_view name) {
  std::optional<std::string> args;
  auto indices = matching_entry_indices(a, name);
  // Goes backwards so that erasing an entry does not shift the indices still to come. With several
  // matches, the args therefore come from the last one that has any.
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
    const size_t i = *it;
    Entry removed = a.entries[i];
    if (!args) args = entry_args(removed.value);
    const bool multi = removed.prefix.find('\n') != std::string::npos;
    // The part of the prefix before the line feed stands on the line of the previous entry, for
    // instance a comment after its comma. It is kept, while comment lines directly above the
    // removed entry go with it.
    const std::string head(head_of(removed.prefix));
    a.entries.erase(a.entries.begin() + static_cast<std::ptrdiff_t>(i));
    if (!multi) {
      // Removing `"a"` from `["a", "b"]` would otherwise leave `[ "b"]`.
      if (i == 0 && !a.entries.empty()) a.entries[0].prefix = "";
      continue;
    }
    if (i < a.entries.size()) {
      std::string& next = a.entries[i].prefix;
      // Removing `b` from `"a", # x\n  "b", # y\n  "c"` gives `c` the prefix ` # x\n  `: the
      // comment of `a` stays and that of `b` goes.
      if (next.find('\n') != std::string::npos) next = head + std::string(from_first_lf(next));
      continue;
    }
    // From here on the removed entry was the last one, so the text before `]` must be rebuilt. The
    // part of it on the removed entry's own line is dropped.
    const std::string tail = a.trailing_comma ? a.trailing : removed.suffix + a.trailing;
    const std::string rest(from_first_lf(tail));
    if (i > 0 && a.trailing_comma) {
      a.trailing = head + rest;
    } else if (i > 0) {
      a.entries.back().suffix = head + rest;
      a.trailing = "";
    } else {
      a.trailing_comma = false;
      // The list is now empty. The line feed keeps `]` from ending up behind a comment held in
      // `head`.
      a.trailing = head + (rest.empty() ? "\n" : rest);
    }
  }
  return args;
}

// ---- The document ----

hl::Result<EditOutcome, std::string> edit_autostart_modules(std::string_view text, std::string_view name,
                                                            bool wanted) {
  const std::string doc(text);
  auto lines = scan(doc);
  auto owner = owners(lines);
  const std::vector<std::string> autostart{"autostart"}, modules_path{"autostart", "modules"};

  // The inline form: `modules = [...]` under [autostart], `autostart.modules = [...]` on top,
  // or the `modules` of `autostart = { ... }`; the list's extent in the document.
  std::optional<std::pair<size_t, size_t>> list;
  bool autostart_table = false;
  std::vector<size_t> tables;  // [[autostart.modules]] headers
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.kind == Line::Kind::Table && l.name == autostart) autostart_table = true;
    if (l.kind == Line::Kind::ArrayTable && l.name == modules_path) tables.push_back(i);
    // The first inline list found is the one edited; later key lines are passed over.
    if (l.kind != Line::Kind::KeyValue || list) continue;
    if ((owner[i] == autostart && l.name == std::vector<std::string>{"modules"}) ||
        (owner[i].empty() && l.name == modules_path)) {
      list.emplace(l.value_begin, l.value_end);
    } else if (owner[i].empty() && l.name == autostart) {
      auto entries = inline_table_entries(std::string_view(doc).substr(l.value_begin, l.value_end - l.value_begin));
      if (!entries) continue;
      for (const TableEntry& e : *entries)
        if (e.key == std::vector<std::string>{"modules"}) list.emplace(l.value_begin + e.value_begin, l.value_begin + e.value_end);
    }
  }

  EditOutcome out;
  if (list) {
    const auto [begin, end] = *list;
    auto array = InlineArray::parse(std::string_view(doc).substr(begin, end - begin));
    if (!array) return hl::err(std::string("Config file's [autostart] modules is not a list"));
    const bool present = !matching_entry_indices(*array, name).empty();
    if (wanted == present) {
      out.text = doc;
      return out;
    }
    if (wanted) append_entry(*array, name);
    else out.removed_args = remove_entries(*array, name);
    out.changed = true;
    // Only the list's own span is replaced; the text on both sides is copied as it stands.
    out.text = doc.substr(0, begin) + array->render() + doc.substr(end);
  } else if (!tables.empty()) {
    // One table per entry: from its header to the next header (or the end).
    auto span_end = [&](size_t header) {
      size_t j = header + 1;
      while (j < lines.size() && lines[j].kind != Line::Kind::Table && lines[j].kind != Line::Kind::ArrayTable) ++j;
      return j;
    };
    auto table_name = [&](size_t header) -> std::optional<std::string> {
      for (size_t j = header + 1; j < span_end(header); ++j)
        if (lines[j].kind == Line::Kind::KeyValue && lines[j].name == std::vector<std::string>{"name"}) {
          return string_value(std::string_view(doc).substr(lines[j].value_begin, lines[j].value_end - lines[j].value_begin));
        }
      return std::nullopt;
    };
    auto table_args = [&](size_t header) -> std::optional<std::string> {
      for (size_t j = header + 1; j < span_end(header); ++j)
        if (lines[j].kind == Line::Kind::KeyValue && lines[j].name == std::vector<std::string>{"args"}) {
          return string_value(std::string_view(doc).substr(lines[j].value_begin, lines[j].value_end - lines[j].value_begin));
        }
      return std::nullopt;
    };
    std::vector<size_t> matching;
    for (size_t h : tables)
      if (table_name(h) == std::string(name)) matching.push_back(h);
    if (wanted == !matching.empty()) {
      out.text = doc;
      return out;
    }
    out.changed = true;
    if (wanted) {
      const size_t end_line = span_end(tables.back());
      // The new block goes right after the last entry's block, before whatever header follows, or
      // at the end of the document.
      const size_t at = end_line < lines.size() ? lines[end_line].begin : doc.size();
      std::string before = doc.substr(0, at);
      if (!before.empty() && before.back() != '\n') before += '\n';
      out.text = before + "[[autostart.modules]]\nname = " + models::toml_quoted(name) + "\n" + doc.substr(at);
    } else {
      std::string result = doc;
      // The offsets come from `doc` while `result` shrinks. Erasing from the back leaves all text
      // before each remaining block in place, so they still fit.
      for (auto it = matching.rbegin(); it != matching.rend(); ++it) {
        if (!out.removed_args) out.removed_args = table_args(*it);
        const size_t end_line = span_end(*it);
        const size_t from = lines[*it].begin;
        const size_t to = end_line < lines.size() ? lines[end_line].begin : doc.size();
        result.erase(from, to - from);
      }
      out.text = result;
      // With no entry left, neither form of the list would exist, and the next edit would end in
      // the missing list error below.
      if (matching.size() == tables.size()) {
        // The list must stay: an empty inline one at the end of [autostart].
        auto relines = scan(out.text);
        auto reowner = owners(relines);
        std::optional<size_t> at;
        // Finds the end of the last header or key line of [autostart]. Blank and comment lines do
        // not count, so the new key lands before those that trail the table.
        for (size_t i = 0; i < relines.size(); ++i)
          if (reowner[i] == autostart && relines[i].kind != Line::Kind::ArrayTable &&
              relines[i].kind != Line::Kind::Other)
            at = relines[i].end;
        if (!at || !autostart_table) return hl::err(std::string("Config file has no [autostart] modules list"));
        std::string insert = "modules = []\n";
        if (*at > 0 && out.text[*at - 1] != '\n') insert = "\n" + insert;
        out.text.insert(*at, insert);
      }
    }
  } else {
    return hl::err(std::string("Config file has no [autostart] modules list"));
  }

  // The args lived in the entry just removed. Under module_args the module still has them when it
  // is no longer started automatically.
  if (out.removed_args) {
    // The removal moved offsets, so the lines found earlier no longer fit out.text.
    auto relines = scan(out.text);
    auto reowner = owners(relines);
    const std::vector<std::string> args_path{"module_args"}, entry_path{"module_args", std::string(name)};
    const std::string value = models::toml_quoted(*out.removed_args);
    const std::string key = models::toml_quoted(name);
    // At most one place is edited, in this order: an existing entry for the module, an inline
    // table, dotted keys at the top, a [module_args] header, and last a new section.
    std::optional<size_t> header, entry, inline_line, dotted_last;
    for (size_t i = 0; i < relines.size(); ++i) {
      const Line& l = relines[i];
      if (reowner[i].empty() && l.kind == Line::Kind::KeyValue && l.name == args_path) {
        if (!inline_table_entries(std::string_view(out.text).substr(l.value_begin, l.value_end - l.value_begin)))
          return hl::err(std::string("Config file has a non-table module_args"));
        inline_line = i;
      }
      // `module_args.<name> = ...` lines on top make it a table too.
      if (reowner[i].empty() && l.kind == Line::Kind::KeyValue && l.name.size() > 1 && l.name[0] == args_path[0]) {
        dotted_last = i;
        if (l.name == entry_path) entry = i;
      }
      if (l.kind == Line::Kind::Table && l.name == args_path) header = i;
      if (header && reowner[i] == args_path && l.kind == Line::Kind::KeyValue &&
          l.name == std::vector<std::string>{std::string(name)})
        entry = i;
    }
    if (entry) {
      const Line& l = relines[*entry];
      // The removed entry's args replace the older value, in line with build_arg_table, where an
      // autostart entry's args win over [module_args].
      out.text = out.text.substr(0, l.value_begin) + value + out.text.substr(l.value_end);
    } else if (inline_line) {
      const Line& l = relines[*inline_line];
      const std::string_view table = std::string_view(out.text).substr(l.value_begin, l.value_end - l.value_begin);
      // The dereference relies on the loop above, which has already returned an error if this same
      // text is not an inline table.
      const auto entries = *inline_table_entries(table);
      std::optional<TableEntry> same;
      for (const TableEntry& e : entries)
        if (e.key == std::vector<std::string>{std::string(name)}) same = e;
      std::string edited;
      // Swaps just the value if the module has a key. Otherwise the pair is added after the last
      // value, so `{ a = "1" }` becomes `{ a = "1", "b" = "2" }` with its closing space kept.
      if (same) edited = std::string(table.substr(0, same->value_begin)) + value + std::string(table.substr(same->value_end));
      else if (entries.empty()) edited = "{ " + key + " = " + value + " }";
      else
        edited = std::string(table.substr(0, entries.back().value_end)) + ", " + key + " = " + value +
                 std::string(table.substr(entries.back().value_end));
      out.text = out.text.substr(0, l.value_begin) + edited + out.text.substr(l.value_end);
    } else if (dotted_last) {
      size_t at = relines[*dotted_last].end;
      // Another dotted line is needed here because TOML does not let a [module_args] header define
      // a table that dotted keys have already created.
      std::string insert = "module_args." + key + " = " + value + "\n";
      if (at > 0 && out.text[at - 1] != '\n') insert = "\n" + insert;
      out.text.insert(at, insert);
    } else if (header) {
      // Starts after the header for an empty table and moves past each key line, so the new key
      // comes before trailing blank lines and comments.
      size_t at = relines[*header].end;
      for (size_t i = *header + 1; i < relines.size() && reowner[i] == args_path; ++i)
        if (relines[i].kind == Line::Kind::KeyValue) at = relines[i].end;
      std::string insert = key + " = " + value + "\n";
      if (at > 0 && out.text[at - 1] != '\n') insert = "\n" + insert;
      out.text.insert(at, insert);
    } else {
      if (!out.text.empty() && out.text.back() != '\n') out.text += '\n';
      out.text += "\n[module_args]\n" + key + " = " + value + "\n";
    }
  }
  return out;
}

}  // namespace hl::desk::config_edit

namespace hl::desk {

namespace {

hl::Result<void, std::string> record(const std::string& name, bool wanted) {
  // Held from the read to the write, so another edit under the same lock cannot change the file in
  // between and be overwritten.
  std::lock_guard lk(config_edit_lock());
  auto path_or = dirs::config_file_path();
  if (!path_or) return hl::err(path_or.error().message);
  const fs::path& path = *path_or;
  std::string text;
  {
    // Closed before the file is replaced: Windows refuses to rename over a file open for reading.
    std::ifstream in(path, std::ios::binary);
    if (!in) return hl::err(fmt::format("Failed to read config file {}: {}", path.string(), std::strerror(errno)));
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
  }
  if (!models::valid_utf8(text))
    return hl::err(fmt::format("Failed to read config file {}: stream did not contain valid UTF-8", path.string()));
  // Checked before editing because scan accepts malformed lines without complaint.
  if (auto parsed = parse_user_config(text); !parsed)
    return hl::err(fmt::format("Config file is malformed, not updating it: {}", parsed.error()));
  auto edited = config_edit::edit_autostart_modules(text, name, wanted);
  if (!edited) return hl::err(std::move(edited.error()));
  // Nothing to write when the list already agrees; the file is left untouched.
  if (!edited->changed) return {};
  // An edit that no longer parses as a config is given up here, before the file is replaced.
  if (auto check = parse_user_config(edited->text); !check)
    return hl::err(fmt::format("Updated config did not parse, not writing it: {}", check.error()));
  if (auto w = write_file_atomically(path, std::move(edited->text)); !w)
    return hl::err(fmt::format("Failed to write config file {}: {}", path.string(), w.error()));
  return {};
}

}  // namespace

// Failures are logged and not passed on, so the caller cannot tell whether the file was updated.
void record_autostart_change(const std::string& name, bool wanted) {
  // The stop or start has happened already; a failure here leaves only the file as it was.
  if (auto r = record(name, wanted); !r) {
    log::warn(config_edit::kLogTarget, "Could not save autostart change for {}: {}", name, r.error());
    return;
  }
  log::info(config_edit::kLogTarget, "{} {} {} autostart modules", wanted ? "Added" : "Removed", name,
            wanted ? "to" : "from");
}

}  // namespace hl::desk
