// Result values: every component returns Result<T, ItsError> instead of throwing.
#pragma once

#include <tl/expected.hpp>

namespace hl {

template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

// Shorthand for the error side: `return hl::err(DatastoreError::no_such_bucket(id));`
template <class E>
auto err(E&& e) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace hl
