// Internal pieces of the recovery copy that the older server's import shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hl/datastore/recovery.h"
#include "hl/datastore/sqlite.h"
#include "hl/models/datetime.h"
#include "hl/models/event.h"
#include "hl/models/result.h"

namespace hl::datastore {

// The identity of an event for de-duplication: row ids take no part.
struct EventDedupKey {
  models::DateTime timestamp;
  int64_t duration_nanos = 0;
  std::string data;  // compact JSON, members in byte order of name
  friend bool operator==(const EventDedupKey&, const EventDedupKey&) = default;
};

struct EventDedupKeyHash {
  size_t operator()(const EventDedupKey& k) const;
};

// Fails with "duration out of range" when the duration has no signed 64-bit nanosecond count.
hl::Result<EventDedupKey, std::string> event_dedup_key(const models::Event& event);

namespace recovery {

// Whether table key_value holds a row `key` with a text value.
hl::Result<bool, std::string> is_marked_done(sqlite::Connection& conn, std::string_view key);
// Writes the row `key` = "done" with the current time.
hl::Result<void, std::string> mark_done(sqlite::Connection& conn, std::string_view key);

}  // namespace recovery
}  // namespace hl::datastore
