// A value that is set at most once and read by many threads afterwards.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace hl {

template <class T>
class OnceCell {
 public:
  // Stores `value` unless a value is already there; true when this call stored it.
  bool set(T value) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }

  // The stored value, or nullptr. The pointer stays valid for the cell's life.
  const T* get() const {
    std::lock_guard lk(mu_);
    return value_ ? &*value_ : nullptr;
  }

  // Stores make() when empty (make runs at most once across threads), then returns the value.
  template <class F>
  const T& get_or_init(F&& make) {
    std::lock_guard lk(mu_);
    if (!value_) value_.emplace(std::forward<F>(make)());
    return *value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace hl
