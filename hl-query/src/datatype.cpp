// Query values: text forms, equality, JSON conversion, parameter checks, error texts.
#include "hl/query/datatype.h"

#include "hl/models/debug_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace hl::query {

std::string_view kind_name(QueryError::Kind kind) {
  switch (kind) {
    case QueryError::Kind::ParsingError: return "ParsingError";
    case QueryError::Kind::EmptyQuery: return "EmptyQuery";
    case QueryError::Kind::VariableNotDefined: return "VariableNotDefined";
    case QueryError::Kind::MathError: return "MathError";
    case QueryError::Kind::InvalidType: return "InvalidType";
    case QueryError::Kind::InvalidFunctionParameters: return "InvalidFunctionParameters";
    case QueryError::Kind::TimeIntervalError: return "TimeIntervalError";
    case QueryError::Kind::BucketNotFound: return "BucketNotFound";
    case QueryError::Kind::BucketQueryError: return "BucketQueryError";
    case QueryError::Kind::RegexCompileError: return "RegexCompileError";
    case QueryError::Kind::TimeBudgetExceeded: return "TimeBudgetExceeded";
  }
  return "QueryError";
}

void QueryError::fmt(std::string& out) const {
  out += kind_name(kind_);
  if (kind_ == Kind::EmptyQuery) return;
  out += '(';
  models::append_debug_quoted(out, text_);
  out += ')';
}

std::string QueryError::fmt() const {
  std::string s;
  fmt(s);
  return s;
}

void DataType::append_to(std::string& out) const {
  switch (kind()) {
    case Kind::None:
      out += "None()";
      break;
    case Kind::Bool:
      out += *as_bool() ? "Bool(true)" : "Bool(false)";
      break;
    case Kind::Number:
      out += "Number(";
      out += models::display_f64(*as_number());
      out += ')';
      break;
    case Kind::String:
      out += "String(";
      out += *as_string();
      out += ')';
      break;
    case Kind::Event:
      out += "Event(";
      out += as_event()->debug_string();
      out += ')';
      break;
    case Kind::List: {
      out += "List([";
      bool first = true;
      for (const auto& item : *as_list()) {
        if (!first) out += ", ";
        first = false;
        item.append_to(out);
      }
      out += "])";
      break;
    }
    case Kind::Dict: {
      out += "Dict({";
      bool first = true;
      for (const auto& [key, value] : *as_dict()) {
        if (!first) out += ", ";
        first = false;
        models::append_debug_quoted(out, key);
        out += ": ";
        value.append_to(out);
      }
      out += "})";
      break;
    }
    case Kind::Function:
      out += "Function(";
      out += as_function()->name;
      out += ')';
      break;
  }
}

std::string DataType::to_string() const {
  std::string s;
  append_to(s);
  return s;
}

bool DataType::eq(const DataType& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::None: return true;
    case Kind::Bool: return *as_bool() == *other.as_bool();
    case Kind::Number: return *as_number() == *other.as_number();
    case Kind::String: return *as_string() == *other.as_string();
    case Kind::Event: return as_event()->eq(*other.as_event());
    case Kind::List: {
      const auto& a = *as_list();
      const auto& b = *other.as_list();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i].eq(b[i])) return false;
      }
      return true;
    }
    case Kind::Dict: {
      const auto& a = *as_dict();
      const auto& b = *other.as_dict();
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a) {
        auto it = b.find(key);
        if (it == b.end() || !value.eq(it->second)) return false;
      }
      return true;
    }
    case Kind::Function: return false;
  }
  return false;
}

namespace {
QueryError unsupported_json(const DataType& value) {
  return QueryError::invalid_function_parameters(
      "Query2 support for parsing values is limited, does not support parsing " + value.to_string());
}
}  // namespace

hl::Result<models::Json, QueryError> DataType::to_json_value() && {
  switch (kind()) {
    case Kind::None: return models::Json(nullptr);
    case Kind::Bool: return models::Json(*as_bool());
    case Kind::Number:
      // A JSON number must be finite; null would wrongly match null values in filters.
      if (!std::isfinite(*as_number())) return hl::err(unsupported_json(*this));
      return models::Json(*as_number());
    case Kind::String: return models::Json(std::move(*as_string()));
    case Kind::List: {
      models::Json array = models::Json::array();
      for (auto& item : *as_list()) {
        auto converted = std::move(item).to_json_value();
        if (!converted) return hl::err(std::move(converted.error()));
        array.push_back(std::move(*converted));
      }
      return array;
    }
    case Kind::Event:
    case Kind::Dict:
    case Kind::Function:
      return hl::err(unsupported_json(*this));
  }
  return hl::err(unsupported_json(*this));
}

