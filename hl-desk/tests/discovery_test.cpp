#include "modules/discovery.h"

#include <gtest/gtest.h>

#include "module_fixture.h"

namespace hl::desk::manager {
namespace {

using Paths = std::vector<fs::path>;

TEST(PathDirs, SplitsOnTheSystemsSeparatorKeepingEmptyParts) {
  struct Case {
    std::string value;
    Paths dirs;
  };
#ifdef _WIN32
  // ';' outside double quotes, which are removed.
  const std::vector<Case> cases = {{"C:\\a;C:\\b c;;\"D:\\x;y\"", {"C:\\a", "C:\\b c", "", "D:\\x;y"}},
                                   {"", {""}},
                                   {"C:\\a;", {"C:\\a", ""}}};
#else
  const std::vector<Case> cases = {{"/a:/b c::/d", {"/a", "/b c", "", "/d"}}, {"", {""}}, {"/a:", {"/a", ""}}};
#endif
  for (const auto& c : cases) EXPECT_EQ(path_dirs(c.value), c.dirs) << c.value;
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
  // A program file: `p` with the system's program suffix (".exe" on Windows).
  fs::path make(const fs::path& p) { return make_file(p.string() + std::string(testing::kProgramSuffix)); }
  // A file named exactly `p`.
  fs::path make_file(const fs::path& p, bool executable = true) {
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
  const auto program = [](const fs::path& p) { return fs::path(p.string() + std::string(testing::kProgramSuffix)); };
  const std::map<std::string, fs::path> expected = {
      {"hl-watcher-afk", program(prog / "hl-watcher-afk")},
      {"hl-watcher-window", program(conf / "hl-watcher-window")},
      {"hl-only-on-path", program(path / "hl-only-on-path")},
      {"hl-nested", program(path / "hl-extra" / "hl-deep" / "hl-nested")},
  };
  EXPECT_EQ(found, expected);
}

// Linux: an executable file without a suffix; Windows: a file ending in ".exe".
TEST_F(DiscoveryTest, OnlyProgramsWithThePrefixAreModules) {
  const fs::path dir = root / "mods";
  const fs::path good = make(dir / "hl-good");
  make(dir / "HL-upper");
  make(dir / "xhl-inner");
  make_file(dir / "hl-script.sh");
  make_file(dir / "hl-notes.EXE");
#ifdef _WIN32
  make_file(dir / "hl-no-suffix");
  make_file(dir / "hl-x.exe.txt");
#else
  make_file(dir / "hl-plain-file", false);
#endif
  for (const char* own : {"hl-desk", "hl-qt", "hl-cli", "hl-client-cmd", "hl-server", "hl-server-ng"}) make(dir / own);
  fs::create_directories(dir / "hl-empty-folder");
  std::map<std::string, fs::path> expected = {{"hl-good", good}};
  if (testing::kCanMakeLinks) {
    fs::create_symlink(dir / "hl-good", dir / "hl-link");       // links are followed
    fs::create_symlink(dir / "hl-missing", dir / "hl-dangling");  // and skipped when they lead nowhere
    expected.emplace("hl-link", dir / "hl-link");
  }

  auto found = discover_modules({root / "nowhere", "", dir, dir});
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(is_excluded_name("hl-desk"));
  EXPECT_FALSE(is_excluded_name("hl-desk-helper"));
}

}  // namespace
}  // namespace hl::desk::manager
