// Query values (DataType), query errors (QueryError) and the parameter checks of the
// built-in functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hl/models/event.h"
#include "hl/models/json.h"
#include "hl/models/result.h"
#include "hl/query/memory_budget.h"

namespace hl::query {

class QueryError {
 public:
  // In declaration order; the names are the text form's variant names.
  enum class Kind {
    ParsingError,
    EmptyQuery,
    VariableNotDefined,
    MathError,
    InvalidType,
    InvalidFunctionParameters,
    TimeIntervalError,
    BucketNotFound,
    BucketQueryError,
    RegexCompileError,
    TimeBudgetExceeded,
  };

  static QueryError parsing_error(std::string t) { return {Kind::ParsingError, std::move(t)}; }
  static QueryError empty_query() { return {Kind::EmptyQuery, {}}; }
  static QueryError variable_not_defined(std::string t) { return {Kind::VariableNotDefined, std::move(t)}; }
  static QueryError math_error(std::string t) { return {Kind::MathError, std::move(t)}; }
  static QueryError invalid_type(std::string t) { return {Kind::InvalidType, std::move(t)}; }
  static QueryError invalid_function_parameters(std::string t) {
    return {Kind::InvalidFunctionParameters, std::move(t)};
  }
  static QueryError time_interval_error(std::string t) { return {Kind::TimeIntervalError, std::move(t)}; }
  static QueryError bucket_not_found(std::string t) { return {Kind::BucketNotFound, std::move(t)}; }
  static QueryError bucket_query_error(std::string t) { return {Kind::BucketQueryError, std::move(t)}; }
  static QueryError regex_compile_error(std::string t) { return {Kind::RegexCompileError, std::move(t)}; }
  static QueryError time_budget_exceeded(std::string t) { return {Kind::TimeBudgetExceeded, std::move(t)}; }

  Kind kind() const { return kind_; }
  // Empty for EmptyQuery.
  const std::string& text() const { return text_; }

  // The text form the query endpoint sends: EmptyQuery, or the variant name with the text
  // quoted in parentheses, e.g. MathError("Tried to divide by zero!").
  std::string fmt() const;
  void fmt(std::string& out) const;

  friend bool operator==(const QueryError&, const QueryError&) = default;

 private:
  QueryError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

std::string_view kind_name(QueryError::Kind kind);

// Limits that keep a program from exhausting the stack or the memory of the server.
// The nesting of lists and dictionaries inside one value; it bounds every recursion over
// values (copy, comparison, text form, destruction).
inline constexpr size_t kMaxValueDepth = 1000;
// The estimated size (value_footprint) of one value that a program builds (list, dict and
// string literals and sums, argument lists), and of all variables of one run together: the
// memory one query may hold, 1 GiB unless the server configuration says otherwise
// (query_memory_mib). A month of window events at one per 5 s, 518,400 events, takes about
// 36 MiB by the estimate where windows repeat (72 bytes an event, their data objects shared)
// and about 160 MiB where every event's data differs (310 bytes an event with short app and
// title texts); a year of such events has to be split into several queries or given a
// larger limit.
inline constexpr uint64_t kDefaultQueryMemoryBytes = uint64_t{1} << 30;
// Evaluation descends once per nesting level of an expression (operands, list items, call
// arguments, if blocks); deeper programs are refused.
inline constexpr size_t kMaxExprDepth = 1000;

struct Limits {
  size_t value_depth = kMaxValueDepth;  // at most kMaxValueDepth
  uint64_t value_bytes = kDefaultQueryMemoryBytes;
  uint64_t environment_bytes = kDefaultQueryMemoryBytes;
  size_t expr_depth = kMaxExprDepth;
  // What every running query of the server holds together; none: no common bound. A run holds
  // the peak of its variables and the value it builds, by the same estimate as value_bytes.
  MemoryBudget* shared = nullptr;

