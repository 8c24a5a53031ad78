// Merging sub-watcher fields: base events cut where sub events start and end, each piece
// enriched with fields of the sub event that covers it.
#include "hl/transform/merge_subwatcher_fields.h"

#include <algorithm>
#include <fmt/format.h>
#include <numeric>
#include <queue>
#include <set>

#include "event_time.h"
#include "hl/models/json.h"

namespace hl::transform {
namespace {

using models::DateTime;
using models::Event;

// Cuts each base event at the bounds of the sub events overlapping it and copies chosen fields
// into the covered pieces. Both lists are walked in time order, so a sweep can keep a set of sub
// events still running at the current base start instead of rescanning them all. Pieces are stored
// under the base event's input position, which gives the output the order of the input rather than
// of time.
struct SubEntry {
  Event event;
  DateTime end;
};

// Among the overlapping entries that cover (a, b), the one with the latest start, then the
// latest end, then the first listed; nullptr when none covers it.
const SubEntry* covering(const std::vector<const SubEntry*>& overlapping, DateTime a, DateTime b) {
  const SubEntry* best = nullptr;
  for (const SubEntry* s : overlapping) {
    if (!(std::max(a, s->event.timestamp) < std::min(b, s->end))) continue;
    if (!best || s->event.timestamp > best->event.timestamp ||
        (s->event.timestamp == best->event.timestamp && s->end > best->end)) {
      best = s;
    }
  }
  return best;
}

void copy_fields(models::Json& into, const models::Json& from, const std::vector<std::string>& fields,
                 bool sub_wins) {
  for (const std::string& key : fields) {
    auto it = from.find(key);
    if (it == from.end()) continue;
    // With base_wins the presence of the key decides, not its value, so a null already in the base
    // stays.
    if (sub_wins || !into.contains(key)) into[key] = *it;
  }
}

}  // namespace

Result<std::vector<Event>, std::string> merge_subwatcher_fields(std::vector<Event> base, std::vector<Event> sub,
                                                                const std::vector<std::string>& fields,
                                                                std::string_view conflict) {
  if (conflict != "base_wins" && conflict != "sub_wins") {
    return err(fmt::format("conflict must be 'base_wins' or 'sub_wins', got {}", conflict));
  }
  const bool sub_wins = conflict == "sub_wins";
  // The conflict check comes first, so a bad mode is an error even when there is nothing to merge.
  if (fields.empty() || sub.empty()) return base;

  std::vector<SubEntry> subs;
  subs.reserve(sub.size());
  for (Event& e : sub) {
    const DateTime end = detail::end_time(e);
    subs.push_back({std::move(e), end});
  }
  // Stability keeps equal starts in input order, on which the "first listed" tie rule of
  // covering() rests.
  std::stable_sort(subs.begin(), subs.end(),
                   [](const SubEntry& x, const SubEntry& y) { return x.event.timestamp < y.event.timestamp; });

  std::vector<size_t> order(base.size());  // base input positions in time order
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return base[x].timestamp < base[y].timestamp; });

  std::vector<std::vector<Event>> slots(base.size());
  // Sub entries that started at or before the current base start and end after it.
  std::set<size_t> active;
  using Retirement = std::pair<DateTime, size_t>;  // (end, position): earliest end, then lowest position
  std::priority_queue<Retirement, std::vector<Retirement>, std::greater<>> retire;
  size_t next = 0;

  std::vector<DateTime> bounds;
  std::vector<const SubEntry*> overlapping;
  for (size_t pos : order) {
    Event& b = base[pos];
    const DateTime s = b.timestamp;
    const DateTime e = detail::end_time(b);

    for (; next < subs.size() && subs[next].event.timestamp <= s; ++next) {
      active.insert(next);
      retire.emplace(subs[next].end, next);
    }
    // Base starts never decrease along the sweep, so a sub event that ended by s can be dropped
    // for good.
    while (!retire.empty() && retire.top().first <= s) {
      active.erase(retire.top().second);
      retire.pop();
    }

    bounds.assign({s, e});
    overlapping.clear();
    auto consider = [&](const SubEntry& c) {
      if (c.end <= s) return;
      const DateTime os = std::max(s, c.event.timestamp);
      const DateTime oe = std::min(e, c.end);
      if (os < oe) {
        overlapping.push_back(&c);
        bounds.push_back(os);
        bounds.push_back(oe);
      }
    };
    for (size_t p : active) consider(subs[p]);
    // Sub events starting inside (s, e) are scanned without advancing next, because a later base
    // event may overlap them too.
    for (size_t p = next; p < subs.size() && subs[p].event.timestamp < e; ++p) consider(subs[p]);

    std::vector<Event>& pieces = slots[pos];
    if (overlapping.empty()) {
      // An event with no overlap, including one of zero length, passes through whole.
      pieces.push_back(std::move(b));
      continue;
    }
    // A base of 0 to 10 with a sub of 3 to 6 gives bounds 0, 3, 6, 10 and so three pieces. No
    // overlap begins or ends inside a piece, so a sub event covers all of it or none.
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
      const DateTime from = bounds[k];
      const DateTime to = bounds[k + 1];
      Event piece;
      piece.id = b.id;
      piece.timestamp = from;
      piece.duration = detail::between(from, to);
      piece.data = b.data;
      if (const SubEntry* c = covering(overlapping, from, to)) copy_fields(piece.data.edit(), c->event.data, fields, sub_wins);
      // Neighbouring pieces that end up with equal data are joined again, so cuts that changed
      // nothing leave no trace: if the base already holds every field under base_wins, the three
      // pieces above become one of 0 to 10.
      if (!pieces.empty() && models::data_equal(pieces.back().data, piece.data)) {
        pieces.back().duration = detail::saturating_sum(pieces.back().duration, piece.duration);
      } else {
        pieces.push_back(std::move(piece));
      }
    }
  }

  std::vector<Event> out;
  for (std::vector<Event>& pieces : slots) {
    for (Event& p : pieces) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace hl::transform
