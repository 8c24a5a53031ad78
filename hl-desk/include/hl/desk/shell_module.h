// The desktop shell of the modes with a display, in modules opened at run time from the
// program's folder, so that daemon mode never loads a window toolkit: the window mode's module
// (web views, tray, dialogs) and the tray-only mode's (tray and notifications, no web view).
// Each module exports kShellEntry: it runs its mode with the program's arguments and returns
// the exit status. Both rely on the program for everything else (they link none of its code).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hl::desk {

inline constexpr std::string_view kWindowShellModule = "hl-desk-window";
inline constexpr std::string_view kTrayShellModule = "hl-desk-tray";
inline constexpr const char* kShellEntry = "hl_desk_shell_run";
using ShellEntry = int (*)(int argc, char** argv);

// The program's arguments as main() got them, for the shell (restart, second start).
void set_program_arguments(int argc, char** argv);
// Those after the program's name.
std::vector<std::string> program_arguments_after_name();

// Opens the shell module `name` beside the running program and runs its entry; the exit status
// (1 with a message on standard error when the module cannot be loaded).
int run_shell_module(std::string_view name);

// Windows: the shell is linked into the program (shell/win32), which sets the entries of its
// two modes here before main(); run_shell_module then runs them instead of opening a module.
void set_linked_shell(ShellEntry window, ShellEntry tray);

}  // namespace hl::desk
