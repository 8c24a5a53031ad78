// DataTable: event data objects by the text they are stored as, shared by several reads.
//
// The reads of one request (a query over many periods, each read on a thread of its own) meet
// the same data texts again and again: the same windows day after day. Given a table, those
// reads parse each text once and their events share one object per text. Made for one request
// and dropped with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "hl/models/event_data.h"
#include "hl/models/result.h"

namespace hl::datastore {

class DataTable {
 public:
  // What a table keeps at most, counted as the bytes of its texts plus kEntryBytes each.
  static constexpr size_t kDefaultMaxBytes = size_t{8} << 20;
  static constexpr size_t kEntryBytes = 256;

  explicit DataTable(size_t max_bytes = kDefaultMaxBytes);
  ~DataTable();
  DataTable(const DataTable&) = delete;
  DataTable& operator=(const DataTable&) = delete;

  // The data object stored as `text` (a JSON object), parsed the first time; the same object
  // for the same text after that. Once the table is full, a text it does not hold is parsed
  // without being kept. The error text is why `text` is no data object. Thread-safe.
  hl::Result<models::EventData, std::string> get(std::string_view text);

  // Texts held.
  size_t size() const { return count_.load(std::memory_order_acquire); }

 private:
  struct Entry;
  // Open addressing with linear probing over slots that only ever go from empty to an entry
  // that then stays until the table goes: a look-up takes no lock and writes nothing shared,
  // so reads on many threads meet only where they add the same text at once. The slots come
  // in blocks made when an entry first lands in one, so a table that holds few texts stays
  // small. There are at least twice as many slots as the entries that fit in max_bytes.
  static constexpr size_t kBlockBits = 8;
  static constexpr size_t kBlockSlots = size_t{1} << kBlockBits;
  struct Block {
    std::atomic<Entry*> slots[kBlockSlots] = {};
  };
  // Null when its block is not made yet (nor any entry in it).
  std::atomic<Entry*>* find_slot(size_t index) const;
  std::atomic<Entry*>& make_slot(size_t index);
  // Counts `cost` in, unless that would pass max_bytes.
  bool reserve(size_t cost);

  const size_t max_bytes_;
  size_t mask_ = 0;  // slots - 1
  std::unique_ptr<std::atomic<Block*>[]> blocks_;
  std::atomic<size_t> bytes_{0};
  std::atomic<size_t> count_{0};
};

}  // namespace hl::datastore
