// The answered writes of the open transaction, kept to be written again after it is lost.
#include "redo_log.h"

namespace hl::datastore {

// Keeps the writes of an open transaction in a form that can be run again. add folds each write
// into ops_, a list replayed in order, or into values_, the last state of each key, while
// event_at_ finds the row to overwrite when an event comes again. apply changes neither, so a
// failed replay leaves the log whole.
void RedoLog::add(RedoWrite write) {
  ++writes_;
  switch (write.kind) {
    case RedoWrite::Kind::SetValue: values_.insert_or_assign(std::move(write.name), std::move(write.value)); return;
    case RedoWrite::Kind::DeleteValue: values_.insert_or_assign(std::move(write.name), std::nullopt); return;
    case RedoWrite::Kind::DeleteEvents:
      // Forgetting the ids makes a later write of the same id a new op after this delete; replaced
      // in its old place, it would be deleted on replay.
      for (int64_t id : write.ids) event_at_.erase(id);
      ops_.push_back(Op{write.kind, std::move(write.name), {}, std::move(write.ids)});
      return;
    case RedoWrite::Kind::Events: break;
  }
  // Rows of events already in the log are replaced where they stand; the others come after.
  std::vector<models::Event> fresh;
  for (models::Event& e : write.events) {
    auto at = e.id ? event_at_.find(*e.id) : event_at_.end();
    if (at != event_at_.end() && ops_[at->second.first].bucket == write.name) {
      ops_[at->second.first].events[at->second.second] = std::move(e);
    } else {
      fresh.push_back(std::move(e));
    }
  }
  if (fresh.empty()) return;
  // The index that the op pushed below will take.
  const size_t op = ops_.size();
  for (size_t i = 0; i < fresh.size(); ++i)
    if (fresh[i].id) event_at_.insert_or_assign(*fresh[i].id, std::pair{op, i});
  ops_.push_back(Op{RedoWrite::Kind::Events, std::move(write.name), std::move(fresh), {}});
}

void RedoLog::clear() {
  ops_.clear();
  event_at_.clear();
  values_.clear();
  writes_ = 0;
}

DsResult<void> RedoLog::apply(SqlStore& store, sqlite::Connection& conn) const {
  for (const Op& op : ops_) {
    if (op.kind == RedoWrite::Kind::DeleteEvents) {
      if (auto r = store.delete_events_by_id(conn, op.bucket, op.ids); !r) return r;
    } else if (auto r = store.insert_events(conn, op.bucket, op.events); !r) {
      return hl::err(std::move(r.error()));
    }
  }
  for (const auto& [key, value] : values_) {
    auto r = value ? store.insert_value(conn, key, *value) : store.delete_value(conn, key);
    if (!r) return r;
  }
  return {};
}

}  // namespace hl::datastore