namespace {

// The storage of the last event lists a thread emptied in the conversions between a List of
// events and the transforms' vectors of events, kept for its next conversion. A program
// converts at every built-in, and a day's list is larger than the bound above which the
// servers' allocator maps each block afresh (kProgramLargeBlockBytes): new storage would be
// fresh pages from the system, each faulted in, at every call. Storage above kSpareBytes is
// not kept, so that a thread holds little beside the values that it counts.
constexpr size_t kSpareBytes = size_t{8} << 20;
struct SpareLists {
  ValueList values;
  std::vector<models::Event> events;
};
thread_local SpareLists t_spares;
thread_local int t_spare_scopes = 0;

// Empties `list` and keeps its storage when a scope asks for it and it is larger than the
// spare's and small enough.
template <class List>
void keep_spare(List& list, List& spare) {
  if (t_spare_scopes == 0 || list.capacity() <= spare.capacity() ||
      list.capacity() * sizeof(typename List::value_type) > kSpareBytes)
    return;
  list.clear();
  spare = std::move(list);
}

// An empty list with room for `n`, on the spare's storage when that is about the size asked
// for: a small list holding a large block would hold memory that no estimate sees.
template <class List>
List take_spare(List& spare, size_t n) {
  List out;
  if (spare.capacity() >= n && spare.capacity() / 2 <= n) {
    out = std::move(spare);
    spare = List();
  }
  out.reserve(n);
  return out;
}

}  // namespace

SpareListScope::SpareListScope() { ++t_spare_scopes; }
SpareListScope::~SpareListScope() {
  if (--t_spare_scopes == 0) t_spares = SpareLists();
}

DataType event_list_value(std::vector<models::Event> events) {
  ValueList items = take_spare(t_spares.values, events.size());
  for (auto& e : events) items.emplace_back(std::move(e));
  keep_spare(events, t_spares.events);
  return DataType(std::move(items));
}

namespace {
QueryError not_a_list(const DataType& value) {
  return QueryError::invalid_function_parameters("Expected function parameter of type List, got " +
                                                 value.to_string());
}
QueryError not_a_string(const DataType& value) {
  return QueryError::invalid_function_parameters("Expected function parameter of type String, list contains " +
                                                 value.to_string());
}
}  // namespace

