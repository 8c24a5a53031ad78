// What every shell gives the code that the shells share (mini.cpp): the tray, the start of the
// main loop and the termination requests. Each shell implements it in its own toolkit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "hl/desk/tray_menu.h"

namespace hl::desk::shell {

// The tray icon and its menu; clicks arrive on the main thread with the item's id.
// GTK: a StatusNotifierItem of libayatana-appindicator whose menu is exported over
// com.canonical.dbusmenu. Windows: a notification-area icon with a popup menu.
class Tray {
 public:
  // Main thread. `id` names the icon; `tooltip` is its title.
  Tray(const std::string& id, const std::string& tooltip, std::function<void(const std::string&)> on_click);
  ~Tray();
  const std::string& id() const { return id_; }
  // Any thread: the menu is made on the main thread, after this returns; the check items
  // returned follow it. A StartAtLogin entry takes its checkmark from `entry.checked`.
  manager::BuiltMenu set_menu(const std::vector<manager::MenuEntry>& menu);

  struct Impl;

 private:
  std::string id_;
  std::shared_ptr<Impl> impl_;
};

// Opens the display for a mode that draws no window of its own and marks the calling thread
// as the main loop's; false when there is no display.
bool open_tray_display();
// Says that there is no display; the exit status.
int no_display();
// Main thread: every termination request (SIGINT, SIGTERM, SIGHUP; on Windows the console's
// control events) calls `handler` on the main thread with the request's name.
void on_termination_requests(void (*handler)(const char* name));
// The arguments after the program's name, as given at start.
std::vector<std::string> invocation_args();
// The code given to exit_app.
int exit_code();
// Main thread: runs the main loop, `first` at its first wake-up, until exit_app.
void run_main_loop(std::function<void()> first);

}  // namespace hl::desk::shell
