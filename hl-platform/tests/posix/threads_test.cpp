// Linux: thread names cut to the system's 15 bytes, the nice value of a lowered thread, and the
// time slice of a thread that asked for quick wake-ups.
#include "hl/platform/threads.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// The time slice the kernel reports for the calling thread, in ns: 0 where it keeps none for
// the fair policy (before 6.12).
uint64_t own_slice_ns() {
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, static_cast<unsigned>(sizeof attr), 0u) != 0) return UINT64_MAX;
  return attr.runtime;
}

// sched_setattr sets the nice value along with the slice: a lowered query thread must stay
// lowered, and nothing but the calling thread may change.
TEST(Threads, QuickWakeupsShortenTheCallingThreadsSliceAndKeepItsNiceValue) {
  const int nice_before = own_nice();
  const uint64_t slice_before = own_slice_ns();
  for (bool lowered_first : {false, true}) {
    int nice_from = 0, nice_to = 0;
    uint64_t slice = 0;
    std::thread([&] {
      if (lowered_first) ASSERT_TRUE(lower_thread_priority());
      nice_from = own_nice();
      auto quick = prefer_quick_wakeups();
      ASSERT_TRUE(quick) << quick.error().message();
      nice_to = own_nice();
      slice = own_slice_ns();
    }).join();
    EXPECT_EQ(nice_to, nice_from) << "lowered first: " << lowered_first;
    if (slice != 0) EXPECT_EQ(slice, 100'000u) << "lowered first: " << lowered_first;
  }
  EXPECT_EQ(own_nice(), nice_before);
  EXPECT_EQ(own_slice_ns(), slice_before);
}

}  // namespace
}  // namespace hl::platform
