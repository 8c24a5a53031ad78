// The update flow's shell in window mode, the same in every shell but for the progress window:
// the updater of the shipped settings, the shell's notification and dialogs, a detached thread
// per task, and the restart that window mode sets.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hl/desk/update.h"

namespace hl::desk::shell {

class WindowModeUpdateShell : public UpdateShell {
 public:
  Result<updater::Updater, std::string> make_updater() override;
  bool auto_download() override;
  Result<void, std::string> notify(const std::string& title, const std::string& body) override;
  void dialog(UpdateDialogKind kind, const std::string& title, const std::string& message,
              std::vector<std::string> buttons, std::function<void(bool)> answer) override;
  void spawn(std::function<void()> task) override;
  // Runs what set_restart gave on the main thread.
  void restart() override;
  // What "Restart Now" runs on the main thread: the exit sequence, then the installed program.
  void set_restart(std::function<void()> restart);
  // On the main thread: the exit sequence, then the end with status 0.
  void quit_for_installer() override;

 private:
  std::mutex mu_;
  std::function<void()> restart_;
};

// The shell's one update shell, with its progress window (each shell defines it).
std::shared_ptr<WindowModeUpdateShell> update_shell();

// At the end of a good start: drops the copy an earlier update kept, then checks once on a
// thread of its own.
void start_update_check(std::shared_ptr<UpdateShell> shell);

}  // namespace hl::desk::shell
