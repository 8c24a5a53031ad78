// The one road of every notification: kinds and counts, the --output-only line, desktop
// toasts, the queue with its paced worker, and enqueueing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hl/models/datetime.h"
#include "hl/models/result.h"
#include "hl/platform/toast.h"
#include "hl/notify/clock.h"
#include "hl/notify/lease.h"

namespace hl::notify {

enum class NotificationKind { Threshold, Checkin, ProductivityScore, NewDay, ServerStatus, External };

// "threshold", "checkin", "productivity_score", "new_day", "server_status", "external".
std::string_view kind_text(NotificationKind kind);

struct Notification {
  NotificationKind kind = NotificationKind::External;
  std::string title;
  std::string message;
  std::optional<std::string> sender;
};

struct KindCounts {
  uint64_t shown = 0;
  uint64_t forwarded = 0;
};

// Per-kind counts since the process started; every kind always has its entry.
class StatusCounters {
 public:
  explicit StatusCounters(models::DateTime session_started);
  void count(NotificationKind kind, bool forwarded, uint64_t amount);
  std::map<std::string, KindCounts> counts() const;
  models::DateTime session_started() const { return session_started_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, KindCounts> counts_;
  const models::DateTime session_started_;
};

// {"app":"Hourloom","message":..,"sender":..,"timestamp":"...+00:00","title":..} and a line
// feed; "sender" only when there is one.
std::string output_line(const Notification& n, models::DateTime now);

// A desktop notification facility.
using Toaster = platform::Toaster;

// Notifications on the D-Bus session through libnotify: application "Hourloom", time-out
// 5000 ms. Initialised at the first toast. Bodies are escaped when the notification server
// reads markup in them.
std::unique_ptr<Toaster> make_libnotify_toaster();

// Shows or prints one notification and counts it.
class Delivery {
 public:
  // `toaster` is unused with output_only. `out_fd` receives the lines (standard output).
  Delivery(bool output_only, std::shared_ptr<Toaster> toaster, std::shared_ptr<StatusCounters> counters,
           const Clock& clock, int out_fd = 1)
      : output_only_(output_only), toaster_(std::move(toaster)), counters_(std::move(counters)), clock_(clock),
        out_fd_(out_fd) {}

  // The lease records each toast shown from then on.
  void set_lease(std::shared_ptr<LeaseStore> lease);
  // A notification that no toast could show is written as its output line instead, with one
  // warning saying so (for the one-shot commands, whose summary would be lost otherwise).
  void print_unshown() { print_unshown_ = true; }
  Result<void, std::string> show(const Notification& n);
  // Writes prepared lines in one write and counts them as forwarded check-ins.
  Result<void, std::string> write_checkin_lines(const std::string& lines, uint64_t count);

  bool output_only() const { return output_only_; }
  const std::shared_ptr<StatusCounters>& counters() const { return counters_; }
  const Clock& clock() const { return clock_; }

 private:
  Result<void, std::string> write_out(std::string_view text);

  const bool output_only_;
  std::shared_ptr<Toaster> toaster_;
  std::shared_ptr<StatusCounters> counters_;
  const Clock& clock_;
  const int out_fd_;
  bool print_unshown_ = false;
  std::mutex out_mu_;  // one line reaches the output whole
  std::mutex lease_mu_;
  std::shared_ptr<LeaseStore> lease_;
};

// The unbounded first-in first-out queue of a running service.
class NotificationQueue {
 public:
  void push(Notification n);
  size_t size() const;
  // Ends the worker's wait; what is still queued is dropped.
  void stop();
  bool stopped() const;
  // Blocks until a notification or stop(); nullopt once stopped.
  std::optional<Notification> pop();
  // Waits until `deadline` unless stopped; false when stopped.
  bool sleep_until(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notification> items_;
  bool stopped_ = false;
};

// Takes notifications off `queue` one at a time, each delivery starting at least one second
// after the one before, until the queue is stopped.
void notification_worker(NotificationQueue& queue, Delivery& delivery);

// What producers call. Drops everything while disabled; without a queue (the one-shot
// commands) delivers on the caller's thread.
class Notifier {
 public:
  explicit Notifier(Delivery& delivery) : delivery_(delivery) {}
  void enable() { enabled_ = true; }
  bool enabled() const { return enabled_; }
  void set_queue(std::shared_ptr<NotificationQueue> queue) { queue_ = std::move(queue); }
  const std::shared_ptr<NotificationQueue>& queue() const { return queue_; }
  Delivery& delivery() { return delivery_; }

  Result<void, std::string> enqueue(NotificationKind kind, std::string title, std::string message);

 private:
  Delivery& delivery_;
  std::atomic<bool> enabled_{false};
  std::shared_ptr<NotificationQueue> queue_;  // set before any producer thread starts
};

}  // namespace hl::notify
