// Scratch folders, environment variables and known folders set for one test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Installs a fixed known-folder layer (computer name "test-host") until
// `restore_known_folders()`; a folder left out is one the system cannot give.
void use_known_folders(std::optional<std::filesystem::path> local, std::optional<std::filesystem::path> roaming,
                       std::optional<std::filesystem::path> home = std::nullopt);
void restore_known_folders();

}  // namespace hl::test_support
