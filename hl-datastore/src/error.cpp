// Debug forms of the datastore's errors.
#include "hl/datastore/error.h"

#include <fmt/format.h>

#include "hl/models/debug_text.h"

namespace hl::datastore {

// The returned view points at a string literal, so it stays valid for the whole run and needs no
// copy.
std::string_view kind_name(DatastoreError::Kind kind) {
  using K = DatastoreError::Kind;
  switch (kind) {
    case K::NoSuchBucket: return "NoSuchBucket";
    case K::BucketAlreadyExists: return "BucketAlreadyExists";
    case K::NoSuchKey: return "NoSuchKey";
    case K::NoSuchEvent: return "NoSuchEvent";
    case K::InvalidEvent: return "InvalidEvent";
    case K::MpscError: return "MpscError";
    case K::InternalError: return "InternalError";
    case K::CorruptEvent: return "CorruptEvent";
    case K::Uninitialized: return "Uninitialized";
    case K::OldDbVersion: return "OldDbVersion";
  }
  // Reached only when kind matches no case above; such a value then reads the same as a real
  // InternalError.
  return "InternalError";
}

std::string DatastoreError::debug_string() const {
  std::string out(kind_name(kind_));
  // This kind prints as its bare name, without parentheses, and its text_ is left out.
  if (kind_ == Kind::MpscError) return out;
  out += '(';
  models::append_debug_quoted(out, text_);
  // Only this kind adds the event id after the text, so with id 7 the result ends in ", 7)".
  if (kind_ == Kind::NoSuchEvent) out += fmt::format(", {}", event_id_);
  out += ')';
  return out;
}

}  // namespace hl::datastore
