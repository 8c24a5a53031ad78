// The known-folder layer in use: an installed one (tests), else the system's.
#include "hl/platform/known_folders.h"

#include <mutex>

namespace hl::platform {

namespace {

struct Installed {
  std::mutex mu;
  std::shared_ptr<const KnownFolders> layer;
};

Installed& installed() {
  static Installed* i = new Installed();  // never destroyed: read during exit
  return *i;
}

}  // namespace

std::shared_ptr<const KnownFolders> known_folders() {
  auto& i = installed();
  {
    std::lock_guard lk(i.mu);
    if (i.layer) return i.layer;
  }
  static const auto system = std::make_shared<const SystemKnownFolders>();
  return system;
}

void set_known_folders(std::shared_ptr<const KnownFolders> layer) {
  auto& i = installed();
  std::lock_guard lk(i.mu);
  i.layer = std::move(layer);
}

}  // namespace hl::platform
