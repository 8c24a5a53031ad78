// Flood: fills the gaps between neighbouring events, then removes what overlaps or is empty.
#include "hl/transform/flood.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "event_sort.h"
#include "event_time.h"
#include "release.h"
#include "hl/models/json.h"
#include "hl/models/log.h"

namespace hl::transform {
namespace {

using models::DateTime;
using models::Duration;
using models::Event;

constexpr std::string_view kTarget = "hl_transform::flood";

// Overlaps of events with different data up to this much are split like gaps.
constexpr Duration kMinusTolerance = Duration::from_nanos(-100'000'000);

// ISO 8601 with whole seconds only: "-PT0.25S", "-PT90S", "PT0S".
std::string iso8601(Duration d) {
  // Magnitude as unsigned seconds + nanoseconds, safe for the most negative seconds value.
  uint64_t secs;
  uint32_t nanos;
  if (!d.is_negative()) {
    secs = static_cast<uint64_t>(d.secs());
    nanos = static_cast<uint32_t>(d.subsec_nanos());
  } else if (d.subsec_nanos() == 0) {
    secs = uint64_t{0} - static_cast<uint64_t>(d.secs());
    nanos = 0;
  } else {
    secs = uint64_t{0} - static_cast<uint64_t>(d.secs()) - 1;
    nanos = static_cast<uint32_t>(1'000'000'000 - d.subsec_nanos());
  }
  std::string out = d.is_negative() ? "-PT" : "PT";
  out += std::to_string(secs);
  if (nanos != 0) {
    std::string frac = std::to_string(nanos);
    frac.insert(0, 9 - frac.size(), '0');
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'S';
  return out;
}

// Half of `d`, rounded down to whole nanoseconds.
Duration half_floor(Duration d) {
  const int64_t s = d.secs();
  const int64_t half_secs = s >> 1;  // floor division (arithmetic shift)
  const int64_t odd = s & 1;
  const int64_t nanos = (odd * 1'000'000'000 + d.subsec_nanos()) / 2;
  return Duration::from_parts(half_secs, static_cast<int32_t>(nanos));
}

// What the first pass learnt of the data of two neighbours.
enum class Link : uint8_t { kNotCompared, kEqual, kDifferent };

// One step of the first pass over the neighbours prev and next.
struct FirstPass {
  Duration pulsetime;
  bool warned_merged = false;
  bool warned_unmerged = false;

  Link step(Event& prev, Event& next) {
    const DateTime prev_end = detail::end_time(prev);
    const DateTime next_end = detail::end_time(next);
    const Duration gap = detail::between(prev_end, next.timestamp);
    const bool negative = gap.is_negative();
    // The data are compared only where the outcome depends on them.
    Link link = Link::kNotCompared;
    auto same_data = [&] {
      const bool equal = models::data_equal(prev.data, next.data);
      link = equal ? Link::kEqual : Link::kDifferent;
      return equal;
    };
    if (negative && same_data()) {
      const DateTime start = std::min(prev.timestamp, next.timestamp);
      const DateTime end = prev_end > next_end ? prev_end : next_end;
      prev.timestamp = start;
      prev.duration = detail::between(start, end);
      next.timestamp = end;
      next.duration = Duration::zero();
      if (!warned_merged) {
        warned_merged = true;
        log::warn(kTarget,
                  "Gap was of negative duration ({}s), but could be safely merged. This warning will only "
                  "show once per batch.",
                  iso8601(gap));
      }
    } else if (gap < kMinusTolerance) {
      if (!warned_unmerged) {
        warned_unmerged = true;
        log::warn(kTarget,
                  "Gap was of negative duration and could NOT be safely merged ({}s). This warning will "
                  "only show once per batch.",
                  iso8601(gap));
      }
    } else if (gap > kMinusTolerance && gap <= pulsetime) {
      // A negative gap here means different data: equal data took the first branch.
      if (!negative && same_data()) {
        if (prev.duration >= next.duration) {
          prev.duration = detail::between(prev.timestamp, next_end);
          next.timestamp = next_end;
          next.duration = Duration::zero();
        } else {
          next.duration = detail::between(prev.timestamp, next_end);
          next.timestamp = prev.timestamp;
          prev.duration = Duration::zero();
        }
      } else {
        const DateTime mid = detail::saturating_add(prev_end, half_floor(gap));
        prev.duration = detail::between(prev.timestamp, mid);
        next.timestamp = mid;
        next.duration = detail::between(mid, next_end);
      }
    }
    return link;
  }
};

// Answers whether two events have equal data from the first pass's comparisons of
// neighbours where it can, by position in the sorted list. json_equal is symmetric and
// transitive, so the events of a run joined by equal neighbours all have equal data, and an
// event of the run before differs from all of them when a known difference separates the
// two runs. After the first pass the second mostly compares events of one run (what the
// first pass left of a run of equal data touches end to start) or of two neighbouring runs.
class DataRuns {
 public:
  explicit DataRuns(size_t size) { links_.reserve(size); }

  // The link between positions i - 1 and i, for i = 1, 2, ... in turn.
  void add(Link link) { links_.push_back(link); }

  // Moves to position `pos`; positions come in increasing order.
  void move_to(size_t pos) {
    for (; at_ < pos; ++at_) {
      const Link link = links_[at_];  // between at_ and at_ + 1
      if (link == Link::kEqual) continue;
      before_start_ = run_start_;
      before_differs_ = link == Link::kDifferent;
      run_start_ = at_ + 1;
    }
  }

  // Whether `earlier` (at position `earlier_pos`) and the event at the current position
  // have equal data.
  bool equal(size_t earlier_pos, const Event& earlier, const Event& current) const {
    if (earlier_pos >= run_start_) return true;
    if (before_differs_ && earlier_pos >= before_start_) return false;
    return models::data_equal(earlier.data, current.data);
  }

 private:
  std::vector<Link> links_;  // [i]: between positions i and i + 1
  size_t at_ = 0;
  size_t run_start_ = 0;      // first position of the run of equal data that holds at_
  size_t before_start_ = 0;   // first position of the run before it
  bool before_differs_ = false;  // the two runs are known to differ
};

// Second pass: events[0, from.size()) is the result so far, events[k] taken from position
// from[k]. Folds the event at position `pos` into it, or cuts back or removes its last
// events, and says whether that event is to be appended.
bool place(std::vector<Event>& events, std::vector<size_t>& from, size_t pos, const DataRuns& known,
           detail::DiscardedData& discarded) {
  Event& cur = events[pos];
  while (!from.empty()) {
    Event& last = events[from.size() - 1];
    const DateTime last_end = detail::end_time(last);
    if (last_end < cur.timestamp) break;
    if (known.equal(from.back(), last, cur)) {
      const DateTime cur_end = detail::end_time(cur);
      last.duration = detail::between(last.timestamp, std::max(last_end, cur_end));
      discarded.take(cur);
      return false;
    }
    if (last_end == cur.timestamp) break;
    last.duration = detail::between(last.timestamp, cur.timestamp);
    if (detail::is_positive(last.duration)) break;
    discarded.take(last);
    from.pop_back();
  }
  return true;
}

}  // namespace

std::vector<Event> flood(std::vector<Event> events, Duration pulsetime) {
  detail::stable_sort_by_key(
      events, [](const Event& e) { return std::pair(e.timestamp, e.duration); }, std::less<>());

  // After its step as prev an event changes no more in the first pass; one left without a
  // positive duration is discarded by the second pass, so its data is set aside at once
  // (the second pass builds the result over such slots; see DiscardedData for why the data
  // is not simply freed there).
  detail::DiscardedData discarded(events.size());
  auto settle = [&](Event& e) {
    if (!detail::is_positive(e.duration)) discarded.take(e);
  };
  FirstPass first{pulsetime};
  DataRuns known(events.size());
  for (size_t i = 1; i < events.size(); ++i) {
    known.add(first.step(events[i - 1], events[i]));
    settle(events[i - 1]);
  }
  if (!events.empty()) settle(events.back());

  // The result is built in the list's own storage, which spares a second buffer as large as
  // the input: each event is appended at most once and in order, so the result never
  // overtakes the event being read.
  std::vector<size_t> from;
  from.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    if (!detail::is_positive(events[i].duration)) continue;
    known.move_to(i);
    if (!place(events, from, i, known, discarded)) continue;
    if (from.size() != i) events[from.size()] = std::move(events[i]);
    from.push_back(i);
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(from.size()), events.end());
  discarded.release();
  return events;
}

}  // namespace hl::transform
