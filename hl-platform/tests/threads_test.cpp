// Per-thread objects and the calls made when a thread ends.
#include "hl/platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace hl::platform {
namespace {

std::atomic<int> intact_ends{0};
std::atomic<int> broken_ends{0};

// Holds heap memory like a real per-thread state, and tells whether its destructor found it
// as the thread left it.
struct Owned {
  static constexpr unsigned kMark = 0x5eed5eed;
  unsigned mark = kMark;
  std::vector<char> block = std::vector<char>(48, 'x');
  std::thread::id owner = std::this_thread::get_id();
  ~Owned() {
    const bool intact = mark == kMark && block.size() == 48;
    (intact ? intact_ends : broken_ends).fetch_add(1);
  }
};

TEST(Threads, ThreadObjectIsEachThreadsOwnAndEndsWithItsThreadIntact) {
  intact_ends = 0;
  broken_ends = 0;
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> own_objects{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        Owned& first = thread_object<Owned>();
        // Allocations of the thread's own between its first use and its end, as real work makes.
        std::vector<std::vector<char>> churn(16, std::vector<char>(40));
        if (&thread_object<Owned>() == &first && first.owner == std::this_thread::get_id()) ++own_objects;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(own_objects.load(), kThreads);
  }
  // A joined thread has ended, its object with it.
  EXPECT_EQ(intact_ends.load(), kRounds * kThreads);
  EXPECT_EQ(broken_ends.load(), 0);
}

}  // namespace
}  // namespace hl::platform
