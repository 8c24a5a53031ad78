/*
 * Looks up user folders, the temporary folder and the cache folder while the environment changes
 * underneath, with each test setting the variables it depends on. The first two tests keep one
 * SystemKnownFolders object through several changes, so its lookups have to read the variables and
 * the user-dirs.dirs file at each call, not once at construction. The layer behind known_folders()
 * is shared by the whole process, and the test that replaces it also puts the system one back.
 */
#include "hl/platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hl/test_support/scratch.h"

namespace fs = std::filesystem;
using hl::platform::SystemKnownFolders;

using hl::test_support::ScopedEnv;

TEST(KnownFolders, XdgVariablesWinAndRelativeOnesAreIgnored) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv data("XDG_DATA_HOME", "/x/data");
  ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
  SystemKnownFolders k;
  EXPECT_EQ(k.local_app_data(), fs::path("/x/data"));
  EXPECT_EQ(k.roaming_app_data(), fs::path("/x/config"));
  EXPECT_EQ(k.home(), fs::path("/home/u"));

  // Hides the values set above while k stays the same object. A relative path is treated like an
  // unset variable: both fall back to the default under HOME.
  ScopedEnv relative_data("XDG_DATA_HOME", "relative/data");
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(k.local_app_data(), fs::path("/home/u/.local/share"));
  EXPECT_EQ(k.roaming_app_data(), fs::path("/home/u/.config"));
}

TEST(KnownFolders, DownloadsFromUserDirsElseDefault) {
  hl::test_support::ScratchDir scratch("hl-platform-home");
  const fs::path home = scratch.path();
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  SystemKnownFolders k;
  EXPECT_EQ(k.downloads(), home / "Downloads");

  fs::create_directories(home / ".config");
  // The temporary stream closes at the end of the statement, so the lookup sees the whole file.
  // The comment and the desktop entry are passed over, and $HOME in the value becomes the scratch
  // folder.
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
  EXPECT_EQ(k.downloads(), home / "Telechargements");

  // Opening the stream again truncates the file, so the earlier entry is gone. An absolute value
  // is taken as it stands.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/data/dl\"\n";
  EXPECT_EQ(k.downloads(), fs::path("/data/dl"));

  // A relative value is not a folder the user named: the default stands.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"dl\"\n";
  EXPECT_EQ(k.downloads(), home / "Downloads");
}

TEST(KnownFolders, InstalledLayerReplacesTheSystemUntilRemoved) {
  auto fake = std::make_shared<hl::platform::FixedKnownFolders>();
  fake->local = "/fake/local";
  hl::platform::set_known_folders(fake);
  EXPECT_EQ(hl::platform::known_folders()->local_app_data(), fs::path("/fake/local"));
  // Only local was filled in, and a folder the fake does not have is reported as absent, not
  // looked up in the system.
  EXPECT_EQ(hl::platform::known_folders()->roaming_app_data(), std::nullopt);
  // Without this the fake would stay installed for tests that run later in the same process.
  hl::platform::set_known_folders(nullptr);
  EXPECT_NE(dynamic_cast<const SystemKnownFolders*>(hl::platform::known_folders().get()), nullptr);
  EXPECT_TRUE(hl::platform::known_folders()->computer_name().has_value());
}

TEST(KnownFolders, TemporaryAndCacheFoldersFollowTheirVariables) {
  {
    ScopedEnv tmp("TMPDIR", "/x/tmp");
    EXPECT_EQ(hl::platform::temporary_folder(), fs::path("/x/tmp"));
  }
  // An empty TMPDIR counts as unset.
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv tmp("TMPDIR", unset);
    EXPECT_EQ(hl::platform::temporary_folder(), fs::path("/tmp"));
  }

  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(hl::platform::user_cache_folder(), fs::path("/x/cache"));
  }
  {
    ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(hl::platform::user_cache_folder(), fs::path("/home/u/.cache"));
  }
  ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  // With neither variable there is no absolute base left, and the result is relative to the
  // working directory.
  EXPECT_EQ(hl::platform::user_cache_folder(), fs::path("./.cache"));
}
