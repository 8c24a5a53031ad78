// The running service: lease, queue and worker, telemetry, termination requests, start-up
// check-ins, the optional loops and the threshold monitor; every thread joined at the end.
// A termination request also ends the requests under way, so no loop keeps the stop waiting
// on a server that does not answer.
#include "hl/notify/service.h"


#include <array>
#include <thread>

#include <fmt/format.h>

#include "hl/models/os_error.h"
#include "hl/notify/checkins.h"
#include "hl/notify/intake.h"
#include "hl/notify/telemetry.h"
#include "hl/notify/texts.h"
#include "hl/notify/thresholds.h"
#include "hl/platform/system.h"
#include "hl/platform/termination.h"
#include "text.h"

namespace hl::notify {

namespace {

LocalDate day_before(LocalDate d) { return LocalDate{date::sys_days{d} - date::days{1}}; }

// Request time-outs by loop: the threshold monitor's pass comes every 10 s; check-ins,
// greetings and the score come once an hour or less often.
constexpr std::chrono::seconds kMonitorRequests{10};
constexpr std::chrono::seconds kCheckinRequests{60};
// The lease's own schedule: its expiry (120 s) lies many refreshes away.
constexpr std::chrono::seconds kLeaseRefresh{10};

void lease_refresh_loop(Shutdown& shutdown, LeaseStore& lease, const Clock& clock) {
  while (shutdown.wait_for(kLeaseRefresh) == WaitResult::Timeout) {
    if (auto r = lease.refresh(clock.now()); !r) log::warn(kLog, "Failed to refresh lease heartbeat: {}", r.error());
  }
}

Result<void, std::string> send_initial_checkins(Notifier& notifier, TimeQueries& times) {
  log::info(kLog, "Sending initial checkins (batched)");
  const LocalDate today = times.today(), yesterday = day_before(today);
  Delivery& delivery = notifier.delivery();
  if (!delivery.output_only()) {
    if (auto r = send_checkin(notifier, times, "Time yesterday", yesterday); !r) {
      log::warn(kLog, "Failed to send yesterday checkin: {} (continuing anyway)", r.error());
    }
    if (auto r = send_checkin(notifier, times, "Time today", today); !r) {
      log::warn(kLog, "Failed to send initial checkin: {} (continuing anyway)", r.error());
    }
    return {};
  }
  std::string lines;
  uint64_t count = 0;
  for (auto [title, day] : {std::pair{"Time yesterday", yesterday}, std::pair{"Time today", today}}) {
    auto map = times.time_of_day(day, CategoryGrouping::TopLevel);
    if (!map) return err(map.error());
    auto entries = checkin_summary(*map);
    if (entries.empty()) continue;
    Notification n{NotificationKind::Checkin, title, summary_message(entries), std::nullopt};
    lines += output_line(n, times.clock().now());
    ++count;
  }
  return delivery.write_checkin_lines(lines, count);
}

}  // namespace

Result<void, Failure> run_service(const client::blocking::HlClient& client, const std::string& hostname,
                                  const NotificationConfig& config, Notifier& notifier, const Environment& env) {
  if (!config.enabled) return {};
  const Clock& clock = *env.clock;
  log::info(kLog, "Starting notification service...");

  auto lease = std::make_shared<LeaseStore>(CapabilityLease{static_cast<uint32_t>(platform::process_id()), hostname, clock.now(),
                                                            std::nullopt, models::Json()});
  if (auto w = lease->write(); !w) log::warn(kLog, "Failed to write capability lease: {} (continuing anyway)", w.error());
  Delivery& delivery = notifier.delivery();
  delivery.set_lease(lease);
  if (notifier.queue()) return err(Failure{"notification channel already initialized", {}});
  auto queue = std::make_shared<NotificationQueue>();
  notifier.set_queue(queue);

  // Before the first thread: every thread inherits the mask, and only the watcher takes them.
  platform::block_termination_signals();

  enum Channel { kMonitor, kHourly, kNewDay, kServer, kIntake, kTelemetry, kScore, kLease, kChannels };
  std::array<Shutdown, kChannels> shutdown;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { notification_worker(*queue, delivery); });

