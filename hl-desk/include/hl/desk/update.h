// The update flow of window mode: whether to check, the check with its two roads (download at
// once with a notification, or ask first), the download with its progress, the install, and
// the restart question. Log target "hl_desk_lib".
//
// The shell supplies what it shows (notification, dialogs, the progress window) and how it
// restarts through UpdateShell; the updater itself comes from the application context.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hl/desk/updater_ui.h"
#include "hl/models/result.h"
#include "hl/updater/updater.h"

namespace hl::desk {

enum class UpdateDialogKind { Info, Error };

class UpdateShell : public ProgressWindowHost {
 public:
  // The updater from the application context.
  virtual Result<updater::Updater, std::string> make_updater() = 0;
  // `[updates] auto_download` of the desktop configuration (may load it).
  virtual bool auto_download() = 0;
  virtual Result<void, std::string> notify(const std::string& title, const std::string& body) = 0;
  // A dialog shown without blocking. With `buttons` empty it has one OK button. `answer` is
  // called once, later: true for the first button, false for any other outcome.
  virtual void dialog(UpdateDialogKind kind, const std::string& title, const std::string& message,
                      std::vector<std::string> buttons, std::function<void(bool)> answer) = 0;
  // Runs `task` on a thread that nobody waits for.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs the exit sequence and starts the installed program in place of this process.
  virtual void restart() = 0;
  // Runs the exit sequence and ends the program with status 0: an installer that was just
  // started waits for that to replace the program folder.
  virtual void quit_for_installer() = 0;
};

// HL_DISABLE_AUTO_UPDATE lower-cased is exactly "1", "on", "yes" or "true".
bool auto_update_disabled();

// The state of the chunk callback for one download.
class DownloadProgress {
 public:
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  static constexpr uint64_t kStatusStep = 262'144;

  explicit DownloadProgress(std::shared_ptr<ProgressWindow> window) : window_(std::move(window)) {}
  void on_chunk(uint64_t length, std::optional<uint64_t> content_length);

 private:
  std::shared_ptr<ProgressWindow> window_;
  std::atomic<uint64_t> downloaded_{0};
  std::atomic<uint64_t> last_logged_decile_{kNone};
  std::atomic<uint64_t> last_percent_{kNone};
  std::atomic<uint64_t> last_status_bytes_{0};
};

// The whole percent of `percent`: the fraction cut off, NaN and negatives 0, saturated, at most 100.
uint64_t whole_percent(double percent);

// Started once per process at the end of the shell's set-up.
void check_for_update(std::shared_ptr<UpdateShell> shell);

// The download task: progress window, download, install, then the outcome.
void download_and_install_update(std::shared_ptr<UpdateShell> shell, std::shared_ptr<const updater::Updater> updater,
                                 updater::Release release);

void on_user_approved_download(bool approved, std::shared_ptr<UpdateShell> shell,
                               std::shared_ptr<const updater::Updater> updater, updater::Release release);
void on_restart_answer(bool approved, std::shared_ptr<UpdateShell> shell);

// The body of restart_app.
void request_restart(UpdateShell& shell);

// The shipped updater settings: the release endpoint and key of the application context, the
// running version, the program folder of `program` (the executable resolved at start) and this
// run's arguments for the program an installer starts.
updater::UpdaterConfig shipped_updater_config(const std::filesystem::path& program);

// The settings window mode builds its updater from: the shipped ones for this program's own
// path, passed through the source that a test program (never the shipped one) may install.
updater::UpdaterConfig update_config();
void set_update_config_source(std::function<updater::UpdaterConfig(updater::UpdaterConfig shipped)> source);

// At a good start: removes the previous install kept beside the program folder.
void remove_previous_install_of(const std::filesystem::path& program);

}  // namespace hl::desk
