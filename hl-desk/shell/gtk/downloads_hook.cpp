// The main window's download hook: every download (the dashboard's exports) goes to the
// Downloads folder under a name that collides with nothing, or is refused with a dialog.
#include <fmt/format.h>

#include "hl/desk/downloads.h"
#include "hl/models/log.h"
#include "hl/platform/known_folders.h"
#include "shell_internal.h"
#include "windows.h"

namespace hl::desk::shell {

namespace {

// Follows each download of one web view through WebKit's signals: on_started connects the
// callbacks, on_decide picks the destination or refuses, and on_finished reports the end. What
// happened on the way is kept as flags on the download object, so downloads running side by side
// do not mix. The claimed names are shared by all downloads of the hook and are used under their
// mutex.
constexpr std::string_view kLog = "hl_desk_lib";

struct Hook {
  WebKitWebView* view = nullptr;
  downloads::ClaimedNames claimed;
};

void refuse(WebKitDownload* download, const std::string& message) {
  log::warn(kLog, "Cannot save download: {}", message);
  message_dialog(DialogKind::Error, "Export failed", "Cannot save export to Downloads: " + message);
  // Set before the cancel, because cancelling also leads to "failed" and "finished"; on_finished
  // sees the flag and shows no second dialog.
  g_object_set_data(G_OBJECT(download), "hl-refused", GINT_TO_POINTER(1));
  webkit_download_cancel(download);
}

gboolean on_decide(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* hook = static_cast<Hook*>(data);
  auto folder = platform::known_folders()->downloads();
  if (!folder) {
    refuse(download, "the Downloads folder is not known");
    return TRUE;
  }
  hl::Result<fs::path, std::string> chosen = hl::err(std::string("Download destination tracking unavailable"));
  {
    // Held only while the name is chosen, not while a dialog is opened or the log is written.
    std::lock_guard lk(hook->claimed.mu);
    // A null suggestion becomes an empty path, since a path cannot be built from a null pointer.
    chosen = downloads::choose_download_path(hook->claimed.names, *folder, fs::path(suggested ? suggested : ""));
  }
  if (!chosen) {
    refuse(download, chosen.error());
    return TRUE;
  }
  log::info(kLog, "Saving download to {}", chosen->string());
  const std::string destination = chosen->string();
  char* uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri ? uri : destination.c_str());
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  // Only recorded here: "finished" follows a failure too, and the message is shown there, once.
  g_object_set_data(G_OBJECT(download), "hl-failed", GINT_TO_POINTER(1));
}

void on_finished(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), "hl-refused")) return;
  const bool success = !g_object_get_data(G_OBJECT(download), "hl-failed");
  // Null when no destination was set, which is logged as "None"; otherwise the path is logged
  // quoted, as Some("/tmp/a.zip").
  const char* dest = webkit_download_get_destination(download);
  char* file = dest ? g_filename_from_uri(dest, nullptr, nullptr) : nullptr;
  const std::string path = file ? fmt::format("Some({:?})", std::string(file)) : "None";
  g_free(file);
  log::info(kLog, "Download finished: success={} path={}", success ? "true" : "false", path);
  if (!success)
    message_dialog(DialogKind::Error, "Export failed",
                   "The native downloader reported a failure. A complete backup could not be confirmed. Check Downloads "
                   "and available disk space before retrying.");
}

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* hook = static_cast<Hook*>(data);
  // The signal belongs to the web context, which several views can share, so downloads of other
  // views are passed over.
  if (webkit_download_get_web_view(download) != hook->view) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide), hook);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void attach_downloads(const std::string& label) {
  WebKitWebView* view = web_view(label);
  // The window has to exist before the hook is attached; without its view nothing is connected.
  if (!view) return;
  auto* hook = new Hook{view, {}};  // lives as long as the window: the process
  g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_started), hook);
}

}  // namespace hl::desk::shell
