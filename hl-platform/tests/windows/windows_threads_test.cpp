// Windows: thread names are kept whole, and a lowered thread runs below normal priority.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "hl/platform/threads.h"

namespace hl::platform {
namespace {

TEST(WindowsThreads, DetachedThreadRunsUnderItsWholeName) {
  for (std::string name : {"hl-datastore-quick-check", "short"}) {
    // Shared with the thread, which may still be leaving set_value when get() returns.
    auto seen = std::make_shared<std::promise<std::string>>();
    auto future = seen->get_future();
    auto started = start_detached_thread([seen] { seen->set_value(current_thread_name()); }, name, 256 * 1024);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(future.get(), name);
  }
}

TEST(WindowsThreads, LoweredPriorityIsTheCallingThreadsOnly) {
  const int before = ::GetThreadPriority(::GetCurrentThread());
  int lowered = THREAD_PRIORITY_ERROR_RETURN;
  std::thread([&] {
    ASSERT_TRUE(lower_thread_priority());
    lowered = ::GetThreadPriority(::GetCurrentThread());
  }).join();
  EXPECT_EQ(lowered, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), before);
}

}  // namespace
}  // namespace hl::platform
