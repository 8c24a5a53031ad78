// What the Windows shell's own files share: the main loop's message window, UTF-16 text and
// the program's icon. Nothing else may use it.
#pragma once

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <functional>
#include <string>
#include <string_view>

namespace hl::desk::shell::win32 {

// Messages of the main loop's window.
inline constexpr UINT kRunQueued = WM_APP + 1;  // lParam: a std::function<void()>* to run and delete
inline constexpr UINT kTrayEvent = WM_APP + 2;  // the notification-area icon's callback

// The message-only window of the main loop (created by open_tray_display); null before.
HWND main_window();
// Called on the main thread with every message of the main window that the loop does not
// handle itself (the tray's); returns whether it handled it.
void set_message_hook(std::function<bool(UINT, WPARAM, LPARAM)> hook);

std::wstring wide(std::string_view utf8);
// The program's 16 x 16 icon; made once, never destroyed.
HICON program_icon();
// Shows a balloon of the notification-area icon; false when there is no icon.
bool show_balloon(const std::string& title, const std::string& body);

}  // namespace hl::desk::shell::win32
