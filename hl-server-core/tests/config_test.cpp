/*
 * Pins down how settings travel from TOML text to an HLConfig and on to the web framework's
 * configuration. Text goes through parse_config, files through load_config_file, which also
 * creates a missing file, and load_config finds the file's folder. Whole records are compared with
 * HLConfig::defaults_for plus the expected change, so a stray effect on another field fails too.
 * The file tests work in scratch folders, and LoadConfigTest also redirects the known folders.
 */
#include "hl/server/config.h"

#include <gtest/gtest.h>

#include "folders_fixture.h"
#include "hl/server/dirs.h"

namespace hl::server {
namespace {

using testing::read_file;
using testing::write_file;

// Every line starts with #, so the file sets nothing by itself and the values come from the
// defaults in code.
constexpr std::string_view kDefaultFile =
    "### DEFAULT SETTINGS ###\n"
    "#address = \"127.0.0.1\"\n"
    "#port = 5600\n"
    "#cors = []\n"
    "#cors_regex = []\n"
    "#query_cache = true\n"
    "#query_timeout_secs = 300\n"
    "#\n"
    "#[auth]\n"
    "#\n"
    "#[custom_static]\n";

TEST(ConfigFile, DefaultFileIsWrittenByteForByteAndReadsBackAsDefaults) {
  testing::ScratchDir dir;
  // The folder "sub" does not exist yet, so loading must create it along with the file.
  auto path = dir.path() / "sub" / "config.toml";
  auto c = load_config_file("default", path);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(read_file(path), kDefaultFile);
  EXPECT_EQ(*c, HLConfig::defaults_for("default"));

  auto testing_path = dir.path() / "t.toml";
  auto t = load_config_file("testing", testing_path);
  ASSERT_TRUE(t);
  std::string expected(kDefaultFile);
  // The port is the one difference between the two profiles' files; the testing flag itself is not
  // written.
  expected.replace(expected.find("5600"), 4, "5666");
  EXPECT_EQ(read_file(testing_path), expected);
  EXPECT_EQ(t->port, 5666);
  EXPECT_TRUE(t->testing);

  // Another letter case is not the testing profile.
  auto other = load_config_file("Testing", dir.path() / "o.toml");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->port, 5600);
  EXPECT_FALSE(other->testing);
}

TEST(ConfigFile, ExistingFileIsNeverRewritten) {
  testing::ScratchDir dir;
  auto path = dir.path() / "config.toml";
  // This text differs from the default file, so filling in missing settings or rewriting the file
  // would show in the comparison below.
  write_file(path, "port = 7000\n");
  auto c = load_config_file("default", path);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->port, 7000);
  EXPECT_EQ(read_file(path), "port = 7000\n");
}

TEST(ConfigFile, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    // For a rejected text this is a fragment of the error message. For an accepted one, "key"
    // means that api_key must be "k1"; otherwise the record must equal the defaults.
    std::string detail;  // part of the record's effect or of the error
  };
  // The row with testing = true still expects plain defaults: unknown keys and tables are ignored,
  // and the file cannot switch the testing flag, which follows the profile. 70000 and -1 are
  // refused because a u16 ends at 65535 and has no sign.
  const Case cases[] = {
      {"", true, ""},
      {"# only a comment\n", true, ""},
      {std::string(kDefaultFile), true, ""},
      {"[auth]\n", true, ""},
      {"[auth]\napi_key = \"k1\"\n", true, "key"},
      {"testing = true\nunknown = [1, {a = 2}]\n[auth]\nother = 3\n[nested.table]\nx = 1\n", true, ""},
      {"port = 70000\n", false, "expected u16"},
      {"port = -1\n", false, "expected u16"},
      {"port = \"5600\"\n", false, "invalid type: string"},
      {"query_timeout_secs = -5\n", false, "expected u64"},
      {"query_memory_mib = -1\n", false, "expected u64"},
      {"query_memory_mib = \"1 GiB\"\n", false, "invalid type: string"},
      {"query_memory_total_mib = -1\n", false, "expected u64"},
      {"cors = \"http://a\"\n", false, "invalid type"},
      {"cors = [1]\n", false, "invalid type: integer"},
      {"auth = 5\n", false, "struct HLAuthConfig"},
      {"[custom_static]\npage = 3\n", false, "invalid type: integer"},
      {"address = \n", false, "line 1"},
      {"port = 1\nport = 2\n", false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text, "default");
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // A bad text that was accepted has already been reported above, and there is no error to read
    // from such a result.
    if (!c.ok && r.has_value()) continue;
    if (c.ok) {
      HLConfig expected = HLConfig::defaults_for("default");
      if (c.detail == "key") expected.auth.api_key = "k1";
      EXPECT_EQ(*r, expected) << c.text;
    } else {
      EXPECT_NE(r.error().find(c.detail), std::string::npos) << c.text << " -> " << r.error();
    }
  }
}

// TOML 1.1 forms are read like any other.
TEST(ConfigFile, Toml11FormsAreRead) {
  auto r = parse_config("address = \"127.0.0.\\x31\"\ncustom_static = {\n  page = \"/srv/p\",\n  other = \"/srv/o\",\n}\n"
                        "auth = { api_key = \"\\e\" }\n",
                        "default");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->address, "127.0.0.1");
  EXPECT_EQ(r->custom_static.at("page"), "/srv/p");
  EXPECT_EQ(r->custom_static.at("other"), "/srv/o");
  EXPECT_EQ(r->auth.api_key, std::optional<std::string>("\x1b"));
}

