// The desktop shell of hl-desk's window mode: one main loop on the main thread, web-view
// windows by label, the program's URI schemes, the page-command bridge, notifications,
// dialogs, the system opener, and the program's exit and restart. The Windows shell has no
// web view: it implements the main loop, talking to the user, the opener and the process.
//
// Threads: functions marked "main thread" must run on the thread of the main loop; use
// on_main() from any other thread. The rest may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hl/desk/commands.h"
#include "hl/models/result.h"

namespace hl::desk::shell {

// ---- Main loop ----

// Runs `f` on the main thread: at once when called there, else queued to the main loop.
void on_main(std::function<void()> f);
bool is_main_thread();
// Runs `f` on the main thread and hands back its result; never from a task the main thread
// waits for.
template <class F>
auto on_main_wait(F f) -> decltype(f()) {
  if (is_main_thread()) return f();
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = task->get_future();
  on_main([task] { (*task)(); });
  return result.get();
}

// Ends the main loop; run_gui/run_mini then end the process with `code`.
void exit_app(int code);

// ---- Windows (main thread) ----

struct WindowOptions {
  std::string label;  // "main", "module-alert", "update-progress"
  std::string title;
  std::string url;    // http://localhost:PORT/... or one of the program's schemes
  int width = 800, height = 600;
  // Runs in the top frame of every page the window loads, before the page's own scripts.
  std::string init_script;
  bool visible = false;
  bool zoom_shortcuts = false;  // Ctrl+plus / Ctrl+minus / Ctrl+0
  // The small windows of the program: fixed size, a dialog's frame (no minimise or maximise
  // button), above the others, centred on the screen, and closed by the page's window.close().
  bool resizable = true;
  bool dialog_frame = false;
  bool always_on_top = false;
  bool centred = false;
  bool page_may_close = false;
};

// Creates a web-view window; a label that exists already is an error. Closing "main" hides
// it; every other window is destroyed by its close button.
hl::Result<void, std::string> create_window(const WindowOptions& options);
bool has_window(const std::string& label);
hl::Result<void, std::string> show_window(const std::string& label);
hl::Result<void, std::string> focus_window(const std::string& label);
hl::Result<void, std::string> hide_window(const std::string& label);
hl::Result<void, std::string> close_window(const std::string& label);
// Queues a script in the window's page; does not wait for it to run.
hl::Result<void, std::string> eval_script(const std::string& label, const std::string& script);

// ---- Program's pages ----

struct Page {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};
// Serves every request of `scheme` ("hl-module-alert", "hl-update"); given the request's path.
// Pages of these schemes count as local origins for the page commands. Set before the first
// window is created.
void set_scheme_handler(const std::string& scheme, std::function<Page(const std::string& path)> handler);

// ---- Page commands ----

// The bodies of the program's own commands and the server port whose pages may call
// open_external. Pages call `window.__HL__.invoke(name, args)`, which returns a promise.
void set_command_bodies(std::shared_ptr<commands::CommandBodies> bodies, uint16_t server_port);

// ---- Talking to the user (any thread) ----

// A desktop notification of "Hourloom"; the error is the notification service's.
hl::Result<void, std::string> notify(const std::string& title, const std::string& body);

enum class DialogKind { Info, Warning, Error };
// A non-modal message dialog. With `buttons` empty it has one OK button. `answer` (optional)
// is called once on the main thread: true for the first button, false for any other outcome.
void message_dialog(DialogKind kind, const std::string& title, const std::string& text,
                    std::vector<std::string> buttons = {}, std::function<void(bool)> answer = {});

// Opens an address or a folder with the user's default handler. No check of the scheme here:
// callers that take addresses from pages check them first.
hl::Result<void, std::string> open_uri(const std::string& uri);
hl::Result<void, std::string> open_folder(const std::string& path);

// ---- The process ----

// The program path and arguments taken at start, for the restart.
void set_invocation(int argc, char** argv);
// execv of the program path resolved at start with the original arguments, every descriptor
// closed on exec. Callers run the exit sequence first. Returns only when exec fails.
void restart_process();

}  // namespace hl::desk::shell
