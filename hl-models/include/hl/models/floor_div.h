// Division that rounds toward negative infinity, for splitting signed nanosecond counts
// into whole seconds and a non-negative remainder.
#pragma once

namespace hl::models {

template <class T>
struct FloorDivided {
  T quotient;
  T remainder;  // 0 <= remainder < divisor
};

// REQUIRES: divisor > 0; n / divisor does not overflow.
template <class T>
constexpr FloorDivided<T> floor_divide(T n, T divisor) {
  T q = n / divisor;
  T r = n % divisor;
  if (r < 0) {
    r += divisor;
    q -= 1;
  }
  return {q, r};
}

}  // namespace hl::models