  // One value and all variables together each within `bytes`.
  static Limits of_memory(uint64_t bytes) {
    Limits l;
    l.value_bytes = l.environment_bytes = bytes;
    return l;
  }
};

// "value larger than the limit of 1073741824 bytes" and the like.
std::string value_too_large_text(const Limits& limits);
// "running queries together larger than the limit of 4294967296 bytes".
std::string shared_limit_text(const MemoryBudget& budget);

class DataType;
class DatastoreAccess;
struct SharedWork;
using Environment = std::unordered_map<std::string, DataType>;
using Deadline = std::chrono::steady_clock::time_point;

// What every built-in is called with besides its arguments.
struct CallContext {
  const Environment& env;
  const DatastoreAccess& datastore;
  std::optional<Deadline> deadline;
  Limits limits;
  SharedWork* shared = nullptr;  // none: nothing is shared beyond one call
};

using QueryResult = hl::Result<DataType, QueryError>;
// Takes the evaluated argument list over.
using OwningCallback = QueryResult (*)(std::vector<DataType> args, const CallContext& ctx);
// Reads the arguments where they are; they stay with the caller.
using BorrowingCallback = QueryResult (*)(std::span<const DataType* const> args, const CallContext& ctx);

struct Function {
  std::string name;
  OwningCallback owning = nullptr;      // exactly one of the two is set
  BorrowingCallback borrowing = nullptr;
};

struct NoneValue {};

using ValueList = std::vector<DataType>;
using ValueDict = std::map<std::string, DataType>;

// One query value. Copies are deep; a Function copy shares the callback.
class DataType {
 public:
  enum class Kind : uint8_t { None, Bool, Number, String, Event, List, Dict, Function };

  DataType() = default;
  DataType(NoneValue) {}
  explicit DataType(bool b) : v_(b) {}
  explicit DataType(double n) : v_(n) {}
  explicit DataType(std::string s) : v_(std::move(s)) {}
  explicit DataType(models::Event e) : v_(std::move(e)) {}
  explicit DataType(ValueList l) : v_(std::move(l)) {}
  explicit DataType(ValueDict d) : v_(std::move(d)) {}
  explicit DataType(Function f) : v_(std::move(f)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }

  // Null when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const double* as_number() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  std::string* as_string() { return std::get_if<std::string>(&v_); }
  const models::Event* as_event() const { return std::get_if<models::Event>(&v_); }
  models::Event* as_event() { return std::get_if<models::Event>(&v_); }
  const ValueList* as_list() const { return std::get_if<ValueList>(&v_); }
  ValueList* as_list() { return std::get_if<ValueList>(&v_); }
  const ValueDict* as_dict() const { return std::get_if<ValueDict>(&v_); }
  ValueDict* as_dict() { return std::get_if<ValueDict>(&v_); }
  const Function* as_function() const { return std::get_if<Function>(&v_); }

  // Structural equality: different kinds are unequal, NaN equals nothing, events compare
  // without their ids, a Function equals nothing (itself included).
  bool eq(const DataType& other) const;

  // The text form used in messages and by print: Number(5), String(abc), List([...]).
  std::string to_string() const;
  void append_to(std::string& out) const;

  // Consumes the value. Event, Dict, Function and non-finite numbers are refused.
  hl::Result<models::Json, QueryError> to_json_value() &&;

 private:
  std::variant<NoneValue, bool, double, std::string, models::Event, ValueList, ValueDict, Function> v_;
};

// A list of events as a List of Event values, in order.
DataType event_list_value(std::vector<models::Event> events);
// While one lives on a thread, the storage of the event lists that the thread's conversions
// empty is kept for its next conversions; when the last one ends the storage is freed. A run
// holds one; a thread that runs several in a row can hold one around them. One thread only.
class SpareListScope {
 public:
  SpareListScope();
  ~SpareListScope();
  SpareListScope(const SpareListScope&) = delete;
  SpareListScope& operator=(const SpareListScope&) = delete;
};

// Parameter checks of the built-ins; every failure is InvalidFunctionParameters.
hl::Result<std::vector<std::string>, QueryError> get_string_list(DataType value);
hl::Result<std::vector<models::Event>, QueryError> get_event_list(DataType value);
hl::Result<std::vector<models::Json>, QueryError> get_json_value_list(DataType value);
hl::Result<std::string, QueryError> get_string(const DataType& value);

struct Footprint {
  size_t depth = 0;    // 1 for a value that holds no other value
  uint64_t bytes = 0;  // estimated heap and inline bytes
};
// Estimated memory of a value: its own bytes and what it owns on the heap, event data
// included (a data object that several events share counts once between them), in the
// allocator's chunk sizes. Recursion is bounded by kMaxValueDepth, which
// every value respects since only list and dict literals nest values and they check it.
Footprint value_footprint(const DataType& value);

}  // namespace hl::query
