// Event range planning.
#include "range.h"

#include <algorithm>
#include <limits>

namespace hl::datastore {

namespace {
// Turns optional range bounds into 64-bit nanoseconds and picks the table expression for reading
// events. Bounds beyond what 64 bits hold are clamped to the nearest limit, and a missing bound
// becomes the limit on its side. The choice of index compares the range with the bucket's own
// start and end.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t clamp_to_span(models::DateTime t) {
  if (auto ns = t.unix_nanos()) return *ns;
  return t.unix_secs() > 0 ? kMax : kMin;
}
}  // namespace

bool range_outside_storable_span(std::optional<models::DateTime> start, std::optional<models::DateTime> end) {
  if (start && !start->unix_nanos() && start->unix_secs() > 0) return true;
  if (end && !end->unix_nanos() && end->unix_secs() < 0) return true;
  return false;
}

int64_t range_start_nanos(std::optional<models::DateTime> start) { return start ? clamp_to_span(*start) : kMin; }

int64_t range_end_nanos(std::optional<models::DateTime> end) { return end ? clamp_to_span(*end) : kMax; }

bool prefer_endtime_index(const models::Bucket& bucket, int64_t start, int64_t end, bool limited) {
  if (limited) return false;
  if (!bucket.metadata.start || !bucket.metadata.end) return false;
  auto s = bucket.metadata.start->unix_nanos();
  auto e = bucket.metadata.end->unix_nanos();
  if (!s || !e) return false;
  using i128 = __int128;
  // 128 bits are needed because a difference of two 64-bit values, times four, can overflow 64.
  i128 S = *s, E = *e, a = start, b = end;
  i128 head = std::min(b, E) - S;
  i128 tail = E - std::max(a, S);
  if (tail < 0) tail = 0;
  // For a bucket from 0 to 100 and a range from 90 to 100, head is 100 and tail 10, so 40 < 100
  // picks the end-time index. A start of 75 gives 100 < 100 and does not.
  return 4 * tail < head;
}

std::string_view event_table_expression(int32_t schema_version, const models::Bucket& bucket, int64_t start,
                                        int64_t end, bool limited) {
  if (schema_version < 5) return "events";
  if (schema_version == 5) return kStarttimeIndexTable;
  return prefer_endtime_index(bucket, start, end, limited) ? kEndtimeIndexTable : kStarttimeIndexTable;
}

}  // namespace hl::datastore
