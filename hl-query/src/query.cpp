// The query entry: lexer and parser, then the interpreter.
#include "hl/query/query.h"

#include "hl/models/log.h"
#include "hl/query/interpret.h"
#include "hl/query/lexer.h"
#include "hl/query/parser.h"

namespace hl::query {

// Runs a query program from text to value. The text is parsed completely before the interpreter
// starts, so a syntax error is logged and returned without any datastore read. The overload below
// wraps a Datastore handle and then calls this one.
hl::Result<DataType, QueryError> query(std::string_view program, const models::TimeInterval& period,
                                       const DatastoreAccess& datastore, std::optional<Deadline> deadline,
                                       const Limits& limits, SharedWork* shared) {
  Lexer lexer(program);
  auto parsed = parse(lexer);
  if (!parsed) {
    std::string text = parsed.error().text();
    // Logged before the text is moved into the error.
    hl::log::warn("hl_query", "ParsingError: {}", text);
    return hl::err(QueryError::parsing_error(std::move(text)));
  }
  return interpret::run_program(std::move(*parsed), period, datastore, deadline, limits, shared);
}

hl::Result<DataType, QueryError> query(std::string_view program, const models::TimeInterval& period,
                                       const datastore::Datastore& datastore, std::optional<Deadline> deadline,
                                       const Limits& limits, SharedWork* shared) {
  // Lives on this stack frame, which outlasts the query call that borrows it. Without shared work
  // it gets a null pointer.
  DatastoreHandleAccess access(datastore, shared ? &shared->data : nullptr);
  return query(program, period, access, deadline, limits, shared);
}

}  // namespace hl::query
