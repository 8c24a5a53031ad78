// The update flow of window mode without a window, for the update's end-to-end test: one check
// against the feed, key and authority named in the environment (HL_E2E_UPDATE_ENDPOINT,
// HL_E2E_UPDATE_PUBKEY, HL_E2E_UPDATE_CA) for the program folder HL_E2E_UPDATE_FOLDER, on the
// automatic road. Its arguments are the ones the installer starts the new hl-desk.exe with.
// Exit status 0 once the flow has ended the program for the installer, 1 otherwise; the flow's
// log and its dialogs go to standard error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hl/desk/update.h"
#include "hl/models/log.h"
#include "hl/platform/system.h"

namespace {

using namespace hl::desk;

class ConsoleShell final : public UpdateShell {
 public:
  explicit ConsoleShell(std::vector<std::string> restart_arguments) : restart_arguments_(std::move(restart_arguments)) {}

  std::shared_ptr<ProgressWindow> find_progress_window() override { return nullptr; }
  hl::Result<std::shared_ptr<ProgressWindow>, std::string> create_progress_window(const std::string&) override {
    return hl::err(std::string("no window in this test"));
  }
  hl::Result<hl::updater::Updater, std::string> make_updater() override {
    hl::updater::UpdaterConfig c;
    c.endpoint = env("HL_E2E_UPDATE_ENDPOINT");
    c.pubkey = env("HL_E2E_UPDATE_PUBKEY");
    c.policy.ca_file = env("HL_E2E_UPDATE_CA");
    c.program_folder = env("HL_E2E_UPDATE_FOLDER");
    c.current_version = "0.14.3";
    c.restart_arguments = restart_arguments_;
    return hl::updater::Updater::create(c);
  }
  bool auto_download() override { return true; }
  hl::Result<void, std::string> notify(const std::string& title, const std::string& body) override {
    std::fprintf(stderr, "notification: %s: %s\n", title.c_str(), body.c_str());
    return {};
  }
  void dialog(UpdateDialogKind, const std::string& title, const std::string& message, std::vector<std::string>,
              std::function<void(bool)> answer) override {
    std::fprintf(stderr, "dialog: %s: %s\n", title.c_str(), message.c_str());
    answer(false);
  }
  void spawn(std::function<void()> task) override { task(); }
  void restart() override { std::fprintf(stderr, "unexpected restart\n"); }
  void quit_for_installer() override { quit = true; }

  bool quit = false;

 private:
  static std::string env(const char* name) { return hl::platform::env_value(name).value_or(""); }
  std::vector<std::string> restart_arguments_;
};

}  // namespace

int main(int argc, char** argv) {
  hl::log::add_sink(hl::log::stderr_sink());
  hl::log::set_max_level(hl::log::Level::Info);
  auto shell = std::make_shared<ConsoleShell>(std::vector<std::string>(argv + 1, argv + argc));
  check_for_update(shell);
  hl::log::flush();
  return shell->quit ? 0 : 1;
}
