// Event range planning: ranges that no stored event can meet, and the choice of index.
// Pure functions; they touch no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "hl/models/bucket.h"
#include "hl/models/datetime.h"

namespace hl::datastore {

// True when the start lies after the last storable instant or the end before the first one
// (signed 64-bit nanoseconds since the epoch), so that no stored event can overlap.
bool range_outside_storable_span(std::optional<models::DateTime> start, std::optional<models::DateTime> end);

// A range end in nanoseconds: an absent start is INT64_MIN and an absent end INT64_MAX; a
// value outside the storable span becomes the nearer of the two.
int64_t range_start_nanos(std::optional<models::DateTime> start);
int64_t range_end_nanos(std::optional<models::DateTime> end);

// True when the (bucketrow, endtime, starttime DESC) index should serve [start, end]: no limit,
// the bucket has both bounds, and 4 * max(0, E - max(start, S)) < min(end, E) - S with S, E the
// bucket's bounds, computed without overflow.
bool prefer_endtime_index(const models::Bucket& bucket, int64_t start, int64_t end, bool limited);

// The FROM clause's table for a range read: "events" below version 5, the starttime-first index
// at 5, and at 6 and above the index that prefer_endtime_index picks.
std::string_view event_table_expression(int32_t schema_version, const models::Bucket& bucket, int64_t start,
                                        int64_t end, bool limited);

inline constexpr std::string_view kStarttimeIndexTable =
    "events INDEXED BY events_bucketrow_starttime_endtime_index";
inline constexpr std::string_view kEndtimeIndexTable = "events INDEXED BY events_bucketrow_endtime_starttime_index";

}  // namespace hl::datastore