namespace {
// Converts each item of a List with `convert`, which returns the item's content or an error.
template <class T, class Convert>
hl::Result<std::vector<T>, QueryError> convert_list(DataType& value, Convert convert) {
  ValueList* list = value.as_list();
  if (!list) return hl::err(not_a_list(value));
  std::vector<T> out;
  out.reserve(list->size());
  for (auto& item : *list) {
    hl::Result<T, QueryError> converted = convert(item);
    if (!converted) return hl::err(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

hl::Result<models::Event, QueryError> take_event(DataType& item) {
  models::Event* e = item.as_event();
  if (!e) {
    return hl::err(QueryError::invalid_function_parameters(
        "Expected function parameter of type List of Events, list contains " + item.to_string()));
  }
  return std::move(*e);
}
}  // namespace

hl::Result<std::vector<std::string>, QueryError> get_string_list(DataType value) {
  return convert_list<std::string>(value, [](DataType& item) -> hl::Result<std::string, QueryError> {
    std::string* s = item.as_string();
    if (!s) return hl::err(not_a_string(item));
    return std::move(*s);
  });
}

hl::Result<std::vector<models::Event>, QueryError> get_event_list(DataType value) {
  ValueList* list = value.as_list();
  if (!list) return hl::err(not_a_list(value));
  std::vector<models::Event> out = take_spare(t_spares.events, list->size());
  for (auto& item : *list) {
    auto event = take_event(item);
    if (!event) {
      keep_spare(out, t_spares.events);
      return hl::err(std::move(event.error()));
    }
    out.push_back(std::move(*event));
  }
  keep_spare(*list, t_spares.values);
  return out;
}

hl::Result<std::vector<models::Json>, QueryError> get_json_value_list(DataType value) {
  return convert_list<models::Json>(value, [](DataType& item) { return std::move(item).to_json_value(); });
}

hl::Result<std::string, QueryError> get_string(const DataType& value) {
  const std::string* s = value.as_string();
  if (!s) return hl::err(not_a_string(value));
  return *s;
}

std::string value_too_large_text(const Limits& limits) {
  return "value larger than the limit of " + std::to_string(limits.value_bytes) + " bytes";
}

std::string shared_limit_text(const MemoryBudget& budget) {
  return "running queries together larger than the limit of " + std::to_string(budget.limit()) + " bytes";
}

namespace {

// What the allocator hands out for a request of n bytes: a 16-byte aligned chunk with an
// 8-byte header, at least 32 bytes.
constexpr uint64_t heap_chunk(uint64_t n) { return std::max<uint64_t>(32, (n + 8 + 15) & ~uint64_t{15}); }

// Text of up to 15 bytes is held inside the string object itself.
uint64_t string_heap(const std::string& s) { return s.capacity() > 15 ? heap_chunk(s.capacity() + 1) : 0; }

// The heap a JSON value owns besides its own 16 bytes. Event data nest at most as deep as
// the JSON reader allows.
uint64_t json_heap(const models::Json& j) {
  using Json = models::Json;
  switch (j.type()) {
    case Json::value_t::object: {
      // The members lie in one array: names and values.
      const auto& members = j.get_ref<const Json::object_t&>();
      uint64_t bytes = heap_chunk(sizeof(Json::object_t));
      if (members.capacity() > 0) bytes += heap_chunk(members.capacity() * sizeof(Json::object_t::value_type));
      for (const auto& [name, v] : members) bytes += string_heap(name) + json_heap(v);
      return bytes;
    }
    case Json::value_t::array: {
      const auto& items = j.get_ref<const Json::array_t&>();
      uint64_t bytes = heap_chunk(sizeof(Json::array_t));
      if (items.capacity() > 0) bytes += heap_chunk(items.capacity() * sizeof(Json));
      for (const auto& v : items) bytes += json_heap(v);
      return bytes;
    }
    case Json::value_t::string: return heap_chunk(sizeof(Json::string_t)) + string_heap(j.get_ref<const Json::string_t&>());
    case Json::value_t::binary: return heap_chunk(sizeof(Json::binary_t)) + heap_chunk(j.get_binary().size());
    default: return 0;
  }
}

// The part of an event's data object that one holder carries: the events (and tables) that
// share one object carry it once between them.
uint64_t data_share(const models::EventData& data) {
  const long holders = data.holders();
  if (holders == 0) return 0;  // the one empty object of the program
  return data.size_estimate(json_heap) / static_cast<uint64_t>(holders);
}

}  // namespace

Footprint value_footprint(const DataType& value) {
  constexpr uint64_t node = sizeof(DataType);
  // The tree node of a dictionary entry holds the entry's value, counted with the value.
  constexpr uint64_t dict_entry = heap_chunk(32 + sizeof(ValueDict::value_type)) - node;
  switch (value.kind()) {
    case DataType::Kind::String: return {1, node + string_heap(*value.as_string())};
    case DataType::Kind::Event: return {1, node + data_share(value.as_event()->data)};
    case DataType::Kind::Function: return {1, node + string_heap(value.as_function()->name)};
    case DataType::Kind::List: {
      Footprint total{1, node};
      for (const auto& item : *value.as_list()) {
        Footprint f = value_footprint(item);
        total.depth = std::max(total.depth, f.depth + 1);
        total.bytes += f.bytes;
      }
      return total;
    }
    case DataType::Kind::Dict: {
      Footprint total{1, node};
      for (const auto& [key, item] : *value.as_dict()) {
        Footprint f = value_footprint(item);
        total.depth = std::max(total.depth, f.depth + 1);
        total.bytes += f.bytes + dict_entry + string_heap(key);
      }
      return total;
    }
    default: return {1, node};
  }
}

}  // namespace hl::query
