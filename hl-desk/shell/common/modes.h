// The two modes of hl-desk that need a display: the window mode and the tray-only mode.
#pragma once

#include <string>

#include "hl/desk/tray_menu.h"

namespace hl::desk::shell {

// Window mode: one instance per user, the main window on the dashboard, tray, modules.
// Returns the exit status.
int run_gui();
// Tray-only mode (--mini): server, modules and the tray; no web view.
int run_mini();

// The "module-alert" window: opened (or brought forward) with the module's status, or the
// status only set when it is open. Any thread.
void module_alert_open(const std::string& name, const std::string& message, manager::AlertLevel level);
void module_alert_update(const std::string& name, const std::string& message, manager::AlertLevel level);

}  // namespace hl::desk::shell
