// config.toml: the default file byte for byte, the reader's shapes and error texts, the
// renderer's escapes, the atomic write through links, and loading without overwriting.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.h"
#include "hl/desk/config_edit.h"
#include "hl/models/text.h"

namespace hl::desk {
namespace {

using testing::ScopedEnv;
using testing::read_file;
using testing::write_file;

constexpr std::string_view kDefaultFileForAlice =
    "port = 5600\n"
    "discovery_paths = [\n"
    "  \"/home/alice/hl-modules\",\n"
    "  \"/home/alice/.local/share/Programs/Hourloom-Desk\",\n"
    "  \"/home/alice/.local/share/Programs/Hourloom\",\n"
    "]\n"
    "\n"
    "[autostart]\n"
    "enabled = true\n"
    "minimized = true\n"
    "modules = [\n"
    "  \"hl-watcher-afk\",\n"
    "  \"hl-watcher-window\"\n"
    "]\n"
    "\n"
    "[updates]\n"
    "auto_download = true\n";

TEST(DefaultConfig, FileWithAndWithoutHome) {
  {
    ScopedEnv home("HOME", "/home/alice");
    EXPECT_EQ(render_user_config(default_user_config()), kDefaultFileForAlice);
  }
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_TRUE(default_discovery_paths().empty());
  std::string expected(kDefaultFileForAlice);
  size_t from = expected.find("discovery_paths");
  size_t to = expected.find("[autostart]");
  expected.replace(from, to - from, "discovery_paths = []\n\n\n");
  EXPECT_EQ(render_user_config(default_user_config()), expected);
}

TEST(DefaultConfig, ReadsBackToTheDefaultRecord) {
  ScopedEnv home("HOME", "/home/alice");
  auto parsed = parse_user_config(kDefaultFileForAlice);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, default_user_config());
}

TEST(ParseUserConfig, OptionalPartsAndModuleForms) {
  auto r = parse_user_config(
      "port = 0\nextra = 1\ndiscovery_paths = []\n"
      "[autostart]\nenabled = false\nminimized = true\nunknown = \"x\"\n"
      "modules = [\"a\", { name = \"b\" }, { name = \"c\", args = \"--x 'y z'\", other = 3 }]\n"
      "[updates]\n"
      "[module_args]\nb = \"--b\"\n\"hl notify\" = \"\"\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->port, 0);
  EXPECT_FALSE(r->autostart.enabled);
  EXPECT_EQ(r->autostart.modules, (std::vector<ModuleEntry>{ModuleEntry::plain("a"), ModuleEntry::full("b", ""),
                                                             ModuleEntry::full("c", "--x 'y z'")}));
  EXPECT_TRUE(r->updates.auto_download);
  EXPECT_EQ(r->module_args, (std::map<std::string, std::string>{{"b", "--b"}, {"hl notify", ""}}));

  auto bare = parse_user_config("port = 5700\ndiscovery_paths = [\"/x\"]\n[autostart]\nenabled = true\n"
                                "minimized = false\nmodules = []\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->updates.auto_download);
  EXPECT_TRUE(bare->module_args.empty());
  EXPECT_EQ(bare->discovery_paths, std::vector<fs::path>{"/x"});
}

TEST(ParseUserConfig, RefusedFilesAndTheirTexts) {
  const std::string good_autostart = "[autostart]\nenabled = true\nminimized = true\nmodules = []\n";
  const std::string head = "port = 5600\ndiscovery_paths = []\n";
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"", "missing field `port`"},
      {"discovery_paths = []\n" + good_autostart, "missing field `port`"},
      {"port = 5600\n" + good_autostart, "missing field `discovery_paths`"},
      {head, "missing field `autostart`"},
      {head + "[autostart]\nminimized = true\nmodules = []\n", "missing field `enabled`"},
      {head + "[autostart]\nenabled = true\nmodules = []\n", "missing field `minimized`"},
      {head + "[autostart]\nenabled = true\nminimized = true\n", "missing field `modules`"},
      {"port = 65536\ndiscovery_paths = []\n" + good_autostart, "invalid value: integer `65536`, expected u16"},
      {"port = -1\ndiscovery_paths = []\n" + good_autostart, "invalid value: integer `-1`, expected u16"},
      {"port = \"5600\"\ndiscovery_paths = []\n" + good_autostart, "invalid type: string \"5600\", expected u16"},
      {"port = 1.5\ndiscovery_paths = []\n" + good_autostart, "invalid type: floating point `1.5`, expected u16"},
      {"port = 1\ndiscovery_paths = \"/x\"\n" + good_autostart, "invalid type: string \"/x\", expected a sequence"},
      {"port = 1\ndiscovery_paths = [1]\n" + good_autostart, "invalid type: integer `1`, expected path string"},
      {head + "autostart = 1\n", "invalid type: integer `1`, expected struct AutostartConfig"},
      {head + "[autostart]\nenabled = 1\nminimized = true\nmodules = []\n", "invalid type: integer `1`, expected a boolean"},
      {head + "[autostart]\nenabled = true\nminimized = true\nmodules = [5]\n",
       "data did not match any variant of untagged enum ModuleEntry"},
      {head + "[autostart]\nenabled = true\nminimized = true\nmodules = [{ args = \"x\" }]\n",
       "data did not match any variant of untagged enum ModuleEntry"},
      {head + "[autostart]\nenabled = true\nminimized = true\nmodules = {}\n", "invalid type: map, expected a sequence"},
      {head + "module_args = 3\n" + good_autostart, "invalid type: integer `3`, expected a map"},
      {head + good_autostart + "[module_args]\nx = 3\n", "invalid type: integer `3`, expected a string"},
      {head + "updates = []\n" + good_autostart, "invalid type: sequence, expected struct UpdatesConfig"},
      {head + good_autostart + "[updates]\nauto_download = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {"port = = 3", "TOML parse error at line 1, column "},
  };
  for (const auto& c : cases) {
    auto r = parse_user_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.text << "\n=> " << r.error();
  }
}

TEST(RenderUserConfig, EscapesOrderAndFullEntries) {
  EXPECT_EQ(models::toml_escaped("a\"b\\c\td\n\x01\x7f\b\f\r\xc3\xa9"), "a\\\"b\\\\c\\td\\n\\u0001\\u007F\\b\\f\\r\xc3\xa9");

  UserConfig c = default_user_config();
#ifdef _WIN32
  const fs::path no_text(L"/bad\xd800");  // a lone surrogate
#else
  const fs::path no_text("/bad\xff");
#endif
  c.discovery_paths = {"/odd \"dir\"", no_text};  // a path without text is written as ""
  c.autostart.modules = {ModuleEntry::full("q\"uote", ""), ModuleEntry::plain("tab\tname")};
  c.module_args = {{"b", "--x"}, {"a", "\\"}};
  std::string text = render_user_config(c);
  EXPECT_NE(text.find("  \"/odd \\\"dir\\\"\",\n  \"\",\n]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("modules = [\n  { name = \"q\\\"uote\", args = \"\" },\n  \"tab\\tname\"\n]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("auto_download = true\n\n[module_args]\n\"a\" = \"\\\\\"\n\"b\" = \"--x\"\n"), std::string::npos)
      << text;

  auto back = parse_user_config(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->autostart.modules, c.autostart.modules);
  EXPECT_EQ(back->module_args, c.module_args);

  c.autostart.modules.clear();
  EXPECT_NE(render_user_config(c).find("modules = [\n]\n\n[updates]"), std::string::npos);
}

class AtomicWrite : public testing::ScratchTest {
 protected:
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(AtomicWrite, ReplacesTheTargetsOfAbsoluteAndRelativeLinks) {
  if (!testing::kCanMakeLinks) GTEST_SKIP() << testing::kNoLinksReason;
  fs::path real_dir = root / "real";
  fs::create_directories(real_dir);
  write_file(real_dir / "config.toml", "old");
  fs::create_symlink(real_dir / "config.toml", root / "abs.toml");
  ASSERT_TRUE(write_file_atomically(root / "abs.toml", "new"));
  EXPECT_TRUE(fs::is_symlink(root / "abs.toml"));
  EXPECT_EQ(read_file(real_dir / "config.toml"), "new");

  // A relative target is taken from the link's own folder, through a chain of two links.
  fs::create_directories(root / "links");
  fs::create_symlink("../real/config.toml", root / "links" / "first.toml");
  fs::create_symlink("first.toml", root / "links" / "second.toml");
  ASSERT_TRUE(write_file_atomically(root / "links" / "second.toml", "newer"));
  EXPECT_TRUE(fs::is_symlink(root / "links" / "second.toml"));
  EXPECT_EQ(read_file(real_dir / "config.toml"), "newer");
  EXPECT_EQ(names_in(real_dir), std::vector<std::string>{"config.toml"});
}

TEST_F(AtomicWrite, NeverWritesThroughAPlantedTemporaryName) {
  const fs::path target = root / "config.toml";
  const fs::path tmp = root / (".config.toml.tmp-" + std::to_string(::getpid()));
  const fs::path victim = root / "victim";
  write_file(victim, "precious");
  if (testing::kCanMakeLinks) {
    fs::create_symlink(victim, tmp);
    ASSERT_TRUE(write_file_atomically(target, "content"));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(target), "content");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }

  // A stale file of an earlier process with the same id is not written into either.
  write_file(tmp, "stale");
  fs::create_hard_link(tmp, root / "stale-link");
  ASSERT_TRUE(write_file_atomically(target, "again"));
  EXPECT_EQ(read_file(root / "stale-link"), "stale");
  EXPECT_EQ(read_file(target), "again");
}

TEST_F(AtomicWrite, KeepsPermissionsAndLeavesNothingAfterAFailure) {
  const fs::path target = root / "config.toml";
  write_file(target, "old");
  constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(target, kReadOnly);
  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, kReadOnly);
  EXPECT_EQ(read_file(target), "new");

  // The rename fails: the target is a non-empty folder.
  const fs::path folder_target = root / "taken";
  fs::create_directories(folder_target / "inside");
  auto r = write_file_atomically(folder_target, "x");
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"Local", "Roaming", "config.toml", "taken"}));

