// The tray menu's layout and the installed desktop shell.
#include "hl/desk/tray_menu.h"

namespace hl::desk::manager {

namespace {
// Turns a snapshot of module run states into the entries of the tray menu, and keeps one
// process-wide pointer to the desktop shell. The menu is built from the arguments alone and
// touches no shared state; the pointer is read and replaced only under shell_mu.
std::mutex shell_mu;
std::shared_ptr<DesktopShell> installed_shell;
}  // namespace

void set_desktop_shell(std::shared_ptr<DesktopShell> shell) {
  std::lock_guard lk(shell_mu);
  installed_shell = std::move(shell);
}

std::shared_ptr<DesktopShell> desktop_shell() {
  std::lock_guard lk(shell_mu);
  // The copy is made while the lock is held, so the caller's shell stays alive even if another is
  // installed right after.
  return installed_shell;
}

std::vector<MenuEntry> tray_menu(const RunStateSnapshot& states, bool notify_enabled, bool supporter) {
  using K = MenuEntry::Kind;
  const MenuEntry separator{K::Separator, "", "", false, {}};
  // Modules that have run get check items, before those never reported yet.
  MenuEntry modules{K::Submenu, "", "Modules", false, {}};
  // With a running, b unreported and c in another state, the submenu reads a (checked), c
  // (unchecked), b (plain item); inside each group the snapshot's order is kept.
  for (const auto& [name, state] : states)
    if (state != RunState::Unreported) modules.items.push_back({K::Check, name, name, state == RunState::Running, {}});
  for (const auto& [name, state] : states)
    if (state == RunState::Unreported) modules.items.push_back({K::Item, name, name, false, {}});

  std::vector<MenuEntry> menu{
      {K::Item, "open", "Open Dashboard", false, {}},
      separator,
      std::move(modules),
      separator,
      {K::Check, "notify_toggle", "Enable notifications", notify_enabled, {}},
      {K::StartAtLogin, "autostart", "Start at login", false, {}},
      {K::Item, "config_folder", "Open config folder", false, {}},
      {K::Item, "log_folder", "Open log folder", false, {}},
      separator,
  };
  if (!supporter) menu.push_back({K::Item, "support", "Support Hourloom", false, {}});
  menu.push_back({K::Item, "quit", "Quit Hourloom", false, {}});
  return menu;
}

}  // namespace hl::desk::manager
