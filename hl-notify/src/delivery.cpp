// Kinds and counts, the --output-only line, toasts, the queue and its worker.
#include "hl/notify/delivery.h"

#include <thread>

#include <fmt/format.h>

#include "hl/models/json.h"
#include "text.h"

namespace hl::notify {

// The names double as the keys of the counters map, so changing one also changes the reported
// counts. The return after the switch covers a value outside the enumeration.
std::string_view kind_text(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::Threshold: return "threshold";
    case NotificationKind::Checkin: return "checkin";
    case NotificationKind::ProductivityScore: return "productivity_score";
    case NotificationKind::NewDay: return "new_day";
    case NotificationKind::ServerStatus: return "server_status";
    case NotificationKind::External: return "external";
  }
  return "external";
}

StatusCounters::StatusCounters(models::DateTime session_started) : session_started_(session_started) {
  // Enters every kind with zero counts, so counts() lists kinds that have not occurred yet. A new
  // kind belongs in this list too; otherwise it shows up only after its first notification.
  for (auto k : {NotificationKind::Threshold, NotificationKind::Checkin, NotificationKind::ProductivityScore,
                 NotificationKind::NewDay, NotificationKind::ServerStatus, NotificationKind::External}) {
    counts_[std::string(kind_text(k))] = {};
  }
}

// Forwarded means written to standard output as JSON, shown means handed to the desktop.
void StatusCounters::count(NotificationKind kind, bool forwarded, uint64_t amount) {
  std::lock_guard lk(mu_);
  KindCounts& c = counts_[std::string(kind_text(kind))];
  (forwarded ? c.forwarded : c.shown) += amount;
}

std::map<std::string, KindCounts> StatusCounters::counts() const {
  std::lock_guard lk(mu_);
  return counts_;
}

// Builds one JSON object ending in a newline, so a reader can take the output line by line. The
// sender key is left out when there is none, not written as null.
std::string output_line(const Notification& n, models::DateTime now) {
  std::string out = "{\"app\":\"Hourloom\",\"message\":";
  models::append_json_string(out, n.message);
  if (n.sender) {
    out += ",\"sender\":";
    models::append_json_string(out, *n.sender);
  }
  out += ",\"timestamp\":";
  models::append_json_string(out, models::format_datetime_offset(now));
  out += ",\"title\":";
  models::append_json_string(out, n.title);
  out += "}\n";
  return out;
}

std::unique_ptr<Toaster> make_libnotify_toaster() {
  return platform::make_system_toaster("Hourloom", std::chrono::milliseconds(5000));
}

void Delivery::set_lease(std::shared_ptr<LeaseStore> lease) {
  std::lock_guard lk(lease_mu_);
  lease_ = std::move(lease);
}

Result<void, std::string> Delivery::write_out(std::string_view text) {
  // Held for the whole write so that lines from different threads don't mix.
  std::lock_guard lk(out_mu_);
  return write_all(out_fd_, text);
}

// Takes one of two routes, a JSON line or a desktop notification, and falls back from the second
// to the first if print_unshown_ is set. A notification is counted only after its route succeeded,
// so a returned error means it was not counted.
Result<void, std::string> Delivery::show(const Notification& n) {
  if (output_only_) {
    if (auto w = write_out(output_line(n, clock_.now())); !w) return w;
    counters_->count(n.kind, true, 1);
    return {};
  }
  if (n.sender) {
    log::info(kLog, "Showing (sender: {}): \"{}\\n{}\"", log_text(*n.sender), log_text(n.title), log_text(n.message));
  } else {
    log::info(kLog, "Showing: \"{}\\n{}\"", log_text(n.title), log_text(n.message));
  }
  // The sender goes in brackets after the title: "Build done" from "ci" becomes "Build done (ci)".
  std::string summary = n.sender ? fmt::format("{} ({})", n.title, *n.sender) : n.title;
  auto shown = toaster_ ? toaster_->show(summary, n.message) : err(std::string("no notification facility"));
  if (!shown) {
    if (!print_unshown_) return shown;
    if (auto w = write_out(output_line(n, clock_.now())); !w) return w;
    log::warn(kLog, "No notification service is reachable ({}); the summary went to standard output as a JSON line",
              shown.error());
    counters_->count(n.kind, true, 1);
    return {};
  }
  // The pointer is copied under the lock and used after its release. The copy keeps the store
  // alive if set_lease replaces it meanwhile, and recording doesn't hold up set_lease.
  std::shared_ptr<LeaseStore> lease;
  {
    std::lock_guard lk(lease_mu_);
    lease = lease_;
  }
  if (lease) {
    if (auto r = lease->record_delivery(clock_.now(), n.sender, n.title); !r) {
      // The notification is already on screen, so a failed receipt is only logged and the call
      // still succeeds.
      log::warn(kLog, "Failed to record delivery receipt: {}", r.error());
    }
  }
  counters_->count(n.kind, false, 1);
  return {};
}

