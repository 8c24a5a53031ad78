// Scratch folders, environment variables and known folders set for one test.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hl::platform {
class KnownFolders;
}

namespace hl::test_support {

// A fresh, empty folder below the temporary folder, named after the prefix, the process, a
// counter and the running test; removed with everything in it (owner rights restored first).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "hl-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) a variable and restores the old state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the system's temporary folder (TMPDIR; on Windows TMP and TEMP) at `folder` for one
// scope, for code that makes its files there.
class ScopedTemporaryFolder {
 public:
  explicit ScopedTemporaryFolder(const std::filesystem::path& folder);
  ScopedTemporaryFolder(const ScopedTemporaryFolder&) = delete;
  ScopedTemporaryFolder& operator=(const ScopedTemporaryFolder&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> variables_;
};

// Points the user's folders at the given ones for one scope, the way each system's programs
// find them: on Linux through XDG_DATA_HOME (local application data), XDG_CONFIG_HOME
// (roaming) and HOME; on Windows, where no variable names them, through a known-folder layer
// whose other answers (downloads, computer name) stay the ones in use before. A folder not
// given stays as it was.
class ScopedUserFolders {
 public:
  explicit ScopedUserFolders(std::optional<std::filesystem::path> local,
                             std::optional<std::filesystem::path> roaming = std::nullopt,
                             std::optional<std::filesystem::path> home = std::nullopt);
  ~ScopedUserFolders();
  ScopedUserFolders(const ScopedUserFolders&) = delete;
  ScopedUserFolders& operator=(const ScopedUserFolders&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> variables_;  // Linux
  std::shared_ptr<const platform::KnownFolders> previous_layer_;  // Windows
};

// Installs a fixed known-folder layer (computer name "test-host") until
// `restore_known_folders()`; a folder left out is one the system cannot give.
void use_known_folders(std::optional<std::filesystem::path> local, std::optional<std::filesystem::path> roaming,
                       std::optional<std::filesystem::path> home = std::nullopt);
void restore_known_folders();

}  // namespace hl::test_support
