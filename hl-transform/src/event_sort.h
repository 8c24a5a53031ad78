// Stable sorting of event lists through small keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "hl/models/event.h"

namespace hl::transform::detail {

// Sorts `events` stably by key_of(event) under `less`.
//
// A list already in order stays as it is, and one in strictly reverse order (as the datastore
// delivers events, newest first) is reversed: both are found in one pass over the keys.
// Otherwise the (key, position) pairs are sorted and each event is then moved once into place;
// moving whole events (with their JSON data) through every merge level of std::stable_sort
// took up to twice as long on a million events.
template <class KeyOf, class Less>
void stable_sort_by_key(std::vector<models::Event>& events, KeyOf key_of, Less less) {
  using Key = decltype(key_of(events.front()));
  struct Entry {
    Key key;
    size_t pos;
  };
  std::vector<Entry> entries;
  entries.reserve(events.size());
  bool ascending = true;  // no key less than the one before it
  bool descending = true;  // every key less than the one before it
  for (size_t i = 0; i < events.size(); ++i) {
    entries.push_back({key_of(events[i]), i});
    if (i == 0) continue;
    if (less(entries[i].key, entries[i - 1].key)) {
      ascending = false;
    } else {
      descending = false;
    }
  }
  if (ascending) return;
  if (descending) {
    // No two keys are equal, so reversing keeps the sort stable.
    std::reverse(events.begin(), events.end());
    return;
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return less(a.key, b.key); });
  std::vector<models::Event> out;
  out.reserve(events.size());
  for (const Entry& e : entries) out.push_back(std::move(events[e.pos]));
  events = std::move(out);
}

}  // namespace hl::transform::detail
