// Check-ins, greetings, the productivity score and the server monitor.
#include "hl/notify/checkins.h"

#include <fmt/format.h>

#include "hl/notify/texts.h"
#include "text.h"

namespace hl::notify {

using std::chrono::seconds;

// Groups the given day's time by top-level category and queues the summary under the caller's
// title. A day with nothing to summarise counts as success and sends nothing, so a caller can't
// tell from the result whether a notification went out. Only a failed query or a failed enqueue is
// an error.
Result<void, std::string> send_checkin(Notifier& notifier, TimeQueries& times, const std::string& title, LocalDate day) {
  log::info(kLog, "Sending checkin: {}", title);
  auto map = times.time_of_day(day, CategoryGrouping::TopLevel);
  if (!map) return err(map.error());
  auto entries = checkin_summary(*map);
  if (entries.empty()) return {};
  return notifier.enqueue(NotificationKind::Checkin, title, summary_message(entries));
}

// Works like send_checkin, but for today only and with the Hierarchy grouping.
Result<void, std::string> send_detailed_checkin(Notifier& notifier, TimeQueries& times) {
  const std::string title = "Detailed Time Summary";
  log::info(kLog, "Sending detailed checkin: {}", title);
  auto map = times.time_today(CategoryGrouping::Hierarchy);
  if (!map) return err(map.error());
  auto entries = detailed_summary(*map);
  if (entries.empty()) return {};
  return notifier.enqueue(NotificationKind::Checkin, title, summary_message(entries));
}

// Scores the day before times.today(). The subtraction runs on sys_days, so month ends come out
// right: 2024-03-01 gives 2024-02-29. A failed time query, an empty rule list and a missing
// message all end as silent success, so the error result is left to a date out of range or a
// failed enqueue.
Result<void, std::string> send_productivity_score(Notifier& notifier, TimeQueries& times) {
  LocalDate yesterday{date::sys_days{times.today()} - date::days{1}};
  if (!yesterday.ok()) return err(std::string("Timestamp is out of range"));
  auto map = times.time_of_day(yesterday, CategoryGrouping::Leaf);
  if (!map) return {};
  // Without category rules there is nothing to score by, so the notification is dropped.
  auto rules = times.get_classes();
  if (rules.empty()) return {};
  auto message = productivity_message(*map, rules);
  if (!message) return {};
  return notifier.enqueue(NotificationKind::ProductivityScore, "Productivity Score", *message);
}

namespace {

// Active or idle; nullopt (logged) when the check failed or could not tell.
std::optional<bool> user_active(TimeQueries& times, std::string_view skipping) {
  auto active = times.check_activity();
  // The outer result carries a failed check and the inner optional an unknown state. Both reach
  // the callers as nullopt, which they must keep apart from false, meaning idle.
  if (!active) {
    log::error(kLog, "Error getting AFK status: {}", active.error());
    return std::nullopt;
  }
  if (!*active) log::warn(kLog, "Can't determine AFK status, skipping {}", skipping);
  return *active;
}

}  // namespace

// Sleeps until the next full local hour, then sends today's summary if the user is active. The
// target is worked out afresh from the clock in each round, so time spent sending doesn't add up
// to a drift: a send that ends at 11:00:03 is followed by a wait of 59 min 57 s.
void hourly_checkin_loop(Shutdown& shutdown, Notifier& notifier, TimeQueries& times) {
  log::info(kLog, "Starting hourly checkin thread");
  const Clock& clock = times.clock();
  for (;;) {
    const models::DateTime now = clock.now();
    const models::DateTime target = next_full_hour(clock.zone(), now);
    const models::Duration wait = target.since(now);
    auto nanos = wait.total_nanos();
    // The minute's wait keeps a clock that yields no usable target from turning this loop into a
    // busy one, and it still ends at once on shutdown.
    if (!nanos || *nanos < 0) {
      log::error(kLog, "Unable to schedule hourly checkin: {}", "the next full hour lies in the past");
      if (shutdown.wait_for(seconds(60)) != WaitResult::Timeout) break;
      continue;
    }
    if (!wait_or_stop(shutdown, std::chrono::nanoseconds(*nanos), "hourly checkin thread")) break;
    auto active = user_active(times, "hourly checkin");
    // An unknown state enters neither branch: user_active has already logged it, and this hour is
    // skipped.
    if (active && !*active) {
      log::info(kLog, "User is AFK, skipping hourly checkin");
    } else if (active) {
      log::info(kLog, "User is active, sending hourly checkin");
      if (auto sent = send_checkin(notifier, times, "Hourly summary", times.today()); !sent) {
        log::error(kLog, "Failed to send hourly checkin: {}", sent.error());
      }
    }
  }
  log::info(kLog, "Hourly checkin thread stopped");
}

// Polls for a change of day as day_of defines it, so the greeting is due from 04:00 local time,
// not midnight. The message waits until the user is seen active.
void new_day_loop(Shutdown& shutdown, Notifier& notifier, TimeQueries& times, bool productivity_score,
                  std::chrono::steady_clock::duration poll, std::chrono::steady_clock::duration score_delay) {
  const Clock& clock = times.clock();
  log::info(kLog, "Starting new day notification thread");
  log::info(kLog, "Starting new day detection with local timezone: {}",
            format_local(clock.zone(), clock.now(), "%Y-%m-%d %H:%M:%S %z"));
  // Starting from the current day means that launching the service sends no greeting by itself.
  LocalDate last_day = times.today();
  for (;;) {
    const models::DateTime now = clock.now();
    const LocalDate day = day_of(clock.zone(), now);
    log::debug(kLog, "Checking new day: current local time = {}, day = {}",
               format_local(clock.zone(), now, "%Y-%m-%d %H:%M:%S %z"), format_date(day));
    if (day != last_day) {
      auto active = user_active(times, "new day check");
      if (active && !*active) {
        log::debug(kLog, "User is AFK, not sending new day notification yet");
      } else if (active) {
        log::info(kLog, "New day, sending notification");
        std::string message = fmt::format("It is {}, {}", date::format("%A", day), format_date(day));
        if (auto sent = notifier.enqueue(NotificationKind::NewDay, "New day", message); !sent) {
          log::error(kLog, "Failed to send new day notification: {}", sent.error());
        }
        if (productivity_score) {
          // The delay sits between the greeting and the score. A stop during it leaves the loop
          // without sending the score.
          if (!wait_or_stop(shutdown, score_delay, "new day notification thread")) break;
          if (auto r = send_productivity_score(notifier, times); !r) {
            log::warn(kLog, "Failed to send yesterday's productivity score: {}", r.error());
          }
        }
        // Reached only once the user was active. While idle or unknown, last_day keeps its old
        // value, so the next poll tries again. A failed enqueue or score still gets here, so
        // neither is repeated that day.
        last_day = day;
      }
    }
    log::debug(kLog, "Using 5-minute polling for new day detection");
    log::debug(kLog, "New day thread sleeping for 5 minutes until next check");
    if (!wait_or_stop(shutdown, poll, "new day notification thread")) break;
  }
  log::info(kLog, "New day notification thread stopped");
}

// One-shot counterpart to the score in new_day_loop. It waits five seconds first and returns
// without sending if shutdown comes in that time.
void send_yesterday_score(Shutdown& shutdown, Notifier& notifier, TimeQueries& times, bool productivity_score) {
  if (shutdown.wait_for(seconds(5)) != WaitResult::Timeout) return;
  if (!productivity_score) return;
  if (auto r = send_productivity_score(notifier, times); !r) {
    log::warn(kLog, "Failed to send yesterday's productivity score: {}", r.error());
  }
}

void server_monitor_loop(Shutdown& shutdown, Notifier& notifier, const client::blocking::HlClient& client) {
  log::info(kLog, "Starting server monitor thread");
  // Assuming an online server at the start means that a reachable one causes no message, while one
  // that is already down is reported in the first cycle.
  bool online = true;
  for (;;) {
    // An answer within half the period, so that a server that stopped answering is noticed
    // in the cycle it stopped.
    const bool reachable = static_cast<bool>(client.get_info(seconds(5)));
    if (reachable && !online) {
      log::info(kLog, "Server is back online");
      if (auto r = notifier.enqueue(NotificationKind::ServerStatus, "Server Available", "Hourloom server is back online.");
          !r) {
        log::error(kLog, "Failed to send server available notification: {}", r.error());
      }
      // The state flips even if the enqueue failed, so each change is announced at most once and
      // not again every cycle.
      online = true;
    } else if (!reachable && online) {
      log::warn(kLog, "Server went offline");
      if (auto r = notifier.enqueue(NotificationKind::ServerStatus, "Server Unavailable",
                                    "Hourloom server is down. Data may not be saved!");
          !r) {
        log::error(kLog, "Failed to send server unavailable notification: {}", r.error());
      }
      online = false;
    }
    if (!wait_or_stop(shutdown, seconds(10), "server monitor thread")) break;
  }
  log::info(kLog, "Server monitor thread stopped");
}

}  // namespace hl::notify
