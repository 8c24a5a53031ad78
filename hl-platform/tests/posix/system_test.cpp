// Environment values and the time zone setting.
#include "hl/platform/system.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", ""}, {":", ""}, {":Europe/Berlin", "Europe/Berlin"}, {"UTC0", "UTC0"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(time_zone_setting(), c.setting) << c.tz.value_or("(unset)");
  }
}

}  // namespace
}  // namespace hl::platform
