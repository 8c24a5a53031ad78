// The JSON readers behind every record reader.
//
// TextDe reads JSON text in one forward pass, the way a record is read: members are matched
// as they come, so the first fault in text order is the one reported, with the position
// the reader had reached. ValueDe reads the same records from a Json value already in
// memory; its errors carry no position. Record readers are written once, as templates
// over either reader (see records.h).
//
// Positions: an error "at" byte index i reports the line of i and the count of bytes
// between the last line break before i and i. "Peek" errors point just past the byte
// being looked at, so both kinds name the 1-based column of the offending byte: the
// malformed byte, the first byte of a bad UTF-8 sequence, the opening bracket of a
// container of the wrong kind, the last byte of a scalar of the wrong kind. Errors made
// without a position (custom, missing field, ...) get the position the reader has when
// they leave the innermost value reader that saw them (`fixed`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::models::de {

using Status = Result<void, JsonError>;

inline Status ok() { return {}; }

#define HL_DE_TRY(expr)                                    \
  do {                                                     \
    auto hl_de_status_ = (expr);                           \
    if (!hl_de_status_) return hl::err(std::move(hl_de_status_.error())); \
  } while (0)

// Errors of well-formed JSON that does not fit (no position yet).
JsonError custom(std::string message);
JsonError invalid_type(std::string_view unexpected, std::string_view expected);
JsonError invalid_value(std::string_view unexpected, std::string_view expected);
JsonError invalid_length(size_t length, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);

// How "invalid type" and "invalid value" name what they found.
std::string unexpected_str(std::string_view s);       // string "x"
std::string unexpected_unsigned(uint64_t v);          // integer `5`
std::string unexpected_signed(int64_t v);             // integer `-5`
std::string unexpected_float(double v);               // floating point `1.5`
std::string unexpected_of(const Json& v);             // null, boolean `true`, sequence, map, ...

struct Number {
  enum Kind { Unsigned, Signed, Float } kind = Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

enum class Code {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacter,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

class TextDe {
 public:
  explicit TextDe(std::string_view text) : s_(text) {}

  // ---- what record readers use (ValueDe has the same members)

  Status read_opt_i64(std::optional<int64_t>& out);
  Status read_i64(int64_t& out);
  Status read_f64(double& out);
  Status read_bool(bool& out);
  Status read_object(Json& out);  // a JSON object ("a map")
  Status read_value(Json& out);   // any JSON value
  Status skip();                  // a member nobody reads

  // A JSON text handed to visit(text); visit's errors get the position after the text.
  template <class F>
  Status read_str_with(std::string_view expected, F&& visit);
  // null, or some() reads the value.
  template <class F>
  Status read_option(F&& some);
  // A JSON array; elem() reads one element each time it is called.
  template <class F>
  Status read_seq(std::string_view expected, F&& elem);
  // The same, but a fault inside an element or in the separator after it goes to
  // report(error) and the list goes on: after an element, from where its fault stopped the
  // reader; after a separator that is neither "," nor "]", from the next "," or "]" in the
  // text. A fault that stands where the last one did (the list cannot go on from there)
  // fails the array, and so does the end of the text.
  template <class F, class R>
  Status read_seq_recovering(std::string_view expected, F&& elem, R&& report);
  // A JSON object read as a map; entry(std::string key) reads the value.
  template <class F>
  Status read_entries(std::string_view expected, F&& entry);
  // A record: an object whose members go to on_key(name), which calls value_start()
  // before reading the value, then on_end(); or an array handed to on_seq(seq), where
  // seq.next() says whether another element follows.
  template <class K, class E, class S>
  Status read_struct(std::string_view expected, K&& on_key, E&& on_end, S&& on_seq);
  Status value_start() { return colon(); }

  class Seq {
   public:
    explicit Seq(TextDe& de) : de_(de) {}
    Result<bool, JsonError> next() { return de_.has_next_element(first_); }

   private:
    TextDe& de_;
    bool first_ = true;
  };

  // Nothing but blanks may follow the document.
  Status end();

  // ---- reader internals

  JsonError error_at(size_t index, Code code) const;
  JsonError error(Code code) const { return error_at(pos_, code); }
  JsonError peek_error(Code code) const { return error_at(pos_ < s_.size() ? pos_ + 1 : s_.size(), code); }
  void fix(JsonError& e) const;
  Status fixed(Status s) const {
    if (!s) fix(s.error());
    return s;
  }

