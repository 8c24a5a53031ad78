// What the shell's own files of both modes share and nothing else may use (GTK only; the
// web view's are in windows.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app.h"
#include "hl/desk/tray_menu.h"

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

// The program's 16 x 16 icon (the pixels stay the program's: the image does not own them).
GdkPixbuf* icon_pixbuf();
// The 16 x 16 icon written as a PNG into the cache folder; the folder that holds it.
std::string write_icon_png(const std::string& name);

// Whether a notification-area host (a StatusNotifierWatcher on the session bus) is there to
// show the tray icon. The first call asks the bus and watches it from then on. Main thread.
bool tray_host_present();

}  // namespace hl::desk::shell
