// Query: the body of a query request.
#include "hl/models/query.h"

#include "records.h"

namespace hl::models {

// Reads a query request from JSON text, either as an object with its members in any order or as an
// array holding the query list and then the time periods. Both forms share the same two list
// readers, which append straight into the result; on a fault the partly filled result is dropped.
// The helpers after it prepare and check text meant for quoted query strings.
Result<Query, JsonError> Query::deserialize(std::string_view json_text) {
  return de::read_document<Query>(json_text, [](de::TextDe& d) -> Result<Query, JsonError> {
    Query q;
    bool query = false, timeperiods = false;
    auto read_query = [&]() -> de::Status {
      return d.read_seq("a sequence", [&]() -> de::Status {
        HL_DE_TRY(de::read_string(d, q.query.emplace_back()));
        return de::ok();
      });
    };
    auto read_periods = [&]() -> de::Status {
      return d.read_seq("a sequence", [&]() -> de::Status {
        return de::read_timeinterval(d, q.timeperiods.emplace_back());
      });
    };
    auto on_key = [&](std::string_view k) -> de::Status {
      if (k == "query") return de::member(d, query, k, read_query);
      if (k == "timeperiods") return de::member(d, timeperiods, k, read_periods);
      return de::skip_member(d);
    };
    // The order of checks decides the error: for {} the missing "query" is reported.
    auto on_end = [&]() -> de::Status {
      if (!query) return hl::err(de::missing_field("query"));
      if (!timeperiods) return hl::err(de::missing_field("timeperiods"));
      return de::ok();
    };
    auto on_seq = [&](auto& seq) -> de::Status {
      static constexpr std::string_view kLength = "struct Query with 2 elements";
      HL_DE_TRY(de::require_element(seq, 0, kLength));
      HL_DE_TRY(read_query());
      HL_DE_TRY(de::require_element(seq, 1, kLength));
      return read_periods();
    };
    HL_DE_TRY(d.read_struct("struct Query", on_key, on_end, on_seq));
    return q;
  });
}

// Escapes double quotes only: a"b becomes a\"b. Backslashes pass through unchanged, and no
// surrounding quotes are added.
std::string escape_query_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A final backslash would escape the closing quote, so such text is refused; empty text is
// accepted.
bool query_string_has_literal(std::string_view text) { return text.empty() || text.back() != '\\'; }

}  // namespace hl::models
