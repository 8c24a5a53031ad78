// AddressIndex: positions by object address, for the transforms that find the events sharing
// one data object. One array with open addressing: no allocation per entry, as a node-based
// map would make for each of a day's many objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace hl::transform::detail {

class AddressIndex {
 public:
  // The position kept for `key`, or `value` kept for it when it is new (second: it was new).
  // The reference lasts until the next insertion.
  std::pair<size_t&, bool> try_emplace(const void* key, size_t value) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    Slot* slot = place(key);
    if (slot->key) return {slot->value, false};
    *slot = Slot{key, value};
    ++count_;
    return {slot->value, true};
  }

 private:
  struct Slot {
    const void* key = nullptr;
    size_t value = 0;
  };

  // The slot of `key`, or the free slot where it belongs. Requires a free slot.
  Slot* place(const void* key) {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(((reinterpret_cast<uintptr_t>(key) >> 4) * uint64_t{0x9E3779B97F4A7C15}) >> 20) & mask;
    while (slots_[i].key && slots_[i].key != key) i = (i + 1) & mask;
    return &slots_[i];
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 256 : 2 * old.size(), Slot{});
    for (const Slot& s : old) {
      if (s.key) *place(s.key) = s;
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace hl::transform::detail
