// The environment as the system keeps it on Windows.
#include <gtest/gtest.h>

#include "hl/platform/system.h"
#include "hl/test_support/scratch.h"

namespace hl::platform {
namespace {

// The C runtime removes a variable it is given an empty value for; the system keeps it.
TEST(WindowsEnvironment, AnEmptyValueIsSetNotRemoved) {
  test_support::ScopedEnv unset("HL_PLATFORM_TEST_EMPTY", std::nullopt);
  ASSERT_TRUE(set_env("HL_PLATFORM_TEST_EMPTY", ""));
  EXPECT_EQ(env_value("HL_PLATFORM_TEST_EMPTY"), "");
  ASSERT_TRUE(set_env("HL_PLATFORM_TEST_EMPTY", "x"));
  EXPECT_EQ(env_value("HL_PLATFORM_TEST_EMPTY"), "x");
  unset_env("HL_PLATFORM_TEST_EMPTY");
  EXPECT_EQ(env_value("HL_PLATFORM_TEST_EMPTY"), std::nullopt);

  // An empty TZ is a setting (UTC to its readers), not the absence of one.
  test_support::ScopedEnv tz("TZ", "");
  EXPECT_EQ(time_zone_setting(), "");
}

}  // namespace
}  // namespace hl::platform
