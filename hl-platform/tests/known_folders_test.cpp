/*
 * Checks where the user's folders are found on a system with XDG variables and what replaces that
 * lookup. The first two tests change the environment through EnvGuard, which restores it when the
 * test ends, and ask one SystemKnownFolders again after each change, so an answer remembered from
 * before would fail. The last test swaps the process-wide provider and has to put the system's
 * back, because other tests share it.
 */
#include "hl/platform/known_folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using hl::platform::SystemKnownFolders;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // A null value removes the variable. The old value is copied first, since setenv may invalidate
  // the pointer from getenv.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    // Goes backwards because a name may be set twice: XDG_DATA_HOME is saved first with its
    // outside value, then as "/x/data", and the outside value has to be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

fs::path fresh_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("hl-platform-" + name + "-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(KnownFolders, XdgVariablesWinAndRelativeOnesAreIgnored) {
  EnvGuard env;
  env.set("HOME", "/home/u");
  env.set("XDG_DATA_HOME", "/x/data");
  env.set("XDG_CONFIG_HOME", "/x/config");
  SystemKnownFolders k;
  EXPECT_EQ(k.local_app_data(), fs::path("/x/data"));
  EXPECT_EQ(k.roaming_app_data(), fs::path("/x/config"));
  EXPECT_EQ(k.home(), fs::path("/home/u"));

  // The XDG rules ask for absolute paths, so a relative value counts as unset.
  env.set("XDG_DATA_HOME", "relative/data");
  env.set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(k.local_app_data(), fs::path("/home/u/.local/share"));
  EXPECT_EQ(k.roaming_app_data(), fs::path("/home/u/.config"));
}

TEST(KnownFolders, DownloadsFromUserDirsElseDefault) {
  EnvGuard env;
  auto home = fresh_dir("home");
  env.set("HOME", home.c_str());
  env.set("XDG_CONFIG_HOME", nullptr);
  SystemKnownFolders k;
  EXPECT_EQ(k.downloads(), home / "Downloads");

  fs::create_directories(home / ".config");
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // downloads() reads it.
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  // $HOME in the file is replaced by the variable set above.
  EXPECT_EQ(k.downloads(), home / "Telechargements");

  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/data/dl\"\n";
  EXPECT_EQ(k.downloads(), fs::path("/data/dl"));

  // A relative value is not a folder the user named: the default stands.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"dl\"\n";
  EXPECT_EQ(k.downloads(), home / "Downloads");
  fs::remove_all(home);
}

TEST(KnownFolders, InstalledLayerReplacesTheSystemUntilRemoved) {
  auto fake = std::make_shared<hl::platform::FixedKnownFolders>();
  fake->local = "/fake/local";
  hl::platform::set_known_folders(fake);
  EXPECT_EQ(hl::platform::known_folders()->local_app_data(), fs::path("/fake/local"));
  // A folder the fake doesn't set stays empty; the system's answer doesn't fill in.
  EXPECT_EQ(hl::platform::known_folders()->roaming_app_data(), std::nullopt);
  hl::platform::set_known_folders(nullptr);
  // The null pointer brought back the system's provider, not an empty one.
  EXPECT_NE(dynamic_cast<const SystemKnownFolders*>(hl::platform::known_folders().get()), nullptr);
  EXPECT_TRUE(hl::platform::known_folders()->computer_name().has_value());
}
