// The user's folders of a test on Linux: the XDG variables and HOME, which the system's
// known folders read.
#include "hl/platform/path_text.h"
#include "hl/test_support/scratch.h"

namespace hl::test_support {

ScopedUserFolders::ScopedUserFolders(std::optional<std::filesystem::path> local,
                                     std::optional<std::filesystem::path> roaming,
                                     std::optional<std::filesystem::path> home) {
  const std::pair<const char*, const std::optional<std::filesystem::path>*> folders[] = {
      {"XDG_DATA_HOME", &local}, {"XDG_CONFIG_HOME", &roaming}, {"HOME", &home}};
  for (const auto& [name, folder] : folders)
    if (*folder) variables_.push_back(std::make_unique<ScopedEnv>(name, platform::path_text_lossy(**folder)));
}

ScopedUserFolders::~ScopedUserFolders() = default;

}  // namespace hl::test_support
