// Releasing the data of events a transform discards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "hl/models/event.h"
#include "hl/models/json.h"

namespace hl::transform::detail {

// Holds the data of discarded events until the end of a transform, then frees them in
// address order. Freeing the data of the events flood discards costs more than its own work,
// and in the order of a sorted list their blocks lie scattered over the heap: freed in
// address order they cost several times less (measured: 0.14 s against 1 to 2 s for 700,000
// objects from a shuffled list).
class DiscardedData {
 public:
  explicit DiscardedData(size_t capacity) { held_.reserve(capacity); }
  DiscardedData(const DiscardedData&) = delete;
  DiscardedData& operator=(const DiscardedData&) = delete;
  ~DiscardedData() { release(); }

  // Takes `e`'s data, leaving null in its place; only for events that are then discarded.
  void take(models::Event& e) { held_.push_back(std::move(e.data)); }

  void release() {
    // Often already in order: events are usually read and copied in list order.
    auto by_address = [](const models::Json& a, const models::Json& b) { return address(a) < address(b); };
    if (!std::is_sorted(held_.begin(), held_.end(), by_address)) std::sort(held_.begin(), held_.end(), by_address);
    for (models::Json& j : held_) {
      // nlohmann::json's destructor first moves an object's members into a heap-allocated
      // stack (so deep nesting cannot overflow the call stack); clearing the map first frees
      // flat members directly. Nested members still go through the destructor.
      if (j.is_object()) j.get_ref<models::Json::object_t&>().clear();
    }
    held_.clear();
  }

 private:
  // Where the value's own block lies; 0 for values without one.
  static uintptr_t address(const models::Json& j) {
    if (j.is_object()) return reinterpret_cast<uintptr_t>(&j.get_ref<const models::Json::object_t&>());
    if (j.is_array()) return reinterpret_cast<uintptr_t>(&j.get_ref<const models::Json::array_t&>());
    if (j.is_string()) return reinterpret_cast<uintptr_t>(&j.get_ref<const models::Json::string_t&>());
    return 0;
  }
  std::vector<models::Json> held_;
};

}  // namespace hl::transform::detail
