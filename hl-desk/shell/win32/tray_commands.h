// The tray's window and the command ids of its menu's items, as WM_COMMAND carries them to
// that window: fixed ids for the fixed items, and ids from kFirstOtherCommand on, in the menu's
// order, for the others (the modules). Tools that drive the tray use the same.
#pragma once

#include <string_view>

namespace hl::desk::shell::win32 {

// The class of the hidden top-level window that owns the notification-area icon.
inline constexpr const wchar_t* kShellWindowClass = L"HourloomShell";

struct TrayCommand {
  std::string_view item;  // the menu item's id
  unsigned id;
};
inline constexpr TrayCommand kTrayCommands[] = {
    {"open", 1},       {"notify_toggle", 2}, {"autostart", 3}, {"config_folder", 4},
    {"log_folder", 5}, {"support", 6},       {"quit", 7},
};
inline constexpr unsigned kFirstOtherCommand = 100;

}  // namespace hl::desk::shell::win32
