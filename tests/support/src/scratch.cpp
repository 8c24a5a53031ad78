#include "hl/test_support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "hl/platform/known_folders.h"
#include "hl/platform/path_text.h"
#include "hl/platform/system.h"
#include "program_system.h"

namespace hl::test_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(std::string_view prefix) {
  static std::atomic<int> n{0};
  std::string name = std::string(prefix) + "-" + std::to_string(platform::process_id()) + "-" + std::to_string(n++);
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    std::string test = info->name();  // "Case/0" for parameterised tests: one folder level
    std::replace(test.begin(), test.end(), '/', '_');
    name += "-" + test;
  }
  path_ = fs::temp_directory_path() / name;
  std::error_code ec;
  fs::remove_all(path_, ec);
  // What an earlier run of the same process id could not remove (on Windows: a file still open
  // as it ended, a path longer than the C runtime's removal reaches) stays; this test takes
  // another name.
  for (int again = 1; again < 100 && (fs::exists(path_, ec) || ec); ++again)
    path_ = fs::temp_directory_path() / (name + "-" + std::to_string(again));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  old_ = platform::env_value(name);
  if (value)
    (void)platform::set_env(name, *value);
  else
    platform::unset_env(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    (void)platform::set_env(name_, *old_);
  else
    platform::unset_env(name_);
}

ScopedTemporaryFolder::ScopedTemporaryFolder(const fs::path& folder) {
  for (const char* name : detail::temporary_folder_variables())
    variables_.push_back(std::make_unique<ScopedEnv>(name, platform::path_text_lossy(folder)));
}

void use_known_folders(std::optional<fs::path> local, std::optional<fs::path> roaming, std::optional<fs::path> home) {
  auto k = std::make_shared<platform::FixedKnownFolders>();
  k->local = std::move(local);
  k->roaming = std::move(roaming);
  k->home_dir = std::move(home);
  k->name = "test-host";
  platform::set_known_folders(k);
}

void restore_known_folders() { platform::set_known_folders(nullptr); }

}  // namespace hl::test_support
