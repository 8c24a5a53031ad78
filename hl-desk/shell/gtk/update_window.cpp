// The update flow's shell in window mode: the "update-progress" window on the hl-update page.
// Window work runs on the main thread; calls from the check and download threads wait for it
// there.
#include "hl/desk/update.h"
#include "hl/desk/updater_ui.h"
#include "shell_internal.h"
#include "update_shell.h"
#include "windows.h"

namespace hl::desk::shell {

namespace {

// At namespace scope, so the lambdas below use it without capturing it.
const std::string kLabel(kUpdateWindowLabel);

// Holds no window pointer: each call finds the window by its label on the main thread. An object
// kept after the window has closed therefore gets the "no window" error back.
class GtkProgressWindow final : public PageProgressWindow {
 public:
  Result<void, std::string> eval(const std::string& script) override {
    // Capturing by reference is sound only because on_main_wait returns after the lambda has run.
    return on_main_wait([&] { return eval_script(kLabel, script); });
  }
  Result<void, std::string> show() override { return on_main_wait([] { return show_window(kLabel); }); }
  Result<void, std::string> focus() override { return on_main_wait([] { return focus_window(kLabel); }); }
  Result<void, std::string> close() override { return on_main_wait([] { return close_window(kLabel); }); }
};

class GtkUpdateShell final : public WindowModeUpdateShell {
 public:
  // Makes a new handle on each call. The window may close between this look and the handle's use,
  // which then returns an error.
  std::shared_ptr<ProgressWindow> find_progress_window() override {
    const bool open = on_main_wait([] { return has_window(kLabel); });
    return open ? std::make_shared<GtkProgressWindow>() : nullptr;
  }
  Result<std::shared_ptr<ProgressWindow>, std::string> create_progress_window(const std::string& url) override {
    WindowOptions o;
    o.label = kLabel;
    o.title = std::string(kUpdateWindowTitle);
    o.url = url;
    o.width = kUpdateWindowWidth;
    o.height = kUpdateWindowHeight;
    o.init_script = std::string(updater_ui::standby_script());
    o.visible = true;
    o.resizable = false;
    o.dialog_frame = true;
    o.always_on_top = true;
    o.centred = true;
    // Lets the page's window.close() destroy the window.
    o.page_may_close = true;
    // Fails when a window with this label is already open, so callers look with
    // find_progress_window first to reuse one.
    auto made = on_main_wait([&] { return create_window(o); });
    if (!made) return hl::err(made.error());
    return std::shared_ptr<ProgressWindow>(std::make_shared<GtkProgressWindow>());
  }
};

}  // namespace

std::shared_ptr<WindowModeUpdateShell> update_shell() {
  // One stateless shell for the process, made at the first call.
  static const auto shell = std::make_shared<GtkUpdateShell>();
  return shell;
}

Page update_page(const std::string&) { return Page{200, "text/html; charset=utf-8", std::string(updater_ui::page_html())}; }

}  // namespace hl::desk::shell
