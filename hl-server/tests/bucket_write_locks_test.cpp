// BucketWriteLocks: one bucket's writers exclude each other, other buckets' do not wait, and
// the table holds only buckets in use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hl/server/endpoints/bucket_write_locks.h"

namespace hl::server::endpoints {
namespace {

using namespace std::chrono_literals;

TEST(BucketWriteLocks, SameBucketWaitsOtherBucketsDoNot) {
  BucketWriteLocks locks;
  auto held = locks.lock("window");

  std::atomic<bool> got{false};
  std::thread same([&] {
    auto g = locks.lock("window");
    got = true;
  });
  // Another bucket is taken at once while "window" is held.
  auto other = std::async(std::launch::async, [&] { auto g = locks.lock("afk"); });
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);

  std::this_thread::sleep_for(50ms);  // well past the waiter's spinning
  EXPECT_FALSE(got.load());
  held.unlock();
  same.join();
  EXPECT_TRUE(got.load());
}

TEST(BucketWriteLocks, EntriesLeaveWithTheirLastUser) {
  BucketWriteLocks locks;
  {
    auto a = locks.lock("a");
    auto b = locks.lock("b");
    EXPECT_EQ(locks.size(), 2u);
    BucketWriteLocks::Guard moved = std::move(a);  // the moved-from guard releases nothing
    a = BucketWriteLocks::Guard();
    EXPECT_EQ(locks.size(), 2u);
    moved.unlock();
    EXPECT_EQ(locks.size(), 1u);
    auto again = locks.lock("a");  // free again after the unlock
  }
  EXPECT_EQ(locks.size(), 0u);

  // Many writers over many bucket names leave nothing behind.
  std::vector<std::thread> writers;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0) {
          auto g = locks.lock("shared");
          if (inside.fetch_add(1) != 0) overlap = true;
          inside.fetch_sub(1);
        } else {
          auto g = locks.lock("bucket-" + std::to_string(t) + "-" + std::to_string(i));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace hl::server::endpoints
