// What the shell's own files share and nothing else may use.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "hl/desk/shell/app.h"
#include "hl/desk/tray_menu.h"
#include "hl/desk/update.h"

namespace hl::desk::shell {

namespace fs = std::filesystem;

// Marks the calling thread as the main loop's and sets up notifications; first thing after
// gtk_init.
void init_main_thread();
// SIGINT, SIGTERM and SIGHUP reach this thread (the main loop's), which hands them to GLib.
void unblock_termination_signals();
// DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool display_named();
// Says that there is no display; the exit status.
int no_display();
// The arguments after the program's name, as given at start.
std::vector<std::string> invocation_args();
// The code given to exit_app.
int exit_code();
void attach_zoom_shortcuts(GtkWidget* window, WebKitWebView* view);
// The web view of a window, or nullptr. Main thread.
WebKitWebView* web_view(const std::string& label);

// The tray icon and its menu (libayatana-appindicator: a StatusNotifierItem whose menu is
// exported over com.canonical.dbusmenu). Clicks arrive on the main thread with the item's id.
class Tray {
 public:
  // Main thread. `id` names the indicator on the bus; `tooltip` is its title.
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

// Sends the window's downloads to the Downloads folder under safe, non-colliding names.
void attach_downloads(const std::string& label);

// The page of the hl-module-alert scheme.
Page module_alert_page(const std::string& path);

// ---- The update (update_window.cpp) ----

// The update flow's shell for window mode.
std::shared_ptr<UpdateShell> update_shell();
// What "Restart Now" runs on the main thread: the exit sequence, then the installed program.
void set_update_restart(std::function<void()> restart);
// At the end of a good start: drops the copy an earlier update kept, then checks once on a
// thread of its own.
void start_update_check();
// The page of the hl-update scheme, for every path.
Page update_page(const std::string& path);

// The 16 x 16 icon written as a PNG into the cache folder; the folder that holds it.
std::string write_icon_png(const std::string& name);

}  // namespace hl::desk::shell
