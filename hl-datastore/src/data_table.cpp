// DataTable: the slots, the entries that hold each text beside its object, and the count of
// what the table keeps.
#include "hl/datastore/data_table.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <new>

#include "sql_store.h"

namespace hl::datastore {

// Allocated with its text right behind it, so that a look-up reads one block of memory.
struct DataTable::Entry {
  size_t hash;
  models::EventData data;
  size_t size;

  std::string_view text() const { return {reinterpret_cast<const char*>(this + 1), size}; }

  static Entry* make(size_t hash, std::string_view text, models::EventData data) {
    void* p = ::operator new(sizeof(Entry) + text.size());
    Entry* e = new (p) Entry{hash, std::move(data), text.size()};
    text.copy(reinterpret_cast<char*>(e + 1), text.size());
    return e;
  }
  static void destroy(Entry* e) {
    e->~Entry();
    ::operator delete(e);
  }
};

DataTable::DataTable(size_t max_bytes) : max_bytes_(max_bytes) {
  const size_t slots = std::bit_ceil(std::max(2 * (max_bytes / kEntryBytes), kBlockSlots));
  mask_ = slots - 1;
  blocks_ = std::make_unique<std::atomic<Block*>[]>(slots / kBlockSlots);
}

DataTable::~DataTable() {
  for (size_t b = 0; b <= mask_ >> kBlockBits; ++b) {
    Block* block = blocks_[b].load(std::memory_order_relaxed);
    if (!block) continue;
    for (auto& slot : block->slots)
      if (Entry* e = slot.load(std::memory_order_relaxed)) Entry::destroy(e);
    delete block;
  }
}

std::atomic<DataTable::Entry*>* DataTable::find_slot(size_t index) const {
  Block* block = blocks_[index >> kBlockBits].load(std::memory_order_acquire);
  return block ? &block->slots[index & (kBlockSlots - 1)] : nullptr;
}

std::atomic<DataTable::Entry*>& DataTable::make_slot(size_t index) {
  std::atomic<Block*>& at = blocks_[index >> kBlockBits];
  Block* block = at.load(std::memory_order_acquire);
  if (!block) {
    auto fresh = std::make_unique<Block>();
    if (at.compare_exchange_strong(block, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      block = fresh.release();
  }
  return block->slots[index & (kBlockSlots - 1)];
}

bool DataTable::reserve(size_t cost) {
  size_t held = bytes_.load(std::memory_order_relaxed);
  do {
    if (held + cost > max_bytes_) return false;
  } while (!bytes_.compare_exchange_weak(held, held + cost, std::memory_order_relaxed));
  return true;
}

hl::Result<models::EventData, std::string> DataTable::get(std::string_view text) {
  const size_t hash = std::hash<std::string_view>{}(text);
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    std::atomic<Entry*>* slot = find_slot(i);
    Entry* e = slot ? slot->load(std::memory_order_acquire) : nullptr;
    if (!e) break;
    if (e->hash == hash && e->text() == text) return e->data;
  }
  // Of reads that parse the same text at once, all take the object kept first.
  auto parsed = parse_data(text);
  if (!parsed) return parsed;
  const size_t cost = text.size() + kEntryBytes;
  if (!reserve(cost)) return parsed;
  Entry* mine = Entry::make(hash, text, std::move(*parsed));
  // The reservation keeps the entries at no more than half the slots: a free one is near.
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    Entry* there = nullptr;
    if (make_slot(i).compare_exchange_strong(there, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
      count_.fetch_add(1, std::memory_order_acq_rel);
      return mine->data;
    }
    if (there->hash == hash && there->text() == text) {
      models::EventData kept = there->data;
      Entry::destroy(mine);
      bytes_.fetch_sub(cost, std::memory_order_relaxed);
      return kept;
    }
  }
}

}  // namespace hl::datastore
