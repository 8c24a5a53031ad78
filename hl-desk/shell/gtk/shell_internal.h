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
#include "shell_common.h"

namespace hl::desk::shell {

namespace fs = std::filesystem;

// Marks the calling thread as the main loop's and sets up notifications; first thing after
// gtk_init.
void init_main_thread();
// SIGINT, SIGTERM and SIGHUP reach this thread (the main loop's), which hands them to GLib.
void unblock_termination_signals();
// DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool display_named();

// The program's 16 x 16 icon (the pixels stay the program's: the image does not own them).
GdkPixbuf* icon_pixbuf();
// The 16 x 16 icon written as a PNG into the cache folder; the folder that holds it.
std::string write_icon_png(const std::string& name);

// Whether a notification-area host (a StatusNotifierWatcher on the session bus) is there to
// show the tray icon. The first call asks the bus and watches it from then on. Main thread.
bool tray_host_present();

}  // namespace hl::desk::shell
