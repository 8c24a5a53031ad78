// The update flow's shell in window mode: the "update-progress" window, the shell's
// notification and dialogs, a detached thread per task, and the restart. Window work runs on
// the main thread; calls from the check and download threads wait for it there.
#include <future>
#include <mutex>
#include <thread>

#include "hl/desk/config_edit.h"
#include "hl/desk/update.h"
#include "hl/desk/updater_ui.h"
#include "hl/platform/install.h"
#include "shell_internal.h"
#include "windows.h"

namespace hl::desk::shell {

namespace {

// Runs `f` on the main thread and hands back its result.
template <class F>
auto on_main_wait(F f) -> decltype(f()) {
  if (is_main_thread()) return f();
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto result = task->get_future();
  on_main([task] { (*task)(); });
  return result.get();
}

const std::string kLabel(kUpdateWindowLabel);

class GtkProgressWindow final : public ProgressWindow {
 public:
  Result<void, std::string> eval(const std::string& script) override {
    return on_main_wait([&] { return eval_script(kLabel, script); });
  }
  Result<void, std::string> show() override { return on_main_wait([] { return show_window(kLabel); }); }
  Result<void, std::string> focus() override { return on_main_wait([] { return focus_window(kLabel); }); }
  Result<void, std::string> close() override { return on_main_wait([] { return close_window(kLabel); }); }
};

class GtkUpdateShell final : public UpdateShell {
 public:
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
    o.page_may_close = true;
    auto made = on_main_wait([&] { return create_window(o); });
    if (!made) return hl::err(made.error());
    return std::shared_ptr<ProgressWindow>(std::make_shared<GtkProgressWindow>());
  }
  Result<updater::Updater, std::string> make_updater() override { return updater::Updater::create(update_config()); }
  bool auto_download() override { return user_config().updates.auto_download; }
  Result<void, std::string> notify(const std::string& title, const std::string& body) override {
    return shell::notify(title, body);
  }
  void dialog(UpdateDialogKind kind, const std::string& title, const std::string& message,
              std::vector<std::string> buttons, std::function<void(bool)> answer) override {
    message_dialog(kind == UpdateDialogKind::Error ? DialogKind::Error : DialogKind::Info, title, message,
                   std::move(buttons), std::move(answer));
  }
  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
  void restart() override {
    std::function<void()> r;
    {
      std::lock_guard lk(mu_);
      r = restart_;
    }
    if (r) on_main(std::move(r));
  }
  void set_restart(std::function<void()> restart) {
    std::lock_guard lk(mu_);
    restart_ = std::move(restart);
  }

 private:
  std::mutex mu_;
  std::function<void()> restart_;
};

std::shared_ptr<GtkUpdateShell> the_shell() {
  static const auto shell = std::make_shared<GtkUpdateShell>();
  return shell;
}

}  // namespace

std::shared_ptr<UpdateShell> update_shell() { return the_shell(); }

void set_update_restart(std::function<void()> restart) { the_shell()->set_restart(std::move(restart)); }

void start_update_check() {
  if (auto exe = platform::own_executable()) remove_previous_install_of(*exe);
  std::thread([shell = update_shell()] { check_for_update(shell); }).detach();
}

Page update_page(const std::string&) { return Page{200, "text/html; charset=utf-8", std::string(updater_ui::page_html())}; }

}  // namespace hl::desk::shell