  // A missing folder: nothing is created.
  EXPECT_FALSE(write_file_atomically(root / "no" / "config.toml", "x"));
  EXPECT_FALSE(fs::exists(root / "no"));
}

class LoadUserConfig : public testing::ScratchTest {
 protected:
  ScopedEnv home_{"HOME", "/home/alice"};
  fs::path path() const { return root / "desk" / "config.toml"; }
};

TEST_F(LoadUserConfig, MissingFileGetsTheDefaultsWrittenThenReadBack) {
  auto first = load_user_config_at(path());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->first_run);
  EXPECT_FALSE(first->warning);
  EXPECT_EQ(first->config, default_user_config());
  EXPECT_EQ(read_file(path()), kDefaultFileForAlice);

  auto second = load_user_config_at(path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->first_run);
  EXPECT_EQ(second->config, first->config);
}

TEST_F(LoadUserConfig, MalformedFileKeepsItsBytesAndGivesTheDefaults) {
  const std::string text = "# mine\nport = 5700\ndiscovery_paths = []\n";  // no [autostart]
  write_file(path(), text);
  auto loaded = load_user_config_at(path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->first_run);
  EXPECT_TRUE(loaded->malformed);
  EXPECT_EQ(loaded->config, default_user_config());
  EXPECT_EQ(loaded->config.port, 5600);
  EXPECT_EQ(*loaded->warning, "Failed to parse config file: missing field `autostart`. Using default config.");
  EXPECT_EQ(read_file(path()), text);
}

