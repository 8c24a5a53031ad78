// The query threads: a fixed pool, one per processor the process may use, fed through one
// queue. Log target "hl_server::endpoints::query".
#include "endpoints/query_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "hl/models/log.h"
#include "hl/models/os_error.h"
#include "hl/query/datatype.h"
#include "hl/platform/system.h"
#include "hl/platform/threads.h"

namespace hl::server::endpoints {
namespace {

class QueryPool {
 public:
  QueryPool() {
    // More threads than usable processors would only share them, and each one more beside the
    // datastore worker on a processor takes a share of its time.
    const size_t n = std::max<size_t>(2, platform::usable_processor_count());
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

  size_t size() const { return threads_.size(); }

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
      hl::log::warn("hl_server::endpoints::query", "Query thread keeps its priority: {}",
                    models::os_error_text(lowered.error()));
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
      // The periods a task runs one after another reuse the storage of each other's lists.
      const query::SpareListScope spares;
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

QueryPool& query_pool() {
  static QueryPool pool;
  return pool;
}

// The indices still to run, handed out one at a time to the caller and to its helpers. Once
// the caller has closed it (work is null), a helper that starts late runs nothing.
struct Shares {
  explicit Shares(size_t count, const std::function<void(size_t)>& w) : n(count), work(&w) {}

  std::mutex mu;
  std::condition_variable idle;
  const size_t n;
  const std::function<void(size_t)>* work;
  size_t next = 0;
  size_t running = 0;
  std::exception_ptr failure;

  // Runs indices until none is left or the caller has closed.
  void take_part() {
    std::unique_lock lock(mu);
    while (work && next < n) {
      const size_t i = next++;
      ++running;
      const auto& run = *work;  // stays valid: the caller closes only once running is 0
      lock.unlock();
      std::exception_ptr thrown;
      try {
        run(i);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown && !failure) failure = thrown;
      if (--running == 0) idle.notify_all();
    }
  }

  // Called by the caller after its own take_part: waits for the helpers still running.
  std::exception_ptr close() {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return running == 0; });
    work = nullptr;
    return failure;
  }
};

}  // namespace

void run_side_by_side(size_t n, const std::function<void(size_t)>& work) {
  if (n == 0) return;
  auto shares = std::make_shared<Shares>(n, work);
  QueryPool& pool = query_pool();
  const size_t helpers = std::min(n, pool.size()) - 1;
  for (size_t h = 0; h < helpers; ++h) pool.submit([shares] { shares->take_part(); });
  shares->take_part();
  if (auto failure = shares->close()) std::rethrow_exception(failure);
}

void run_on_query_thread(const std::function<void()>& work) {
  QueryPool& pool = query_pool();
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