// Writes prepared lines in a single call, so they stay together. The count comes from the caller
// and is added only after the write succeeded.
Result<void, std::string> Delivery::write_checkin_lines(const std::string& lines, uint64_t count) {
  if (!lines.empty()) {
    if (auto w = write_out(lines); !w) return w;
  }
  counters_->count(NotificationKind::Checkin, true, count);
  return {};
}

void NotificationQueue::push(Notification n) {
  {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(n));
  }
  // pop and sleep_until wait on the same condition variable. Waking just one waiter could pick a
  // sleeper that ignores new items, and the item would go unnoticed.
  cv_.notify_all();
}

size_t NotificationQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

void NotificationQueue::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool NotificationQueue::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

std::optional<Notification> NotificationQueue::pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || !items_.empty(); });
  // Stopping takes precedence over waiting items: after stop() whatever is still queued is not
  // handed out.
  if (stopped_) return std::nullopt;
  Notification n = std::move(items_.front());
  items_.pop_front();
  return n;
}

// Returns true once the deadline has passed and false if the queue was stopped first. A push wakes
// it, but the predicate sends it back to sleep.
bool NotificationQueue::sleep_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return !cv_.wait_until(lk, deadline, [&] { return stopped_; });
}

void notification_worker(NotificationQueue& queue, Delivery& delivery) {
  using std::chrono::seconds;
  log::info(kLog, "Starting notification worker thread");
  // Set one second back so that the first notification needs no wait.
  auto last = delivery.clock().steady_now() - seconds(1);
  while (auto n = queue.pop()) {
    auto now = delivery.clock().steady_now();
    // Spaces notifications at least one second apart by planned start. With one shown at 10.0 s
    // and two more queued by 10.3 s, those two go out at 11.0 and 12.0 s. After a longer pause the
    // next goes out at once.
    auto next = last + seconds(1);
    if (next > now) {
      last = next;
      // A stop during the wait ends the loop, and the notification already taken from the queue is
      // not shown.
      if (!queue.sleep_until(next)) break;
    } else {
      last = now;
    }
    if (auto shown = delivery.show(*n); !shown) log::error(kLog, "Error displaying notification: {}", shown.error());
  }
  if (queue.stopped()) log::info(kLog, "Shutdown signal received, stopping notification worker thread");
  log::info(kLog, "Notification worker thread stopped");
}

// With a queue, success means only that the notification was queued; a later display failure is
// logged by the worker. Without one, it is shown on the calling thread and the caller gets the
// real result. When disabled, it is dropped and reported as success.
Result<void, std::string> Notifier::enqueue(NotificationKind kind, std::string title, std::string message) {
  if (!enabled_) return {};
  Notification n{kind, std::move(title), std::move(message), std::nullopt};
  if (!queue_) return delivery_.show(n);
  if (queue_->stopped()) {
    // The worker is gone: this one is shown here instead of being lost.
    log::error(kLog, "Failed to send notification to queue: {}", "sending on a disconnected channel");
    return delivery_.show(n);
  }
  queue_->push(std::move(n));
  return {};
}

}  // namespace hl::notify
