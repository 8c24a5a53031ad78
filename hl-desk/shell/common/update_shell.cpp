// The update flow's shell in window mode (update_shell.h).
#include "update_shell.h"

#include <thread>

#include "app.h"
#include "hl/desk/config_edit.h"
#include "hl/platform/install.h"
#include "window_mode.h"

namespace hl::desk::shell {

// Connects the update flow to window mode: settings, notifications and dialogs are passed on to
// the shell's own functions, and tasks run on detached threads. Whatever ends or restarts the
// program is posted to the main loop, and start_update_check sets the flow going.
Result<updater::Updater, std::string> WindowModeUpdateShell::make_updater() {
  return updater::Updater::create(update_config());
}

bool WindowModeUpdateShell::auto_download() { return user_config().updates.auto_download; }

Result<void, std::string> WindowModeUpdateShell::notify(const std::string& title, const std::string& body) {
  return shell::notify(title, body);
}

void WindowModeUpdateShell::dialog(UpdateDialogKind kind, const std::string& title, const std::string& message,
                                   std::vector<std::string> buttons, std::function<void(bool)> answer) {
  message_dialog(kind == UpdateDialogKind::Error ? DialogKind::Error : DialogKind::Info, title, message,
                 std::move(buttons), std::move(answer));
}

void WindowModeUpdateShell::spawn(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void WindowModeUpdateShell::restart() {
  std::function<void()> r;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and posted after it is released, so set_restart may be called from
    // another thread meanwhile. Until set_restart has been called, nothing is posted.
    r = restart_;
  }
  if (r) on_main(std::move(r));
}

void WindowModeUpdateShell::set_restart(std::function<void()> restart) {
  std::lock_guard lk(mu_);
  restart_ = std::move(restart);
}

void WindowModeUpdateShell::quit_for_installer() {
  on_main([] {
    // Does nothing when another exit path has already begun.
    if (exit_sequence()) exit_app(0);
  });
}

void start_update_check(std::shared_ptr<UpdateShell> shell) {
  if (auto exe = platform::own_executable()) remove_previous_install_of(*exe);
  std::thread([shell = std::move(shell)] { check_for_update(shell); }).detach();
}

}  // namespace hl::desk::shell