 private:
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  int peek_ws();
  void eat() { ++pos_; }
  Status enter();
  void leave() { ++depth_left_; }

  Status parse_ident(std::string_view rest);
  Result<Number, JsonError> parse_number(bool positive);
  Status scan_str(std::string* out);  // after the opening quote; out null: only check
  Status scan_escape(std::string* out);
  Result<uint16_t, JsonError> hex_escape();
  Status ignore_number();
  Status skip_value();
  Status parse_any(Json& out);
  Status visit_object(Json& out);
  // The members of an object after its '{': entry(std::string key) reads each value.
  template <class F>
  Status members(F&& entry);
  Status visit_array(Json& out);
  Result<bool, JsonError> has_next_key(bool& first);
  Result<bool, JsonError> has_next_element(bool& first);
  Status colon();
  Status end_map();
  Status end_seq();
  // The "invalid type" error for the value at the cursor (reads scalars to name them),
  // or the syntax error met while reading it. Always positioned.
  JsonError peek_invalid_type(std::string_view expected);
  Status expect_open(int c, std::string_view expected);

  std::string_view s_;
  size_t pos_ = 0;
  size_t depth_left_ = kMaxJsonDepth;
  std::string scratch_;
  // Last position computed by error_at, so that many errors in one text stay linear.
  mutable size_t cache_index_ = 0, cache_line_ = 1, cache_col_ = 0;
};

template <class F>
Status TextDe::read_str_with(std::string_view expected, F&& visit) {
  int c = peek_ws();
  if (c < 0) return hl::err(peek_error(Code::EofValue));
  if (c != '"') return hl::err(peek_invalid_type(expected));
  eat();
  scratch_.clear();
  HL_DE_TRY(scan_str(&scratch_));
  return fixed(visit(std::string_view(scratch_)));
}

template <class F>
Status TextDe::read_option(F&& some) {
  if (peek_ws() == 'n') {
    eat();
    return parse_ident("ull");
  }
  return some();
}

template <class F>
Status TextDe::read_seq(std::string_view expected, F&& elem) {
  HL_DE_TRY(expect_open('[', expected));
  Status inner = [&]() -> Status {
    bool first = true;
    for (;;) {
      auto more = has_next_element(first);
      if (!more) return hl::err(std::move(more.error()));
      if (!*more) return ok();
      HL_DE_TRY(elem());
    }
  }();
  leave();
  Status close = end_seq();
  return fixed(!inner ? inner : close);
}

template <class F, class R>
Status TextDe::read_seq_recovering(std::string_view expected, F&& elem, R&& report) {
  HL_DE_TRY(expect_open('[', expected));
  Status inner = [&]() -> Status {
    bool first = true;
    size_t last_fault = std::string_view::npos;
    for (;;) {
      auto more = has_next_element(first);
      if (!more) {
        if (pos_ == last_fault) return hl::err(std::move(more.error()));
        report(more.error());
        last_fault = pos_;
        if (pos_ < s_.size() && s_[pos_] != ']') {  // neither a separator nor the end
          size_t next = s_.find_first_of(",]", pos_ + 1);
          if (next == std::string_view::npos) {
            pos_ = s_.size();
            return hl::err(peek_error(Code::EofList));
          }
          pos_ = next;
        }
        continue;
      }
      if (!*more) return ok();
      if (Status s = elem(); !s) {
        report(s.error());
        last_fault = pos_;
      }
    }
  }();
  leave();
  Status close = end_seq();
  return fixed(!inner ? inner : close);
}

template <class F>
Status TextDe::members(F&& entry) {
  bool first = true;
  for (;;) {
    auto more = has_next_key(first);
    if (!more) return hl::err(std::move(more.error()));
    if (!*more) return ok();
    eat();
    std::string key;
    HL_DE_TRY(scan_str(&key));
    HL_DE_TRY(colon());
    HL_DE_TRY(entry(std::move(key)));
  }
}

template <class F>
Status TextDe::read_entries(std::string_view expected, F&& entry) {
  HL_DE_TRY(expect_open('{', expected));
  Status inner = members(entry);
  leave();
  Status close = end_map();
  return fixed(!inner ? inner : close);
}

template <class K, class E, class S>
Status TextDe::read_struct(std::string_view expected, K&& on_key, E&& on_end, S&& on_seq) {
  int c = peek_ws();
  if (c < 0) return hl::err(peek_error(Code::EofValue));
  if (c != '[' && c != '{') return hl::err(peek_invalid_type(expected));
  HL_DE_TRY(enter());
  eat();
  Status inner;
  if (c == '[') {
    Seq seq(*this);
    inner = on_seq(seq);
  } else {
    inner = [&]() -> Status {
      bool first = true;
      std::string key;
      for (;;) {
        auto more = has_next_key(first);
        if (!more) return hl::err(std::move(more.error()));
        if (!*more) break;
        eat();
        key.clear();
        HL_DE_TRY(scan_str(&key));
        HL_DE_TRY(on_key(std::string_view(key)));
      }
      return on_end();
    }();
  }
  leave();
  // The closing bracket is read even after a fault inside (its own fault then counts for
  // nothing); that decides the position of errors made without one.
  Status close = c == '[' ? end_seq() : end_map();
  return fixed(!inner ? inner : close);
}

// Reads records from a Json value in memory. With `movable`, strings and objects are
// moved out of the value instead of copied.
class ValueDe {
 public:
  explicit ValueDe(const Json& v) : cur_(const_cast<Json*>(&v)) {}
  ValueDe(Json& v, bool movable) : cur_(&v), movable_(movable) {}

