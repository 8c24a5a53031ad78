// Check-ins, the new-day greeting, the productivity score and the server monitor.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "hl/client/blocking.h"
#include "hl/models/result.h"
#include "hl/notify/categories.h"
#include "hl/notify/delivery.h"
#include "hl/notify/shutdown.h"

namespace hl::notify {

// Today's (or another day's) top-level summary as one check-in; nothing when it is empty.
Result<void, std::string> send_checkin(Notifier& notifier, TimeQueries& times, const std::string& title, LocalDate day);
// The ten largest categories of every level of today, titled "Detailed Time Summary".
Result<void, std::string> send_detailed_checkin(Notifier& notifier, TimeQueries& times);
// Yesterday's score; a failed time query sends nothing and is no error.
Result<void, std::string> send_productivity_score(Notifier& notifier, TimeQueries& times);

// The loops of the running service; each returns when its shutdown channel says so.
void hourly_checkin_loop(Shutdown& shutdown, Notifier& notifier, TimeQueries& times);
// `poll` between checks of the day, `score_delay` between the greeting and the score.
void new_day_loop(Shutdown& shutdown, Notifier& notifier, TimeQueries& times, bool productivity_score,
                  std::chrono::steady_clock::duration poll = std::chrono::seconds(300),
                  std::chrono::steady_clock::duration score_delay = std::chrono::seconds(5));
void server_monitor_loop(Shutdown& shutdown, Notifier& notifier, const client::blocking::HlClient& client);
// Waits 5 s (ending early at shutdown), then sends yesterday's score when asked to.
void send_yesterday_score(Shutdown& shutdown, Notifier& notifier, TimeQueries& times, bool productivity_score);

}  // namespace hl::notify
