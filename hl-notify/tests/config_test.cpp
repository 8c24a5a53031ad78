// The settings record: the default file, both readers and the loading of the local file.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>

#include "fixture.h"
#include "hl/notify/config.h"

namespace hl::notify {
namespace {

using models::Json;

// Compared byte for byte, so key order, indentation and the final line break all count. The text
// begins right after the opening parenthesis because a line break there would become part of it.
constexpr std::string_view kDefaultFile = R"(enabled = false
hourly_checkins = true
new_day_greetings = true
server_monitoring = true
productivity_score = true
http_port = 0

[[alerts]]
category = "All"
label = "All"
thresholds_minutes = [
    60,
    120,
    240,
    360,
    480,
]
positive = false

[[alerts]]
category = "Media > Social Media"
label = "🐦 Social Media"
thresholds_minutes = [
    15,
    30,
    60,
]
positive = false

[[alerts]]
category = "Media"
label = "📺 Media"
thresholds_minutes = [
    30,
    60,
    120,
    240,
]
positive = false

[[alerts]]
category = "Work"
label = "💼 Work"
thresholds_minutes = [
    15,
    30,
    60,
    120,
    240,
]
positive = true
)";

TEST(Config, DefaultFileIsWrittenOnceAndReadsBackAsTheDefaults) {
  // The writer is checked against fixed text and the reader against the defaults, so matching
  // mistakes in both cannot cancel out.
  EXPECT_EQ(config_to_toml(NotificationConfig::defaults()), kDefaultFile);
  auto read = read_config_toml(kDefaultFile);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, NotificationConfig::defaults());

  testing::ScratchHome home;
  // With no path given, the loader chooses the file below the scratch home's configuration folder.
  auto first = load_local_config(std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->path, home.config() / "hourloom" / "hl-notify" / "config.toml");
  EXPECT_EQ(testing::read_file(first->path), kDefaultFile);

  // An existing file is read, never replaced; a named file in a missing folder is created.
  testing::write_file(first->path, "enabled = true\nalerts = []\n");
  auto second = load_local_config(std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->config.enabled);
  // A list given as empty stays empty, whereas hourly_checkins, which the file leaves out, takes
  // its default of true.
  EXPECT_TRUE(second->config.alerts.empty());
  EXPECT_TRUE(second->config.hourly_checkins);
  auto named = load_local_config(home.root() / "elsewhere" / "n.toml");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(testing::read_file(home.root() / "elsewhere" / "n.toml"), kDefaultFile);
}

// Every case checks two things: how the message begins, and that the user's file still has the
// bytes it had, not the defaults.
TEST(Config, BadFilesFailWithTheirMessageAndStayAsTheyWere) {
  testing::ScratchHome home;
  const auto path = home.root() / "config.toml";
  struct Case {
    std::string text;
    std::string error;  // what the message holds after "Failed to parse config file <path>: "
  };
  // The minutes limit is the largest whose milliseconds fit a signed 64-bit integer:
  // 153722867280912 * 60000 is 9223372036854720000, and one minute more passes
  // 9223372036854775807.
  const std::vector<Case> cases = {
      {"enabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"http_port = 70000\n", "invalid value: integer `70000`, expected u16"},
      {"http_port = -1\n", "invalid value: integer `-1`, expected u16"},
      {"[[alerts]]\ncategory = \"All\"\nthresholds_minutes = [1]\n", "missing field `positive`"},
      {"[[alerts]]\ncategory = \"All\"\nthresholds_minutes = [153722867280913]\npositive = true\n",
       "invalid value: integer `153722867280913`, expected minutes from 0 to 153722867280912"},
      {"alerts = [[\"All\", \"All\", [1]]]\n", "invalid length 3, expected struct AlertConfig with 4 elements"},
      {"enabled = \n", "TOML parse error at line 1"},
  };
  for (const Case& c : cases) {
    testing::write_file(path, c.text);
    auto r = load_local_config(path);
    ASSERT_FALSE(r) << c.text;
    // Only the beginning is compared, so the parser may add its own detail after the expected
    // text.
    EXPECT_EQ(r.error().rfind("Failed to parse config file " + path.string() + ": " + c.error, 0), 0u) << r.error();
    EXPECT_EQ(testing::read_file(path), c.text);
  }
  // Unknown keys are ignored; in TOML an alert array may carry further elements.
  testing::write_file(path, "sound = true\nalerts = [[\"All\", \"A\", [1], true, 9]]\n");
  // The JSON reader is stricter: the test of the server setting expects a fifth alert element to
  // be refused.
  auto lenient = load_local_config(path);
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(lenient->config.alerts, (std::vector<AlertConfig>{{"All", "A", {1}, true}}));

  // The byte 0xff never occurs in UTF-8, so this fails while reading, and the message says read
  // rather than parse.
  testing::write_file(path, std::string("enabled = \"\xff\"\n"));
  auto binary = load_local_config(path);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), "Failed to read config file " + path.string() + ": stream did not contain valid UTF-8");

  // Only a file that does not exist is missing: a path that cannot be read is an error, and
  // nothing is written there.
  const auto folder = home.root() / "a-folder.toml";
  // A directory at the path exists but has no file content to read.
  std::filesystem::create_directories(folder);
  auto dir = load_local_config(folder);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().rfind("Failed to read config file " + folder.string() + ": ", 0), 0u) << dir.error();
