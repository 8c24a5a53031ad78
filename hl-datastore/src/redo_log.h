// The writes of the open transaction that were answered with success, as the rows they left.
//
// A failed commit, or a rollback that SQLite makes on its own (a full disk, an I/O error),
// takes the whole transaction with it. The worker then writes these rows again into the next
// transaction and commits them with it, so that while the process lives no write answered with
// success is lost. Only a commit empties the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hl/datastore/error.h"
#include "hl/models/event.h"
#include "sql_store.h"

namespace hl::datastore {

// One answered write. Events carry the ids the datastore gave them.
struct RedoWrite {
  enum class Kind { Events, DeleteEvents, SetValue, DeleteValue };
  Kind kind = Kind::Events;
  std::string name;  // bucket id or key
  std::vector<models::Event> events;
  std::vector<int64_t> ids;
  std::string value;
};

class RedoLog {
 public:
  // A later row of an event replaces its earlier one, and a later value of a key its earlier
  // one, so a stream of merged heartbeats keeps one row per event.
  void add(RedoWrite write);
  bool empty() const { return writes_ == 0; }
  // Answered writes since the last commit.
  uint64_t writes() const { return writes_; }
  // Whether a key of the log is `key`.
  bool has_key(const std::string& key) const { return values_.contains(key); }
  void clear();
  // Writes every row again through `store`, in the order they were answered (keys last: they
  // are independent of the events). REQUIRES: a transaction is open.
  DsResult<void> apply(SqlStore& store, sqlite::Connection& conn) const;

 private:
  struct Op {
    RedoWrite::Kind kind;
    std::string bucket;
    std::vector<models::Event> events;
    std::vector<int64_t> ids;
  };
  std::vector<Op> ops_;
  // Where an event's latest row is: op and position in it.
  std::unordered_map<int64_t, std::pair<size_t, size_t>> event_at_;
  std::map<std::string, std::optional<std::string>> values_;
  uint64_t writes_ = 0;
};

}  // namespace hl::datastore