  Status read_opt_i64(std::optional<int64_t>& out);
  Status read_i64(int64_t& out);
  Status read_f64(double& out);
  Status read_bool(bool& out);
  Status read_object(Json& out);
  Status read_value(Json& out);
  Status skip() { return ok(); }
  Status value_start() { return ok(); }
  Status fixed(Status s) const { return s; }  // errors from a value have no position

  template <class F>
  Status read_str_with(std::string_view expected, F&& visit) {
    if (!cur_->is_string()) return hl::err(invalid_type(unexpected_of(*cur_), expected));
    return visit(std::string_view(cur_->get_ref<const std::string&>()));
  }
  template <class F>
  Status read_option(F&& some) {
    if (cur_->is_null()) return ok();
    return some();
  }
  template <class F>
  Status read_seq(std::string_view expected, F&& elem) {
    if (!cur_->is_array()) return hl::err(invalid_type(unexpected_of(*cur_), expected));
    Json* self = cur_;
    for (auto& v : self->get_ref<Json::array_t&>()) {
      cur_ = &v;
      Status s = elem();
      cur_ = self;
      HL_DE_TRY(s);
    }
    return ok();
  }
  template <class F, class R>
  Status read_seq_recovering(std::string_view expected, F&& elem, R&& report) {
    return read_seq(expected, [&]() -> Status {
      if (Status s = elem(); !s) report(s.error());
      return ok();
    });
  }
  template <class F>
  Status read_entries(std::string_view expected, F&& entry) {
    if (!cur_->is_object()) return hl::err(invalid_type(unexpected_of(*cur_), expected));
    Json* self = cur_;
    for (auto& [k, v] : self->get_ref<Json::object_t&>()) {
      cur_ = &v;
      Status s = entry(std::string(k));
      cur_ = self;
      HL_DE_TRY(s);
    }
    return ok();
  }

  class Seq {
   public:
    Seq(ValueDe& de, Json::array_t& a) : de_(de), a_(a) {}
    Result<bool, JsonError> next() {
      if (i_ >= a_.size()) return false;
      de_.cur_ = &a_[i_++];
      return true;
    }
    size_t consumed() const { return i_; }

   private:
    ValueDe& de_;
    Json::array_t& a_;
    size_t i_ = 0;
  };

  template <class K, class E, class S>
  Status read_struct(std::string_view expected, K&& on_key, E&& on_end, S&& on_seq) {
    Json* self = cur_;
    Status s;
    if (self->is_object()) {
      for (auto& [k, v] : self->get_ref<Json::object_t&>()) {
        cur_ = &v;
        s = on_key(std::string_view(k));
        if (!s) break;
      }
      cur_ = self;
      if (s) s = on_end();
    } else if (self->is_array()) {
      auto& a = self->get_ref<Json::array_t&>();
      Seq seq(*this, a);
      s = on_seq(seq);
      cur_ = self;
      if (s && seq.consumed() < a.size()) s = hl::err(invalid_length(a.size(), "fewer elements in array"));
    } else {
      s = hl::err(invalid_type(unexpected_of(*self), expected));
    }
    return s;
  }

 private:
  Json* cur_;
  bool movable_ = false;
};

}  // namespace hl::models::de