TEST_F(LoadUserConfig, AFileThatCannotBeReadIsNeverReplaced) {
  // A folder in the file's place cannot be read; a link loop cannot even be looked at; a file
  // in another encoding is not text. None of them counts as missing.
  fs::create_directories(path());
  auto folder = load_user_config_at(path());
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->first_run);
  EXPECT_FALSE(folder->malformed);
  EXPECT_EQ(folder->config, default_user_config());
  EXPECT_EQ(folder->warning->rfind("Failed to read config file: ", 0), 0u) << *folder->warning;
  EXPECT_TRUE(fs::is_directory(path()));
  fs::remove(path());

  if (testing::kCanMakeLinks) {
    fs::create_symlink("loop-b", root / "desk" / "loop-a");
    fs::create_symlink("loop-a", root / "desk" / "loop-b");
    fs::create_symlink("loop-a", path());
    auto loop = load_user_config_at(path());
    ASSERT_TRUE(loop);
    EXPECT_FALSE(loop->first_run);
    ASSERT_TRUE(loop->warning);
    EXPECT_NE(loop->warning->find("os error 40"), std::string::npos) << *loop->warning;
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(fs::read_symlink(path()), "loop-a");
    fs::remove(path());
  }

  write_file(path(), "port = 5700 # caf\xe9\n");
  auto latin1 = load_user_config_at(path());
  ASSERT_TRUE(latin1);
  EXPECT_EQ(*latin1->warning, "Failed to read config file: stream did not contain valid UTF-8. Using default config.");
  EXPECT_EQ(read_file(path()), "port = 5700 # caf\xe9\n");
}

TEST_F(LoadUserConfig, ADanglingLinkIsMissingAndItsTargetIsCreated) {
  if (!testing::kCanMakeLinks) GTEST_SKIP() << testing::kNoLinksReason;
  fs::create_directories(root / "desk");
  fs::create_symlink(root / "elsewhere.toml", path());
  auto loaded = load_user_config_at(path());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->first_run);
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(read_file(root / "elsewhere.toml"), kDefaultFileForAlice);
}

}  // namespace
}  // namespace hl::desk
