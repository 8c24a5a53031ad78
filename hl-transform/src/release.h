// Releasing the data of events a transform discards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "hl/models/event.h"
#include "hl/models/json.h"

namespace hl::transform::detail {

// Holds the data of discarded events until the end of a transform, then frees them in
// address order. Freeing the data of the events flood discards costs more than its own work,
// and in the order of a sorted list their blocks may lie scattered over the heap: freed in
// address order they cost several times less (measured: 0.14 s against 1 to 2 s for 700,000
// objects from a shuffled list).
class DiscardedData {
 public:
  explicit DiscardedData(size_t capacity) { held_.reserve(capacity); }
  DiscardedData(const DiscardedData&) = delete;
  DiscardedData& operator=(const DiscardedData&) = delete;
  ~DiscardedData() { release(); }

  // Takes `e`'s data, leaving the empty object in its place; only for events that are then
  // discarded. Data that other events share is only let go of here: nothing is freed.
  void take(models::Event& e) {
    if (e.data.holders() == 1)
      held_.push_back(std::exchange(e.data, models::EventData()));
    else
      e.data = models::EventData();
  }

  void release() {
    sort_by_address();
    for (size_t i = 0; i < held_.size(); ++i) {
      // Only the last holder frees the object. nlohmann::json's destructor first moves an
      // object's members into a heap-allocated stack (so deep nesting cannot overflow the call
      // stack); clearing the members first frees flat members directly.
      if (held_[i].holders() == 1 && held_[i].is_object()) held_[i].edit().get_ref<models::Json::object_t&>().clear();
      held_[i] = models::EventData();
      if (i % kValuesPerSettle == kValuesPerSettle - 1) settle_freed_blocks();
    }
    held_.clear();
  }

 private:
  // glibc keeps freed small blocks apart and joins them with their free neighbours only at
  // the next large allocation (or large free). Hundreds of thousands of them joined at once
  // cost more than the frees (the joins revisit blocks long gone from the cache); a large
  // allocation after every few hundred values joins the blocks while they are still cached.
  static constexpr size_t kValuesPerSettle = 256;

  // Where the value's own block lies; 0 for values without one.
  static uintptr_t address(const models::EventData& d) {
    const models::Json& j = d.get();
    if (j.is_object()) return reinterpret_cast<uintptr_t>(&j.get_ref<const models::Json::object_t&>());
    if (j.is_array()) return reinterpret_cast<uintptr_t>(&j.get_ref<const models::Json::array_t&>());
    if (j.is_string()) return reinterpret_cast<uintptr_t>(&j.get_ref<const models::Json::string_t&>());
    return 0;
  }

  static bool by_address(const models::EventData& a, const models::EventData& b) { return address(a) < address(b); }

  // Values often come in a few long runs of ascending or descending addresses (events are
  // usually read and copied in list order, and a transform discards them in one or two
  // sweeps over the list): such runs are merged, the rest is sorted.
  void sort_by_address() {
    constexpr size_t kMaxRuns = 64;
    const auto at = [&](size_t i) { return held_.begin() + static_cast<std::ptrdiff_t>(i); };
    std::vector<size_t> bounds{0};  // runs [bounds[k], bounds[k + 1])
    for (size_t start = 0, end; start < held_.size(); start = end) {
      end = start + 1;
      while (end < held_.size() && !by_address(held_[end], held_[end - 1])) ++end;
      if (end == start + 1) {
        while (end < held_.size() && by_address(held_[end], held_[end - 1])) ++end;
        std::reverse(at(start), at(end));
      }
      if (bounds.size() > kMaxRuns) {
        std::sort(held_.begin(), held_.end(), by_address);
        return;
      }
      bounds.push_back(end);
    }
    while (bounds.size() > 2) {
      std::vector<size_t> merged{0};
      for (size_t k = 2; k < bounds.size(); k += 2) {
        std::inplace_merge(at(bounds[k - 2]), at(bounds[k - 1]), at(bounds[k]), by_address);
        merged.push_back(bounds[k]);
      }
      if (bounds.size() % 2 == 0) merged.push_back(bounds.back());  // an odd run out
      bounds = std::move(merged);
    }
  }

  // A large allocation and its free; hidden from the optimiser, which may drop the pair.
  static void settle_freed_blocks() {
    static void* (*volatile allocate)(size_t) = std::malloc;
    std::free(allocate(64 * 1024));
  }

  std::vector<models::EventData> held_;
};

}  // namespace hl::transform::detail
