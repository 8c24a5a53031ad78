// Windows: PATH is split on ';' with double quotes keeping a ';' and removed, and a program
// is a file ending in ".exe".
#include "hl/platform/programs.h"

#include <gtest/gtest.h>

namespace hl::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsPrograms, SearchPathSplitsOnSemicolonsOutsideQuotes) {
  struct Case {
    std::string value;
    std::vector<fs::path> dirs;
  };
  const std::vector<Case> cases = {
      {"C:\\bin;D:\\tools", {"C:\\bin", "D:\\tools"}},
      {"\"C:\\odd;name\";D:\\x", {"C:\\odd;name", "D:\\x"}},
      {"C:\\a;;C:\\b;", {"C:\\a", "", "C:\\b", ""}},
      {"\"C:\\Program Files\\x\"", {"C:\\Program Files\\x"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_search_path(c.value), c.dirs) << c.value;
}

TEST(WindowsPrograms, ProgramsEndInDotExe) {
  EXPECT_EQ(program_name("hl-watch-window.exe"), "hl-watch-window");
  for (const char* name : {"hl-watch-window", "hl-watch-window.EXE", "hl-x.exe.txt", ".exe", "hl-x.bat"})
    EXPECT_EQ(program_name(name), std::nullopt) << name;
}

}  // namespace
}  // namespace hl::platform