  const bool output_only = delivery.output_only();
  threads.emplace_back([&, bucket = fmt::format("hl-notify_{}", hostname)] {
    heartbeat_loop(shutdown[kTelemetry], bucket, client, *delivery.counters(), output_only, clock);
  });

  threads.emplace_back([&] { lease_refresh_loop(shutdown[kLease], *lease, clock); });

  auto stop_all = [&] {
    for (Channel c : {kMonitor, kHourly, kNewDay, kServer, kIntake}) shutdown[c].signal();
    queue->stop();
    shutdown[kTelemetry].signal();
    shutdown[kScore].signal();
    shutdown[kLease].signal();
    client.cancel_requests();
  };
  platform::TerminationWatcher watcher([&](int) {
    log::info(kLog, "Received interrupt signal (Ctrl+C/SIGTERM), initiating graceful shutdown...");
    stop_all();
  });
  if (const std::error_code refused = platform::termination_handler_error()) {
    // Nothing can stop the service now but the end of the process: no check-ins, no optional
    // threads, and the lease stays.
    log::warn(kLog, "Failed to setup signal handler: {}. Continuing without graceful shutdown support.",
              models::os_error_text(refused));
    TimeQueries times(client, hostname, clock, kMonitorRequests);
    ThresholdMonitor monitor(config.alerts, notifier, times);
    monitor.run(shutdown[kMonitor]);
    shutdown[kTelemetry].signal();
    shutdown[kLease].signal();
    queue->stop();
    for (std::thread& t : threads) t.join();
    watcher.finish();
    return {};
  }
  log::debug(kLog, "Signal handler installed successfully");

  TimeQueries times(client, hostname, clock, kCheckinRequests);
  bool score_allowed = true;
  if (auto r = send_initial_checkins(notifier, times); !r) {
    log::warn(kLog, "Failed to send initial checkins: {} (continuing anyway)", r.error());
    score_allowed = false;
  }
  if (score_allowed) {
    threads.emplace_back([&] { send_yesterday_score(shutdown[kScore], notifier, times, config.productivity_score); });
  }
  if (config.hourly_checkins) {
    threads.emplace_back([&] { hourly_checkin_loop(shutdown[kHourly], notifier, times); });
  } else {
    log::info(kLog, "Hourly checkins disabled in configuration");
  }
  if (config.new_day_greetings) {
    threads.emplace_back([&] { new_day_loop(shutdown[kNewDay], notifier, times, config.productivity_score); });
  } else {
    log::info(kLog, "New day greetings disabled in configuration");
  }
  if (config.server_monitoring) {
    threads.emplace_back([&] { server_monitor_loop(shutdown[kServer], notifier, client); });
  } else {
    log::info(kLog, "Server monitoring disabled in configuration");
  }
  if (config.http_port != 0) {
    threads.emplace_back([&] { http_server_loop(shutdown[kIntake], config.http_port, queue.get()); });
  } else {
    log::info(kLog, "HTTP notification server disabled (set http_port = {} in config to enable)", 5667);
  }

  TimeQueries monitor_times(client, hostname, clock, kMonitorRequests);
  ThresholdMonitor monitor(config.alerts, notifier, monitor_times);
  monitor.run(shutdown[kMonitor]);

  // Every loop ends before the lease goes, so none can write it again afterwards.
  stop_all();
  for (std::thread& t : threads) t.join();
  watcher.finish();
  delivery.set_lease(nullptr);
  if (auto r = lease->remove(); !r) log::warn(kLog, "Failed to remove capability lease on shutdown: {}", r.error());
  log::info(kLog, "Shutdown complete");
  return {};
}

}  // namespace hl::notify
