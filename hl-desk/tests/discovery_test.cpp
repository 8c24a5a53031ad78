#include "modules/discovery.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace hl::desk::manager {
namespace {

using Paths = std::vector<fs::path>;

TEST(PathDirs, SplitsOnColonsKeepingEmptyParts) {
  EXPECT_EQ(path_dirs("/a:/b c::/d"), (Paths{"/a", "/b c", "", "/d"}));
  EXPECT_EQ(path_dirs(""), (Paths{""}));
  EXPECT_EQ(path_dirs("/a:"), (Paths{"/a", ""}));
}

TEST(SearchDirs, ProgramFoldersThenConfiguredFromLastThenPath) {
  // /conf2 is already on PATH and keeps its place there; /prog is moved out of PATH.
  auto dirs = search_dirs({"/p1", "/prog", "/conf2", "/p2"}, {"/conf1", "/conf2", "/conf3"}, {"/prog", "/prog/.."});
  EXPECT_EQ(dirs, (Paths{"/prog/..", "/prog", "/conf3", "/conf1", "/p1", "/conf2", "/p2"}));
  // The same folder spelt with a doubled separator is the same path.
  EXPECT_EQ(search_dirs({"/a/b"}, {"/a//b"}, {}), (Paths{"/a/b"}));
}

class DiscoveryTest : public testing::ScratchTest {
 protected:
  fs::path make(const fs::path& p, bool executable = true) {
    testing::write_file(p, "#!/bin/sh\nexit 0\n");
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
};

TEST_F(DiscoveryTest, EarlierFolderWinsAndOnlyHlFoldersAreEntered) {
  const fs::path prog = root / "prog", conf = root / "conf", path = root / "path";
  make(prog / "hl-watcher-afk");
  make(conf / "hl-watcher-afk");
  make(conf / "hl-watcher-window");
  make(path / "hl-watcher-window");
  make(path / "hl-only-on-path");
  make(path / "hl-extra" / "hl-deep" / "hl-nested");  // hl- folders at any depth
  make(path / "tools" / "hl-hidden");                 // other folders are not entered
  make(prog / "hl-sub" / "hl-watcher-afk");           // a sub-folder loses to the folder's own file

  auto found = discover_modules({prog, conf, path});
  const std::map<std::string, fs::path> expected = {
      {"hl-watcher-afk", prog / "hl-watcher-afk"},
      {"hl-watcher-window", conf / "hl-watcher-window"},
      {"hl-only-on-path", path / "hl-only-on-path"},
      {"hl-nested", path / "hl-extra" / "hl-deep" / "hl-nested"},
  };
  EXPECT_EQ(found, expected);
}

TEST_F(DiscoveryTest, OnlyExecutableFilesWithThePrefixAndNoSuffixAreModules) {
  const fs::path dir = root / "mods";
  make(dir / "hl-good");
  make(dir / "HL-upper");
  make(dir / "xhl-inner");
  make(dir / "hl-script.sh");
  make(dir / "hl-notes.EXE");
  make(dir / "hl-plain-file", false);
  for (const char* own : {"hl-desk", "hl-qt", "hl-cli", "hl-client-cmd", "hl-server", "hl-server-ng"}) make(dir / own);
  fs::create_symlink(dir / "hl-good", dir / "hl-link");       // links are followed
  fs::create_symlink(dir / "hl-missing", dir / "hl-dangling");  // and skipped when they lead nowhere
  fs::create_directories(dir / "hl-empty-folder");

  auto found = discover_modules({root / "nowhere", "", dir, dir});
  const std::map<std::string, fs::path> expected = {{"hl-good", dir / "hl-good"}, {"hl-link", dir / "hl-link"}};
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(is_excluded_name("hl-desk"));
  EXPECT_FALSE(is_excluded_name("hl-desk-helper"));
}

}  // namespace
}  // namespace hl::desk::manager
