// The GTK side of the shell that both modes use: the main loop and its thread, notifications,
// dialogs, the opener, exit and restart.
#include "app.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "hl/models/log.h"
#include "hl/platform/install.h"
#include "hl/platform/system.h"
#include "hl/platform/termination.h"
#include "shell_internal.h"

namespace hl::desk::shell {

namespace {

// Work from other threads reaches GTK by one route here: it is boxed as a heap-allocated function,
// queued with GLib and run once by run_queued on the main loop's thread. on_main decides whether
// to queue by the thread id that init_main_thread records, so dialogs and exit need that call
// first. The exit status is kept in shared state because gtk_main returns none.
constexpr std::string_view kLog = "hl_desk_lib";

// The thread id is a plain field, so it must be written before other threads compare with it. The
// exit code is atomic because exit_app stores it on the caller's own thread.
struct State {
  std::thread::id main_thread;
  std::atomic<int> exit_code{0};
};

State& state() {
  // Never deleted, so a thread that outlives main can still read it while the process exits.
  static State* s = new State();
  return *s;
}

gboolean run_queued(gpointer data) {
  // Takes ownership of the boxed function, which is freed once it has run.
  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
  (*f)();
  // One run only: if the source stayed, the loop would call again with a freed pointer.
  return G_SOURCE_REMOVE;
}

}  // namespace

void init_main_thread() {
  state().main_thread = std::this_thread::get_id();
  notify_init("Hourloom");
}

void unblock_termination_signals() { platform::unblock_termination_signals(); }

bool display_named() {
  // A variable that is set but empty counts as unset: DISPLAY="" with WAYLAND_DISPLAY="wayland-0"
  // is true by the second name, and both empty is false.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (auto v = platform::env_value(name); v && !v->empty()) return true;
  return false;
}

int no_display() {
  std::fputs("hl-desk: cannot open the display; run with --daemon to go without windows\n", stderr);
  return 1;
}

int exit_code() { return state().exit_code.load(); }

bool open_tray_display() {
  if (!display_named()) return false;
  // This mode draws nothing itself (the notification-area host draws the tray's menu), so GDK
  // is kept from setting up OpenGL when it opens the display, which would load the system's GL
  // driver: tens of MiB. Only for this process, not for the modules it starts.
  const bool gl_set = platform::env_value("GDK_GL").has_value();
  if (!gl_set) (void)platform::set_env("GDK_GL", "disable");
  const bool opened = gtk_init_check(nullptr, nullptr);
  // Undone before the result is looked at, so a failed opening also leaves the environment as it
  // was. A value the user had set is neither replaced nor removed.
  if (!gl_set) platform::unset_env("GDK_GL");
  if (!opened) return false;
  init_main_thread();
  return true;
}

namespace {
// GLib's callback has a single data pointer, which carries the signal's name, so the handler is
// kept here. There is one for the process.
void (*termination_handler)(const char*) = nullptr;
gboolean on_termination_signal(gpointer name) {
  termination_handler(static_cast<const char*>(name));
  return G_SOURCE_CONTINUE;
}
}  // namespace

void on_termination_requests(void (*handler)(const char* name)) {
  // Set before the sources exist, so no callback finds it null. GLib calls it from the main loop
  // and not in signal context, so it may lock, log and allocate.
  termination_handler = handler;
  unblock_termination_signals();
  g_unix_signal_add(SIGTERM, on_termination_signal, const_cast<char*>("SIGTERM"));
  g_unix_signal_add(SIGINT, on_termination_signal, const_cast<char*>("SIGINT"));
  g_unix_signal_add(SIGHUP, on_termination_signal, const_cast<char*>("SIGHUP"));
}

void run_main_loop(std::function<void()> first) {
  // Queued before the loop starts, so `first` runs inside it and may already call exit_app. Idle
  // priority comes after what on_main queues.
  g_idle_add(run_queued, new std::function<void()>(std::move(first)));
  gtk_main();
}

void on_main(std::function<void()> f) {
  // On the main thread the work is done when this returns; from another thread it may not have
  // begun, so `f` must not refer to the caller's locals.
  if (is_main_thread()) {
    f();
    return;
  }
  // Always queued: g_main_context_invoke would run `f` on this thread whenever the main
  // context is not owned, as before the main loop has started.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(f)), nullptr);
}

bool is_main_thread() { return std::this_thread::get_id() == state().main_thread; }

void exit_app(int code) {
  // Stored before the quit is requested, so the code after the main loop reads the right status.
  state().exit_code = code;
  on_main([] { gtk_main_quit(); });
}

hl::Result<void, std::string> notify(const std::string& title, const std::string& body) {
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return {};
  // Copied before the GError that owns the message is freed.
  std::string text = error ? error->message : "the notification service did not answer";
  if (error) g_error_free(error);
  return hl::err(std::move(text));
}

void message_dialog(DialogKind kind, const std::string& title, const std::string& text,
                    std::vector<std::string> buttons, std::function<void(bool)> answer) {
  on_main([=] {
    const GtkMessageType type = kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                                : kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                              : GTK_MESSAGE_INFO;
    // The "%s" keeps a percent sign in the text from being read as a format. With no buttons
    // given, GTK adds its own OK.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    for (size_t i = 0; i < buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), i == 0 ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_REJECT);
    if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // The signal connection owns this copy; its last argument deletes it when the dialog's handler
    // goes.
    auto* cb = new std::function<void(bool)>(answer);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* f = static_cast<std::function<void(bool)>*>(data);
          // Only the first button or OK means yes. Closing the window sends another response and
          // so answers false.
          const bool yes = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK;
          // Destroyed first, so `answer` can open another dialog or quit. GLib holds the closure,
          // and with it `f`, until this handler returns.
          gtk_widget_destroy(GTK_WIDGET(d));
          if (*f) (*f)(yes);
        }),
        cb, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

hl::Result<void, std::string> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return hl::err(std::move(text));
}

hl::Result<void, std::string> open_folder(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  auto r = open_uri(uri);
  g_free(uri);
  g_object_unref(file);
  return r;
}

}  // namespace hl::desk::shell
