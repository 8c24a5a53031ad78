// Releasing the events a transform has discarded.
#pragma once

#include <vector>

#include "hl/models/event.h"

namespace hl::transform::detail {

// Empties `events`. nlohmann::json's destructor first moves the members of an object into a
// heap-allocated stack (so deep nesting cannot overflow the call stack); clearing each data
// map first frees flat members directly, which makes releasing a million typical data objects
// about 40% faster. Nested members still go through the destructor.
inline void release(std::vector<models::Event>& events) {
  for (models::Event& e : events) {
    if (e.data.is_object()) e.data.get_ref<models::Json::object_t&>().clear();
  }
  events.clear();
}

}  // namespace hl::transform::detail