#ifndef _WIN32  // a folder that its owner may not enter has no Windows counterpart here
  // Root passes permission checks, so the locked folder would not produce the error for it.
  if (::geteuid() != 0) {
    const auto locked = home.root() / "locked" / "config.toml";
    testing::write_file(locked, "enabled = true\n");
    ::chmod(locked.parent_path().c_str(), 0);
    // Mode 0 on the folder hides whether the file exists, and that must not be taken for a missing
    // file. The mode is restored before the assertions, since a failing one leaves the test and
    // would keep the scratch folder locked.
    auto r = load_local_config(locked);
    ::chmod(locked.parent_path().c_str(), 0755);
    ASSERT_FALSE(r);
    // The loader did not put the default file in place of the one it could not reach.
    EXPECT_EQ(testing::read_file(locked), "enabled = true\n");
  }
#endif
}

// Keys that the value leaves out come from the defaults, not from settings loaded earlier.
TEST(Config, ServerSettingReplacesTheRecordWhole) {
  struct Case {
    Json value;
    std::string error;  // empty: read
  };
  // An array fills the fields by position: [true] sets enabled and leaves the rest at their
  // defaults, while eight elements are too many for seven fields. Explicit null is an error for
  // enabled, not a request for the default.
  const std::vector<Case> cases = {
      {Json{{"enabled", true}}, ""},
      {Json{{"enabled", "true"}}, "invalid type: string \"true\", expected a boolean"},
      {Json{{"enabled", nullptr}}, "invalid type: null, expected a boolean"},
      {Json::array({true}), ""},
      {Json::array({true, Json::array(), true, true, true, true, 1, 2}),
       "invalid length 8, expected struct NotificationConfig with 7 elements"},
      {Json(5), "invalid type: integer `5`, expected struct NotificationConfig"},
      {Json{{"alerts", Json::array({Json{{"category", "All"}, {"thresholds_minutes", {1.5}}, {"positive", true}}})}},
       "invalid type: floating point `1.5`, expected u64"},
      {Json{{"alerts", Json::array({Json::array({"All", "A", {1}, true, 1})})}},
       "invalid length 5, expected struct AlertConfig with 4 elements"},
  };
  for (const Case& c : cases) {
    auto r = read_config_json(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.value.dump() << ": " << r.error();
      // All readable cases mean the same record, the defaults with enabled turned on. As enabled
      // is off by default, a reader that ignored the value would fail here.
      NotificationConfig expected = NotificationConfig::defaults();
      expected.enabled = true;
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r) << c.value.dump();
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Unlike enabled, a label may be null and then counts as absent; alert_state falls back to the
  // category in that case.
  auto labelled = read_config_json(Json{{"alerts", Json::array({Json{{"category", "Work"}, {"label", nullptr}, {"thresholds_minutes", {1}}, {"positive", false}}})}});
  ASSERT_TRUE(labelled) << labelled.error();
  EXPECT_FALSE(labelled->alerts.at(0).label);
}

}  // namespace
}  // namespace hl::notify
