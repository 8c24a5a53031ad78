// What the window mode's files share: the web views and the windows' pages.
#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app.h"

namespace hl::desk::shell {

void attach_zoom_shortcuts(GtkWidget* window, WebKitWebView* view);
// The web view of a window, or nullptr. Main thread.
WebKitWebView* web_view(const std::string& label);

// Sends the window's downloads to the Downloads folder under safe, non-colliding names.
void attach_downloads(const std::string& label);

// The page of the hl-module-alert scheme.
Page module_alert_page(const std::string& path);

// ---- The update (update_window.cpp) ----

// The page of the hl-update scheme, for every path.
Page update_page(const std::string& path);

}  // namespace hl::desk::shell
