// EventData: the data object of an event, held once and shared by the copies of the event.
//
// A copy of an event copies a reference to its data; changing the data of one copy (edit())
// first makes that copy's data its own, so the other copies never see the change. The shared
// object itself is never changed, so copies may be read from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "hl/models/json.h"

namespace hl::models {

class EventData {
 public:
  // The empty object (shared by all events made without data).
  EventData() = default;
  EventData(Json value) : p_(std::make_shared<Shared>(std::move(value))) {}  // NOLINT: implicit

  EventData& operator=(Json value) {
    p_ = std::make_shared<Shared>(std::move(value));
    return *this;
  }

  const Json& get() const { return p_ ? p_->value : empty_object(); }
  operator const Json&() const { return get(); }  // NOLINT: implicit, reads like the object
  const Json& operator*() const { return get(); }
  const Json* operator->() const { return &get(); }

  // The object to change in place: this copy's own (copied first when it is shared).
  // References into it last until the next copy of this EventData.
  Json& edit();

  // The same shared object (or both the empty object): equal data without a look inside.
  bool same_object(const EventData& other) const { return &get() == &other.get(); }
  // The shared object's address, equal for copies of the same data.
  const void* identity() const { return &get(); }
  // How many holders share the object; 0 for the empty object.
  long holders() const { return p_ ? p_.use_count() : 0; }

  // The size estimate of the shared object, `measure(get())`, worked out once for all its
  // holders and kept beside it until edit() changes it. One estimate per program (the query
  // memory limits'): `measure` gives the same non-zero figure for the same object each time.
  // 0 for the empty object.
  template <class Measure>
  uint64_t size_estimate(Measure&& measure) const {
    if (!p_) return 0;
    uint64_t kept = p_->size_estimate.load(std::memory_order_relaxed);
    if (kept == 0) {
      kept = measure(p_->value);
      p_->size_estimate.store(kept, std::memory_order_relaxed);
    }
    return kept;
  }

  // Reads of the object (as on a const Json).
  template <class K>
  Json::const_iterator find(K&& key) const {
    return get().find(std::forward<K>(key));
  }
  template <class K>
  bool contains(K&& key) const {
    return get().contains(std::forward<K>(key));
  }
  template <class K>
  const Json& at(K&& key) const {
    return get().at(std::forward<K>(key));
  }
  template <class K>
  const Json& operator[](K&& key) const {
    return get()[std::forward<K>(key)];
  }
  template <class K>
  size_t count(K&& key) const {
    return get().count(std::forward<K>(key));
  }
  Json::const_iterator begin() const { return get().cbegin(); }
  Json::const_iterator end() const { return get().cend(); }
  auto items() const { return get().items(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  bool is_object() const { return get().is_object(); }

 private:
  struct Shared {
    explicit Shared(Json v) : value(std::move(v)) {}
    Json value;
    mutable std::atomic<uint64_t> size_estimate{0};  // 0: not worked out
  };
  static const Json& empty_object();
  std::shared_ptr<Shared> p_;  // null: the empty object; changed only while held alone
};

// Same object, or equal by json_equal.
inline bool data_equal(const EventData& a, const EventData& b) {
  return a.same_object(b) || json_equal(a.get(), b.get());
}

}  // namespace hl::models
