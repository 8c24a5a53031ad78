// The module manager's entry point and the stop of all modules; the folders next to the
// program that discovery searches.
#include "hl/desk/manager.h"

#include <algorithm>

#include "hl/models/log.h"

namespace hl::desk::manager {

namespace {
constexpr std::string_view kTarget = "hl_desk_lib::manager";

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}
}  // namespace

ManagerStatePtr start(uint16_t port, bool notify_enabled) {
  auto handle = std::make_shared<ManagerHandle>();
  {
    std::lock_guard lk(handle->mu);
    handle->state.port = port;
    handle->state.notify_enabled = notify_enabled;
  }
  // Module discovery and the process runner are not built yet: nothing is searched or started.
  log::info(kTarget, "Module manager: module discovery is not part of this build; no module is started");
  return handle;
}

void stop_all(ManagerState&) {}

std::vector<fs::path> program_dirs_for(const fs::path& exe) {
  std::vector<fs::path> dirs;
  if (!exe.has_parent_path()) return dirs;
  fs::path folder = exe.parent_path();
  dirs.push_back(folder);
  if (equals_ascii_nocase(folder.filename().string(), "hl-desk") && folder.has_parent_path() &&
      folder.parent_path() != folder)
    dirs.push_back(folder.parent_path());
  return dirs;
}

std::vector<fs::path> program_dirs() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return program_dirs_for(exe);
}

}  // namespace hl::desk::manager
