// Environment values, the time zone setting and the processors a confined thread may use.
#include "hl/platform/system.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hl/test_support/scratch.h"

namespace hl::platform {
namespace {

using hl::test_support::ScopedEnv;

TEST(Environment, ValueAsSetAndTextOnlyWhenValidUtf8) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> text;
  };
  // Unset and empty stay apart in both calls. In the fourth row the byte e9 opens a three-byte
  // sequence that never follows, so the raw value comes back unchanged while the text is absent.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9", std::nullopt},          // Latin-1
      {"\xed\xa0\x80", std::nullopt},      // a surrogate
  };
  for (const Case& c : cases) {
    ScopedEnv env("HL_PLATFORM_TEST_VALUE", c.value);
    EXPECT_EQ(env_value("HL_PLATFORM_TEST_VALUE"), c.value) << c.value.value_or("(unset)");
    EXPECT_EQ(env_text("HL_PLATFORM_TEST_VALUE"), c.text) << c.value.value_or("(unset)");
  }
}

TEST(Environment, TimeZoneSettingDropsTheLeadingColon) {
  struct Case {
    std::optional<std::string> tz;
    std::optional<std::string> setting;
  };
  // A lone colon gives an empty setting, not an absent one, and a value without a colon passes
  // unchanged.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", ""}, {":", ""}, {":Europe/Berlin", "Europe/Berlin"}, {"UTC0", "UTC0"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(time_zone_setting(), c.setting) << c.tz.value_or("(unset)");
  }
}

// A process pinned to some processors (taskset, a container's share) counts only those.
TEST(Processors, UsableCountIsWhatTheThreadMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_processor_count(), static_cast<size_t>(CPU_COUNT(&all)));
  // Processor numbers need not start at 0 or be consecutive: a process confined to 4 and 6 gets
  // {4, 6}, and the threads below may pick only from these.
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  // Where one processor is allowed, the second round repeats the count of 1 instead of reading
  // past the end of the list.
  for (size_t keep : {size_t{1}, std::min<size_t>(2, allowed.size())}) {
    size_t seen = 0;
    // The narrowed set belongs to this short-lived thread, so the test's own thread keeps all its
    // processors. If the pinning fails, ASSERT_EQ leaves only the lambda, and seen stays 0 and
    // fails the check below.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &some);
      ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof some, &some), 0);
      seen = usable_processor_count();
    }).join();
    EXPECT_EQ(seen, keep);
  }
}

}  // namespace
}  // namespace hl::platform
