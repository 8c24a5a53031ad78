// Linux: thread names cut to the system's 15 bytes, and the nice value of a lowered thread.
#include "hl/platform/threads.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace hl::platform {
namespace {

TEST(Threads, DetachedThreadRunsUnderItsNameCutToWhatTheSystemKeeps) {
  for (auto [name, shown] : {std::pair<std::string, std::string>{"hl-datastore-quick-check", "hl-datastore-qu"},
                             std::pair<std::string, std::string>{"short", "short"}}) {
    // Shared with the thread, which may still be leaving set_value when get() returns.
    auto seen = std::make_shared<std::promise<std::string>>();
    auto future = seen->get_future();
    auto started = start_detached_thread([seen] { seen->set_value(current_thread_name()); }, name, 256 * 1024);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(future.get(), shown);
  }
}

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(Threads, LoweredPriorityIsTheCallingThreadsOnly) {
  const int before = own_nice();
  int lowered_from = 0, lowered_to = 0;
  std::thread([&] {
    lowered_from = own_nice();
    ASSERT_TRUE(lower_thread_priority());
    lowered_to = own_nice();
  }).join();
  EXPECT_EQ(lowered_to, std::min(lowered_from + 10, 19));
  EXPECT_EQ(own_nice(), before);
}

}  // namespace
}  // namespace hl::platform
