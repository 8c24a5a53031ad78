// Environment values, the time zone setting and named threads.
#include "hl/platform/system.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "hl/platform/threads.h"
#include "hl/test_support/scratch.h"

namespace hl::platform {
namespace {

using hl::test_support::ScopedEnv;

TEST(Environment, ValueAsSetAndTextOnlyWhenValidUtf8) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9", std::nullopt},          // Latin-1
      {"\xed\xa0\x80", std::nullopt},      // a surrogate
  };
  for (const Case& c : cases) {
    // A row with nullopt runs with the variable unset. The name is used by this test alone within
    // the file, so no real setting gets in the way.
    ScopedEnv env("HL_PLATFORM_TEST_VALUE", c.value);
    EXPECT_EQ(env_value("HL_PLATFORM_TEST_VALUE"), c.value) << c.value.value_or("(unset)");
    // The text differs from the raw value just in the two rows that are not valid UTF-8: the lone
    // Latin-1 byte and the encoded surrogate U+D800.
    EXPECT_EQ(env_text("HL_PLATFORM_TEST_VALUE"), c.text) << c.value.value_or("(unset)");
  }
}

TEST(Environment, TimeZoneSettingDropsTheLeadingColon) {
  struct Case {
    std::optional<std::string> tz;
    std::optional<std::string> setting;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", ""}, {":", ""}, {":Europe/Berlin", "Europe/Berlin"}, {"UTC0", "UTC0"},
  };
  for (const Case& c : cases) {
    // The colon is dropped from the returned setting, so ":Europe/Berlin" reads as the bare zone
    // name.
    ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(time_zone_setting(), c.setting) << c.tz.value_or("(unset)");
  }
}

TEST(Threads, DetachedThreadRunsUnderItsNameCutToWhatTheSystemKeeps) {
  // Linux keeps 16 bytes for a thread name, the closing zero included. The first name has 24
  // characters and is cut to its first 15; the second fits whole.
  for (auto [name, shown] : {std::pair<std::string, std::string>{"hl-datastore-quick-check", "hl-datastore-qu"},
                             std::pair<std::string, std::string>{"short", "short"}}) {
    // Shared with the thread, which may still be leaving set_value when get() returns.
    auto seen = std::make_shared<std::promise<std::string>>();
    auto future = seen->get_future();
    auto started = start_detached_thread([seen] { seen->set_value(current_thread_name()); }, name, 256 * 1024);
    ASSERT_TRUE(started) << started.error().message();
    // A detached thread cannot be joined, so this wait is what shows that it ran.
    EXPECT_EQ(future.get(), shown);
  }
}

}  // namespace
}  // namespace hl::platform

namespace hl::platform {
namespace {

// Linux keeps the nice value per thread, so the thread id is asked about, not the process id.
int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(Threads, LoweredPriorityIsTheCallingThreadsOnly) {
  const int before = own_nice();
  int lowered_from = 0, lowered_to = 0;
  // Lowered on a thread of its own, because going back to a better nice value normally takes a
  // privilege and the test's thread would stay slow.
  std::thread([&] {
    lowered_from = own_nice();
    ASSERT_TRUE(lower_thread_priority());
    lowered_to = own_nice();
  }).join();
  // Nice values end at 19: starting from 0 gives 10, starting from 15 gives 19 and not 25.
  EXPECT_EQ(lowered_to, std::min(lowered_from + 10, 19));
  // A change that reached the whole process would show up here.
  EXPECT_EQ(own_nice(), before);
}

}  // namespace
}  // namespace hl::platform
