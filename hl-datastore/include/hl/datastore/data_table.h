// DataTable: event data objects by the text they are stored as, shared by several reads.
//
// The reads of one request (a query over many periods, each read on a thread of its own) meet
// the same data texts again and again: the same windows day after day. Given a table, those
// reads parse each text once and their events share one object per text. Made for one request
// and dropped with it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hl/models/event_data.h"
#include "hl/models/result.h"

namespace hl::datastore {

class DataTable {
 public:
  // What a table keeps at most, counted as the bytes of its texts plus kEntryBytes each.
  static constexpr size_t kDefaultMaxBytes = size_t{8} << 20;
  static constexpr size_t kEntryBytes = 256;

  explicit DataTable(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}
  DataTable(const DataTable&) = delete;
  DataTable& operator=(const DataTable&) = delete;

  // The data object stored as `text` (a JSON object), parsed the first time; the same object
  // for the same text after that. Once the table is full, a text it does not hold is parsed
  // without being kept. The error text is why `text` is no data object. Thread-safe.
  hl::Result<models::EventData, std::string> get(std::string_view text);

  // Texts held.
  size_t size() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, models::EventData, TextHash, std::equal_to<>> by_text;  // guarded by mu
  };
  // Reads on many threads at once wait on one another only when their texts fall in one shard.
  static constexpr size_t kShards = 16;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> bytes_{0};
  const size_t max_bytes_;
};

}  // namespace hl::datastore
