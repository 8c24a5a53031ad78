// The transport between the handle and the worker: the request queue and the one-shot reply
// path that each request carries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "hl/datastore/datastore.h"
#include "hl/models/channel.h"

namespace hl::datastore {

namespace detail {

// How a requester waits for its reply: it checks in a tight loop for kReplySpin, then keeps
// checking while yielding its processor until kReplyYield, and only then sleeps. Most replies
// come within microseconds, or within a queue of a few requests ahead; a sleeping requester
// costs the worker a wake-up call on every reply, which under contention is as much as the
// request itself.
inline constexpr std::chrono::microseconds kReplySpin{20};
inline constexpr std::chrono::microseconds kReplyYield{2000};

struct ReplySlot {
  enum State : int { Waiting, Ready, Abandoned };
  std::atomic<int> state{Waiting};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> reply;

  void finish(int final_state, std::optional<Reply> value) {
    {
      std::lock_guard lk(mu);
      reply = std::move(value);
      state.store(final_state, std::memory_order_release);
    }
    cv.notify_one();
  }
};

}  // namespace detail

// The worker's end of one reply path. Dropping it without a reply wakes the requester with
// the receive failure.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    abandon();
    slot_ = std::move(o.slot_);
    return *this;
  }
  ~ReplySender() { abandon(); }

  // False when the requester no longer waits (the reply is then dropped).
  bool send(Reply reply) {
    if (!slot_) return false;
    bool waiting = slot_.use_count() > 1;
    slot_->finish(detail::ReplySlot::Ready, std::move(reply));
    slot_.reset();
    return waiting;
  }
  bool valid() const { return slot_ != nullptr; }

 private:
  void abandon() {
    if (slot_) slot_->finish(detail::ReplySlot::Abandoned, std::nullopt);
    slot_.reset();
  }
  std::shared_ptr<detail::ReplySlot> slot_;
};

// The requester's end: nullopt when the worker dropped the request without replying.
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  std::optional<Reply> wait() {
    auto waiting = [&] { return slot_->state.load(std::memory_order_acquire) == detail::ReplySlot::Waiting; };
    auto start = std::chrono::steady_clock::now();
    for (unsigned n = 1; waiting(); ++n) {
      if (n % 64 == 0 && std::chrono::steady_clock::now() - start >= detail::kReplySpin) break;
      cpu_relax();
    }
    while (waiting() && std::chrono::steady_clock::now() - start < detail::kReplyYield) std::this_thread::yield();
    std::unique_lock lk(slot_->mu);
    slot_->cv.wait(lk, [&] { return slot_->state.load(std::memory_order_relaxed) != detail::ReplySlot::Waiting; });
    return std::move(slot_->reply);
  }

  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

struct QueuedRequest {
  DatastoreCommand command;
  ReplySender reply;
};

// Counts the requests sent, so that a waiting worker can look for new work without taking the
// queue's lock (which the senders need) on every glance.
using Doorbell = std::atomic<uint64_t>;

class ReaderPool;

namespace detail {
// How the worker's start ended: set once by the worker, waited for by the handle.
class StartOutcome {
 public:
  void set(hl::Result<void, OpenFailure> outcome) {
    {
      std::lock_guard lk(mu_);
      outcome_ = std::move(outcome);
    }
    cv_.notify_all();
  }
  hl::Result<void, OpenFailure> wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return outcome_.has_value(); });
    return *outcome_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<hl::Result<void, OpenFailure>> outcome_;
};

struct RequestSender {
  hl::Sender<QueuedRequest> sender;
  std::shared_ptr<Doorbell> doorbell;
  // Range reads of a File database run here, beside the worker; null for the other methods.
  std::shared_ptr<ReaderPool> readers;
  std::shared_ptr<StartOutcome> started;

  bool send(QueuedRequest request) const {
    if (!sender.send(std::move(request))) return false;
    doorbell->fetch_add(1, std::memory_order_release);
    return true;
  }

  static Datastore make_handle(std::shared_ptr<const RequestSender> s) { return Datastore(std::move(s)); }
};
}  // namespace detail

}  // namespace hl::datastore