TEST(ConfigFile, FullRecordIsRead) {
  auto r = parse_config(
      "address = \"::1\"\nport = 1234\ncors = [\"http://a:1\"]\ncors_regex = [\"^x$\"]\nquery_cache = false\n"
      "query_timeout_secs = 12\nquery_memory_mib = 4096\nquery_memory_total_mib = 8192\n[auth]\napi_key = \"\"\n[custom_static]\nmy-page = \"/srv/p\"\n",
      "default");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->address, "::1");
  EXPECT_EQ(r->port, 1234);
  EXPECT_EQ(r->cors, std::vector<std::string>{"http://a:1"});
  EXPECT_EQ(r->cors_regex, std::vector<std::string>{"^x$"});
  EXPECT_FALSE(r->query_cache);
  EXPECT_EQ(r->query_timeout_secs, 12u);
  EXPECT_EQ(r->query_memory_mib, 4096u);
  EXPECT_EQ(r->query_memory_total_mib, std::optional<uint64_t>(8192));
  // The setting is in MiB and the result in bytes: 8192 * 2^20 = 2^33 = 8 * 2^30.
  EXPECT_EQ(query_memory_total_bytes(*r), uint64_t{8} << 30);
  // Unset, it is a share of the machine's memory.
  EXPECT_EQ(query_memory_total_bytes(HLConfig::defaults_for("default")), default_query_memory_total_bytes());
  EXPECT_GT(default_query_memory_total_bytes(), 0u);
  EXPECT_EQ(r->auth.api_key, std::optional<std::string>(""));
  EXPECT_EQ(r->custom_static.at("my-page"), "/srv/p");
  // to_toml writes what the reader reads back.
  EXPECT_EQ(parse_config(to_toml(*r), "default").value(), *r);
}

TEST(ConfigFile, FailuresAreFatalWithFixedMessagesAndTouchNothing) {
  testing::ScratchDir dir;
  auto bad = dir.path() / "config.toml";
  write_file(bad, "port = 70000\n");
  auto r = load_config_file("default", bad);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // parser's own detail free to vary.
  EXPECT_EQ(r.error().message.rfind("Failed to parse config file: ", 0), 0u) << r.error().message;
  EXPECT_EQ(read_file(bad), "port = 70000\n");

  // A folder at the file's path fails with the message for creating the file, not the one for
  // reading it.
  auto folder = dir.path() / "is-a-folder";
  std::filesystem::create_directories(folder);
  auto f = load_config_file("default", folder);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message.rfind("Unable to create config file: ", 0), 0u) << f.error().message;

  auto latin1 = dir.path() / "latin1.toml";
  // 0xE9 is a letter in Latin-1, but in UTF-8 it opens a three-byte sequence. The quote that
  // follows cannot continue it, so the text is invalid before any TOML is parsed.
  write_file(latin1, "address = \"caf\xE9\"\n");
  auto u = load_config_file("default", latin1);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message.rfind("Failed to read config as a string", 0), 0u);

  // The parent "file" is a regular file, so the folder for the configuration cannot be made.
  auto blocked = dir.path() / "file" / "config.toml";
  write_file(dir.path() / "file", "x");
  auto d = load_config_file("default", blocked);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message.rfind("Unable to create config dir: ", 0), 0u);
}

// An unset cell reads as "default". The first set decides the value, setting the same value again
// succeeds, and a different one fails without changing it.
TEST(Profile, WriteOnceCell) {
  ProfileCell cell;
  EXPECT_EQ(cell.get(), "default");
  ASSERT_TRUE(cell.set("work"));
  EXPECT_TRUE(cell.set("work"));
  auto conflict = cell.set("we\"ird\n");
  ASSERT_FALSE(conflict);
  // Both values are quoted and escaped, so a quote or a line break in a profile name cannot break
  // up the message.
  EXPECT_EQ(conflict.error().message, "set_profile called with conflicting value: existing=\"work\", new=\"we\\\"ird\\n\"");
  EXPECT_EQ(cell.get(), "work");
}

class LoadConfigTest : public testing::FoldersFixture {};

TEST_F(LoadConfigTest, ChoosesTheProfileFolderUnderLocal) {
  auto c = load_config("default");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(get_profile(), "default");
  EXPECT_EQ(read_file(local / "hourloom" / "hl-server-ng" / "config.toml"), kDefaultFile);
  EXPECT_EQ(config_file_name("default"), "config.toml");

  // With no Local folder, loading fails; the Roaming folder, though present, is not used in its
  // place.
  install(std::nullopt, roaming);
  auto none = load_config("default");
  ASSERT_FALSE(none);
}

TEST(FrameworkConfig, AddressMustBeAnIpLiteral) {
  HLConfig c = HLConfig::defaults_for("default");
  for (std::string ok : {"127.0.0.1", "0.0.0.0", "::1", "::"}) {
    c.address = ok;
    auto f = server_framework_config(c);
    ASSERT_TRUE(f) << ok;
    EXPECT_EQ(f->json_limit, 1'000'000'000u);
    EXPECT_EQ(f->data_form_limit, 1'000'000'000u);
  }
  // The last entry is given its length of 5 to keep the NUL and the "x" after it. A check that
  // stopped at the NUL would see the valid "::1".
  for (std::string bad : std::vector<std::string>{"localhost", "[::1]", " 127.0.0.1", "127.0.0.1:80", "01.2.3.4",
                                                  std::string("::1\0x", 5)}) {
    c.address = bad;
    auto f = server_framework_config(c);
    ASSERT_FALSE(f) << bad;
    EXPECT_NE(f.error().message.find("not an IP address"), std::string::npos);
  }
  c = HLConfig::defaults_for("testing");
  EXPECT_TRUE(server_framework_config(c)->development);
}

}  // namespace
}  // namespace hl::server
