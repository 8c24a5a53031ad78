// Threshold alerts: for each configured alert, the time spent today in its category against
// its thresholds, asked of the server only when a threshold could have been reached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hl/notify/categories.h"
#include "hl/notify/config.h"
#include "hl/notify/delivery.h"
#include "hl/notify/shutdown.h"

namespace hl::notify {

// Times in whole seconds; thresholds are bounded when read (kMaxThresholdMinutes), so none
// of the sums below can overflow.
struct AlertState {
  std::string category;
  std::string label;
  std::vector<int64_t> thresholds;
  int64_t highest_reached = 0;
  int64_t time_spent = 0;
  models::DateTime last_check;  // the epoch: never asked
  bool positive = false;
  LocalDate day;  // the day the figures belong to
};

AlertState alert_state(const AlertConfig& alert, LocalDate day);
// The thresholds above highest_reached, in list order.
std::vector<int64_t> pending_thresholds(const AlertState& state);

class ThresholdMonitor {
 public:
  ThresholdMonitor(const std::vector<AlertConfig>& alerts, Notifier& notifier, TimeQueries& times);

  // One pass over every alert. On the first pass thresholds already reached are recorded
  // silently. A new day resets every alert, and its alerts are announced.
  void pass(bool first_pass);
  // The loop of the running service: a pass every 10 s.
  void run(Shutdown& shutdown);
  const std::vector<AlertState>& states() const { return states_; }

 private:
  void update(AlertState& s, models::DateTime now);
  void announce(AlertState& s, bool first_pass);

  Notifier& notifier_;
  TimeQueries& times_;
  std::vector<AlertState> states_;
};

}  // namespace hl::notify
