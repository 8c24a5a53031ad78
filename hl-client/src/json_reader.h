// A strict, position-keeping JSON reader for the client's decoders.
//
// It reads the body in one pass the way the decoders need it: record fields one by one (so
// repeated fields and missing ones can be told apart), whole values as a Json tree (data
// objects, skipped members), and errors with the line and column at which reading stopped.
// Nesting is limited to kMaxDepth arrays and objects in all, counting the outermost.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::client {

class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;
  using Error = models::JsonError;

  explicit JsonReader(std::string_view text) : text_(text) {}

  void skip_ws();
  // The next byte, or -1 at the end; does not skip blanks.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  size_t pos() const { return pos_; }
  void set_pos(size_t pos) { pos_ = pos; }
  // Offset of the last byte of the value or token read last.
  size_t last() const { return last_; }
  // Offset of the closing quote of the member name read last.
  size_t key_end() const { return key_end_; }
  int depth() const { return depth_; }
  void set_depth(int depth) { depth_ = depth; }
  std::string_view text() const { return text_; }

  // `message` at the byte at `offset`; an offset at the end gives the position after the last byte.
  Error error_at(size_t offset, std::string message) const;
  Error error_here(std::string message) const { return error_at(pos_, std::move(message)); }

  Result<models::Json, Error> read_value();
  Result<std::string, Error> read_string();

  // For a value of the wrong kind: containers are described without being read ("sequence",
  // "map"), scalars are read first. Gives "invalid type: <found>, expected <expected>".
  Error invalid_type_here(std::string_view expected);
  Error invalid_type(const models::Json& found, std::string_view expected) const;
  Error invalid_value(const models::Json& found, std::string_view expected) const;

  // Consumes "[" or "{" and counts one level.
  Result<void, Error> enter();
  // Object members: after enter() on "{". Gives the next key (its closing quote is last()),
  // or nullopt once the closing "}" has been consumed (its offset is last()).
  Result<std::optional<std::string>, Error> next_key(bool first);
  Result<void, Error> expect_colon();
  // Array elements: after enter() on "[". True when an element follows; false when the
  // next byte is "]", which end_seq() then consumes.
  Result<bool, Error> next_element(bool first);
  Result<void, Error> end_seq();
  // Only blanks may follow the value.
  Result<void, Error> finish();

 private:
  Result<std::optional<std::string>, Error> read_key();
  Result<models::Json, Error> read_number();
  Result<models::Json, Error> read_literal(std::string_view word, models::Json value);
  Result<uint32_t, Error> read_hex4();
  void leave() { --depth_; }

  std::string_view text_;
  size_t pos_ = 0;
  size_t last_ = 0;
  size_t key_end_ = 0;
  int depth_ = 0;
};

// "integer `5`", "floating point `1.5`", "string \"a\"", "boolean `true`", "null", "sequence", "map".
std::string describe_value(const models::Json& value);

}  // namespace hl::client
