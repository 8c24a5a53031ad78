// DatastoreError: the one error type of every datastore operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hl/models/debug_text.h"

namespace hl::datastore {

class DatastoreError {
 public:
  // In declaration order; the names are also the debug form's variant names.
  enum class Kind {
    NoSuchBucket,
    BucketAlreadyExists,
    NoSuchKey,
    NoSuchEvent,
    InvalidEvent,
    MpscError,
    InternalError,
    CorruptEvent,
    Uninitialized,
    OldDbVersion,
  };

  static DatastoreError no_such_bucket(std::string bucket_id) { return {Kind::NoSuchBucket, std::move(bucket_id)}; }
  static DatastoreError bucket_already_exists(std::string bucket_id) {
    return {Kind::BucketAlreadyExists, std::move(bucket_id)};
  }
  static DatastoreError no_such_key(std::string key) { return {Kind::NoSuchKey, std::move(key)}; }
  static DatastoreError no_such_event(std::string bucket_id, int64_t event_id) {
    DatastoreError e{Kind::NoSuchEvent, std::move(bucket_id)};
    e.event_id_ = event_id;
    return e;
  }
  static DatastoreError invalid_event(std::string message) { return {Kind::InvalidEvent, std::move(message)}; }
  static DatastoreError mpsc_error() { return {Kind::MpscError, {}}; }
  static DatastoreError internal(std::string message) { return {Kind::InternalError, std::move(message)}; }
  // An InternalError whose cause is a full disk (the HTTP layer answers it with 507).
  static DatastoreError storage_full(std::string message) {
    DatastoreError e{Kind::InternalError, std::move(message)};
    e.storage_full_ = true;
    return e;
  }
  static DatastoreError corrupt_event(std::string message) { return {Kind::CorruptEvent, std::move(message)}; }
  static DatastoreError uninitialized(std::string message) { return {Kind::Uninitialized, std::move(message)}; }
  static DatastoreError old_db_version(std::string message) { return {Kind::OldDbVersion, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The text payload: bucket id, key or message; empty for MpscError.
  const std::string& text() const { return text_; }
  // The event id of NoSuchEvent; 0 for every other kind.
  int64_t event_id() const { return event_id_; }
  // True when the write failed because the disk (or the database's size limit) is full.
  bool storage_full() const { return storage_full_; }

  // NoSuchBucket("abc"), NoSuchEvent("abc", 17), MpscError.
  std::string debug_string() const;

  friend bool operator==(const DatastoreError&, const DatastoreError&) = default;

 private:
  DatastoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  int64_t event_id_ = 0;
  bool storage_full_ = false;
};

// "NoSuchBucket", "InternalError", ...
std::string_view kind_name(DatastoreError::Kind kind);

// Quoted text with escapes, as the debug forms write it.
using models::append_debug_quoted;

}  // namespace hl::datastore
