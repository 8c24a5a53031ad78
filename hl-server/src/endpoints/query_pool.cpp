// The query threads: a fixed pool, one per core, fed through one queue. Log target
// "hl_server::endpoints::query".
#include "endpoints/query_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "hl/models/log.h"
#include "hl/platform/threads.h"

namespace hl::server::endpoints {
namespace {

class QueryPool {
 public:
  QueryPool() {
    const size_t n = std::max(2u, std::thread::hardware_concurrency());
    threads_.reserve(n);
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~QueryPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    if (auto lowered = platform::lower_thread_priority(); !lowered) {
      hl::log::warn("hl_server::endpoints::query", "Query thread keeps its priority: {}", lowered.error().message());
    }
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void run_on_query_thread(const std::function<void()>& work) {
  static QueryPool pool;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr failure;
  pool.submit([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();  // rethrown to the caller, whose handler answers 500
    }
    // The waiter may leave as soon as it sees `done`: notify under the lock.
    std::lock_guard lock(mu);
    done = true;
    done_cv.notify_one();
  });
  std::unique_lock lock(mu);
  done_cv.wait(lock, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hl::server::endpoints
