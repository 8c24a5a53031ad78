// Where the stored copies of a list of events can lie, for an import that skips the events a
// bucket already holds.
#pragma once

#include <span>

#include "hl/models/datetime.h"
#include "hl/models/duration.h"
#include "hl/models/event.h"

namespace hl::datastore {

// A stored copy of an event of negative duration ends before it starts, by as much as the
// incoming one, so a range read that selects events ending from a start on misses it: each
// fetch reaches back by the longest negative duration (`reach`), and the span reaches from the
// earliest start (`first`) at least to the last start (`last`, the latest start or end).
struct CopySpan {
  models::Duration reach = models::Duration::zero();
  models::DateTime first;
  models::DateTime last;

  // The start of a fetch whose window begins at `edge`.
  models::DateTime fetch_from(models::DateTime edge) const;
};

// REQUIRES: `events` is not empty.
CopySpan copy_span(std::span<const models::Event> events);

}  // namespace hl::datastore
