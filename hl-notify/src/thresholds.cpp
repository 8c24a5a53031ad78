// Threshold alerts.
#include "hl/notify/thresholds.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "hl/notify/texts.h"
#include "text.h"

namespace hl::notify {

using models::DateTime;

AlertState alert_state(const AlertConfig& alert, LocalDate day) {
  AlertState s;
  s.category = alert.category;
  s.label = alert.label.value_or(alert.category);
  // Minutes become seconds, the unit of time_spent and highest_reached: 15 is kept as 900.
  for (uint64_t m : alert.thresholds_minutes) s.thresholds.push_back(static_cast<int64_t>(m) * 60);
  s.positive = alert.positive;
  s.day = day;
  return s;
}

// Thresholds at or below the highest one reached are done for the day. With 900, 1800 and 3600 set
// and 1800 reached, only 3600 is left.
std::vector<int64_t> pending_thresholds(const AlertState& s) {
  std::vector<int64_t> out;
  for (int64_t t : s.thresholds)
    if (t > s.highest_reached) out.push_back(t);
  return out;
}

ThresholdMonitor::ThresholdMonitor(const std::vector<AlertConfig>& alerts, Notifier& notifier, TimeQueries& times)
    : notifier_(notifier), times_(times) {
  const LocalDate today = times.today();
  for (const AlertConfig& a : alerts) states_.push_back(alert_state(a, today));
}

void ThresholdMonitor::update(AlertState& s, DateTime now) {
  const Clock& clock = times_.clock();
  std::vector<int64_t> pending = pending_thresholds(s);
  int64_t wait = 0;
  if (!pending.empty()) {
    // The next threshold cannot be crossed sooner than this: with 600 seconds spent and 900
    // pending, no query is needed for 300 seconds.
    wait = std::max<int64_t>(0, *std::min_element(pending.begin(), pending.end()) - s.time_spent);
  } else {
    auto range = local_day_range(clock.zone(), s.day);
    if (!range) {
      log::error(kLog, "Unable to schedule threshold for {}: {}", s.category, range.error());
      // last_check stays as it was, so the next pass tries again.
      return;
    }
    // With all thresholds reached, the wait is the rest of the day plus the time the smallest one
    // needs.
    int64_t smallest = s.thresholds.empty() ? 0 : *std::min_element(s.thresholds.begin(), s.thresholds.end());
    wait = std::max<int64_t>(0, range->end.since(clock.now()).secs()) + smallest;
  }
  auto due = s.last_check.checked_add(models::Duration::from_secs(wait));
  // A due time that cannot be represented does not hold the query back.
  if (due && !(now > *due)) return;

  auto map = times_.time_today(CategoryGrouping::Hierarchy);
  if (map) {
    auto it = map->find(s.category);
    // NaN, infinite and negative times are ignored and the former value stays; casting the first
    // two to an integer would be undefined.
    if (it != map->end() && std::isfinite(it->second) && it->second >= 0) {
      s.time_spent = static_cast<int64_t>(it->second);
    }
  } else {
    log::error(kLog, "Error getting time for {}: {}", s.category, map.error());
  }
  // Moves on after a failed query too, so the next attempt waits for its due time.
  s.last_check = now;
}

void ThresholdMonitor::announce(AlertState& s, bool first_pass) {
  std::vector<int64_t> pending = pending_thresholds(s);
  // Highest first, so only the top threshold reached is announced: 4000 seconds spent against 900,
  // 1800 and 3600 reports 3600 and retires the lower two.
  std::sort(pending.rbegin(), pending.rend());
  auto reached = std::find_if(pending.begin(), pending.end(), [&](int64_t t) { return t <= s.time_spent; });
  if (reached == pending.end()) return;
  s.highest_reached = *reached;
  // The first pass only records what was already reached, so a start late in the day does not
  // announce old thresholds.
  if (first_pass) return;
  const std::string t = format_duration(*reached), spent = format_duration(s.time_spent);
  const std::string title = s.positive ? "Goal reached!" : "Time spent";
  // The time spent is added only where it reads differently: 3630 seconds against 3600 gives just
  // "1h", 3700 gives "1h  (1h 1m)".
  const std::string message = t != spent ? fmt::format("{}: {}  ({})", s.label, t, spent) : fmt::format("{}: {}", s.label, t);
  if (auto r = notifier_.enqueue(NotificationKind::Threshold, title, message); !r) {
    log::error(kLog, "Failed to send notification: {}", r.error());
  }
}

void ThresholdMonitor::pass(bool first_pass) {
  const LocalDate today = times_.today();
  for (AlertState& s : states_) {
    if (s.day != today) {
      // Thresholds count again each day, from the first question of that day on.
      s.highest_reached = 0;
      s.time_spent = 0;
      s.last_check = DateTime();
      s.day = today;
    }
    update(s, times_.clock().now());
    announce(s, first_pass);
  }
}

void ThresholdMonitor::run(Shutdown& shutdown) {
  log::info(kLog, "Starting threshold alerts monitoring...");
  if (states_.empty()) {
    log::info(kLog, "No alerts configured, threshold monitoring disabled");
    // Blocks until a stop or a disconnect instead of returning at once, so the caller sees the
    // same lifetime as with alerts.
    shutdown.wait();
    log::info(kLog, "Threshold alerts monitoring stopped");
    return;
  }
  log::info(kLog, "Configured {} alert(s)", states_.size());
  pass(true);
  for (;;) {
    pass(false);
    if (!wait_or_stop(shutdown, std::chrono::seconds(10), "threshold alerts monitoring")) break;
  }
  log::info(kLog, "Threshold alerts monitoring stopped");
}

}  // namespace hl::notify
