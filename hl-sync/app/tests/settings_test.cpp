// Settings and paths: profile choice and check, the tool's config.toml, the server's, hosts.
#include <gtest/gtest.h>

#include "hl/server/config.h"
#include "hl/sync/app/settings.h"
#include "hl/test_support/files.h"
#include "hl/test_support/scratch.h"

namespace hl::sync::app {
namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// Exercises the settings functions with values in tables and with real files in scratch
// directories. Refusals are mostly compared by their exact text or a piece of it, since users see
// these messages. The configuration test uses one folder in a fixed order: read while absent, then
// load, which creates it. The last test overrides HL_SYNC_DIR to reach the cases of an empty and a
// relative path.
TEST(Settings, ChooseAndCheckProfile) {
  // Both strings are present but empty, so the testing flag has to decide.
  EXPECT_EQ(choose_profile(std::string(), true, std::string()), "testing");
  EXPECT_EQ(choose_profile(std::string("work"), false, std::string("home")), "work");
  EXPECT_EQ(choose_profile(std::nullopt, true, std::string("home")), "home");
  EXPECT_EQ(choose_profile(std::nullopt, false, std::nullopt), "default");

  // One name for each refusal, in the order of the checks. The 33 letters are one over the limit,
  // and 'é' must be quoted whole although it takes two bytes.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", "profile name must not be empty"},
      {std::string(33, 'a'), "profile name too long (33 chars, max 32)"},
      {"_x", "profile name must start with a letter or digit, got '_'"},
      {"a b", "invalid character ' ' in profile name"},
      {"aé", "invalid character 'é' in profile name"},
      {"Work", "profile name must be lowercase"},
  };
  for (const auto& [name, reason] : names) EXPECT_EQ(check_profile_name(name).error(), reason) << name;
  for (const char* ok : {"default", "laptop-2", "my_profile", "2nd"}) EXPECT_TRUE(check_profile_name(ok)) << ok;
  // The longest name allowed, the counterpart of the 33 letters above.
  EXPECT_TRUE(check_profile_name(std::string(32, 'a')));
}

TEST(Settings, SyncConfigTemplateAndReading) {
  ScratchDir dir{"sync-config"};
  // Deliberately not created, so that the checks can tell which function brings it into being.
  const auto folder = dir.path() / "hl-sync";
  // Reading creates nothing.
  auto absent = read_sync_config(folder);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->first);
  EXPECT_FALSE(std::filesystem::exists(folder));

  // Must come after the read above: this call creates the folder and the template, whose content
  // has to parse to the default.
  auto loaded = load_sync_config(folder);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->first.pull);
  EXPECT_EQ(read_file(folder / "config.toml"), std::string(kSyncConfigTemplate));
  // Pins the template's length, so that an unintended change to it, even in white space, is
  // noticed.
  EXPECT_EQ(kSyncConfigTemplate.size(), 109u);

  // The second text says what to expect: empty for the default, "true" for pull switched on,
  // anything else for a piece of the error. The unrelated table [other] must be ignored.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"[daemon]\n", ""},
      {"", ""},
      {"[daemon]\npull = true\n[other]\nx = 1\n", "true"},
      {"[daemon]\npull = \"yes\"\n", "a boolean"},
      {"daemon = 3\n", "struct DaemonConfig"},
      {"[daemon\n", "TOML parse error"},
  };
  for (const auto& [text, expect] : texts) {
    auto c = parse_sync_config(text);
    if (expect.empty()) EXPECT_TRUE(c && !c->pull) << text;
    else if (expect == "true") EXPECT_TRUE(c && c->pull) << text;
    else EXPECT_NE(c.error().find(expect), std::string::npos) << text << " -> " << c.error();
  }
  // A folder named config.toml: nothing to read, and no template can be written.
  ScratchDir other{"sync-config-folder"};
  std::filesystem::create_directories(other.path() / "config.toml");
  EXPECT_FALSE(read_sync_config(other.path())->first);
  EXPECT_FALSE(load_sync_config(other.path()));
}

TEST(Settings, ServerConfig) {
  ScratchDir dir{"server-config"};
  const auto file = dir.file("config.toml");
  // Overwrites the same file for each text, so a result reflects only the text just given.
  auto read = [&](const std::string& text, bool testing = false) {
    write_file(file, text);
    return read_server_config(testing, file);
  };
  // A missing file isn't an error; the port then comes from the testing flag alone.
  auto missing = read_server_config(true, dir.file("nothing.toml"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->port, 5666);
  EXPECT_FALSE(missing->api_key);
  // 5600 is the default and shows that a value was ignored: 70000 and -1 are out of range, and
  // "5700" is a string. Port 0 is in range and is kept.
  const std::vector<std::pair<std::string, uint16_t>> ports = {
      {"port = 5700\n", 5700}, {"port = 70000\n", 5600}, {"port = -1\n", 5600}, {"port = \"5700\"\n", 5600}, {"port = 0\n", 0}};
  for (const auto& [text, port] : ports) EXPECT_EQ(read(text)->port, port) << text;
  EXPECT_FALSE(read("[auth]\napi_key = \"\"\n")->api_key);
  EXPECT_EQ(read("[auth]\napi_key = \"k 1\"\n")->api_key, "k 1");
  // Here auth is a string and not a table, which must read as no key, without an error.
  EXPECT_FALSE(read("auth = \"k\"\n")->api_key);
  // Broken syntax fails as a whole instead of falling back to the defaults.
  EXPECT_FALSE(read("port = [\n"));
}

TEST(Settings, HostsAndPaths) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.255.255", "::1"}) EXPECT_TRUE(is_local_host(h)) << h;
  for (const char* h : {"localhost.", "[::1]", "::ffff:127.0.0.1", "0.0.0.0", "example.org", "128.0.0.1"})
    EXPECT_FALSE(is_local_host(h)) << h;
  EXPECT_EQ(url_host("::1"), "[::1]");
  EXPECT_EQ(url_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(url_host("[::1]"), "[::1]");

  // These paths count as absolute on Linux; on Windows they lack a drive or share and would not.
  EXPECT_TRUE(check_sync_db("/s/dir", "/s/dir/dev/sync.db"));
  EXPECT_EQ(check_sync_db("/s/dir", "dev/sync.db").error(), "Sync db path must be absolute");
  // "/s/dirx" begins with the text "/s/dir" but is another folder, which shows that whole
  // components are compared.
  EXPECT_EQ(check_sync_db("/s/dir", "/s/dirx/sync.db").error(), "Sync db path must be in sync directory");

  test_support::ScopedEnv empty("HL_SYNC_DIR", "");
  EXPECT_EQ(*sync_dir(), std::filesystem::path());
  EXPECT_EQ(writable_sync_dir().error(), "Sync dir must be absolute");
  // Set on top of the empty value above. Locals are destroyed in reverse order, so this one goes
  // first.
  test_support::ScopedEnv relative("HL_SYNC_DIR", "rel/dir");
  EXPECT_EQ(*sync_dir(), std::filesystem::path("rel/dir"));
  EXPECT_FALSE(writable_sync_dir());
}

}  // namespace
}  // namespace hl::sync::app
