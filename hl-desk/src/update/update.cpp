// The update flow over the updater and the shell.
#include "hl/desk/update.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "hl/desk/log_target.h"
#include "hl/desk/shell_module.h"
#include "hl/models/log.h"
#include "hl/models/text.h"
#include "hl/models/version.h"
#include "hl/platform/install.h"
#include "hl/platform/system.h"

namespace hl::desk {

namespace {

// The release feed and the key that signs its packages: constants of the build, read from no
// file, variable or setting.
constexpr std::string_view kUpdateEndpoint =
    "https://releases.hourloom.invalid/hourloom/hourloom/releases/latest/download/latest.json";
constexpr std::string_view kUpdatePubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODY1MkY4MUZERTNBNDFCRQpSV1MrUVRyZUgvaFNoandrRjROd3k5eWVhbXBI"
    "STBuZjV0UVhISmRtem1aSEN0Z2RlYlJwRUx3SAo=";
// The application version of the context, the server's version without its "v".
constexpr std::string_view kRunningVersion = models::kPackageVersion;

}  // namespace

bool auto_update_disabled() {
  // A value that is not UTF-8 names none of the words, so it reads as unset.
  const auto v = platform::env_text("HL_DISABLE_AUTO_UPDATE");
  if (!v) return false;
  // The whole word has to match, in either case: "TRUE" and "On" disable the check, "0", "2" and
  // an empty value do not.
  const std::string lower = models::to_lower_ascii(*v);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

// Cuts a percentage down to a whole number from 0 to 100: 99.9 gives 99, 150 gives 100, NaN and
// negatives give 0. The range tests come before the cast because converting a double that uint64_t
// cannot hold is undefined.
uint64_t whole_percent(double percent) {
  if (std::isnan(percent) || percent <= 0) return 0;
  if (percent >= 18446744073709551616.0) return 100;  // 2^64 and beyond saturate first
  return std::min<uint64_t>(static_cast<uint64_t>(percent), 100);
}

// Counts one chunk and reports it. With a known total, a log line is written when the decile rises
// and the window is updated when the whole percent rises; without one, the window gets a byte
// count at the first chunk and then after each further kStatusStep bytes or more.
void DownloadProgress::on_chunk(uint64_t length, std::optional<uint64_t> content_length) {
  // fetch_add returns the count before this chunk, so this call's own total follows without a
  // second read of the counter.
  const uint64_t before = downloaded_.fetch_add(length);
  const uint64_t d = before + length;
  const bool first = before == 0;
  if (content_length) {
    const uint64_t t = *content_length;
    // Under IEEE arithmetic a total of 0 does no harm here: 0/0 is NaN, which whole_percent turns
    // into 0, and 5/0 is infinity, which becomes 100.
    const double p = static_cast<double>(d) / static_cast<double>(t) * 100.0;
    const uint64_t w = whole_percent(p);
    // Integer division drops the last digit: 47 / 10 * 10 is 40, so 47% is logged as 40%.
    const uint64_t s = w / 10 * 10;
    const uint64_t old_decile = last_logged_decile_.exchange(s);
    // An old value of kNone lets the line through even at 0%. After 40, a chunk at 47% logs
    // nothing and one at 50% does.
    if (old_decile == kNone || s > old_decile) log::info(kLog, "Update progress: {}/{} bytes ({}%)", d, t, s);
    const uint64_t old_percent = last_percent_.exchange(w);
    // The window gets the unrounded p, but only on a new whole percent: going from 41.2 to 41.9
    // sends nothing, reaching 42 does.
    if ((old_percent == kNone || w > old_percent) && window_) updater_ui::set_progress(window_.get(), d, t, p);
    return;
  }
  if (!window_) return;
  const uint64_t last = last_status_bytes_.load();
  // Guards the unsigned subtraction: with d below last it would wrap to a huge number and force a
  // status update.
  const uint64_t since = d >= last ? d - last : 0;
  if (first || since >= kStatusStep) {
    last_status_bytes_.store(d);
    updater_ui::set_status(window_.get(), fmt::format("Downloading… {} bytes", d), std::nullopt);
  }
}

// Ends early, with a log line, when the check is disabled, the updater cannot be made, the check
// fails or there is no release to install. Otherwise the release goes to
// download_and_install_update, either at once through shell->spawn or after the user has agreed in
// the dialog. The updater is shared because the lambdas can outlive this call.
void check_for_update(std::shared_ptr<UpdateShell> shell) {
  if (auto_update_disabled()) {
    log::info(kLog, "Update check disabled via HL_DISABLE_AUTO_UPDATE");
    return;
  }
  log::info(kLog, "Checking for updates...");
  const bool auto_download = shell->auto_download();
  log::info(kLog, "Autoupdate configuration: auto_download = {}", auto_download);
  auto made = shell->make_updater();
  if (!made) {
    log::warn(kLog, "Failed to get updater: {}", made.error());
    return;
  }
  auto updater = std::make_shared<const updater::Updater>(std::move(*made));
  auto found = updater->check();
  if (!found) {
    log::warn(kLog, "Failed to check for updates: {}", found.error());
    return;
  }
  // The outer result tells whether the check worked, the optional inside it whether a release was
  // found.
  if (!*found) {
    log::info(kLog, "App is up to date.");
    return;
  }
  updater::Release release = std::move(**found);
  const std::string v = release.version;
  if (auto_download) {
    log::info(kLog, "Update available: {}. Downloading and installing automatically...", v);
    log::info(kLog, "Sending update notification for v{}...", v);
    auto sent = shell->notify("Hourloom Update",
                              fmt::format("Downloading update v{}… You will be asked to restart when it is ready.", v));
    // A notification that cannot be sent is only logged; the download starts all the same.
    if (!sent) log::warn(kLog, "Failed to send update notification: {}", sent.error());
    else log::info(kLog, "Update notification sent.");
    // Without mutable the captured release would be const, and std::move would copy it.
    shell->spawn([shell, updater, release = std::move(release)]() mutable {
      download_and_install_update(shell, updater, std::move(release));
    });
    return;
  }
  log::info(kLog, "Update available: {}. Prompting user via dialog...", v);
  const std::string notes = release.notes ? *release.notes : std::string("No release notes available.");
  shell->dialog(UpdateDialogKind::Info, "Update Available",
                fmt::format("Version {} is available.\n\nDownload and install this update?\n\nRelease notes:\n{}", v, notes),
                {"Download", "Not Now"}, [shell, updater, release](bool approved) {
                  on_user_approved_download(approved, shell, updater, release);
                });
}

// Takes up the prompted path once the dialog is answered. The download is handed to shell->spawn,
// not run inside the dialog's callback.
void on_user_approved_download(bool approved, std::shared_ptr<UpdateShell> shell,
                               std::shared_ptr<const updater::Updater> updater, updater::Release release) {
  if (!approved) {
    log::info(kLog, "User declined download of update v{}.", release.version);
    return;
  }
  log::info(kLog, "User approved download of update v{}. Starting download...", release.version);
  shell->spawn([shell, updater, release = std::move(release)]() mutable {
    download_and_install_update(shell, updater, std::move(release));
  });
}

// Has three ends: an installer was started and the app quits, the update is in place and the user
// is asked to restart, or an error is shown. The last two use the progress window if there is one
// and a dialog if not.
void download_and_install_update(std::shared_ptr<UpdateShell> shell, std::shared_ptr<const updater::Updater> updater,
                                 updater::Release release) {
  const std::string v = release.version;
  // Null if the window could not be created; the download goes on, since DownloadProgress and the
  // updater_ui setters accept that.
  std::shared_ptr<ProgressWindow> window = updater_ui::open_window(*shell, v);
  DownloadProgress progress(window);
  const auto on_finished = [window, v] {
    log::info(kLog, "Update download finished. Installing update v{}...", v);
    updater_ui::set_installing(window.get());
  };
  // Joins both steps into one result, so a failed download and a failed install reach the same
  // error branch below.
  auto outcome = [&]() -> Result<updater::InstallOutcome, std::string> {
    auto package = updater->download(
        release, [&progress](uint64_t len, std::optional<uint64_t> total) { progress.on_chunk(len, total); },
        on_finished);
    if (!package) return hl::err(package.error());
    return updater->install(std::move(*package));
  }();

  // Tested before the plain success, which this outcome also is; otherwise it would end in the
  // restart prompt.
  if (outcome && outcome->installer_started) {
    // The installer waits for this process to end, replaces the program folder and starts the
    // new program itself.
    log::info(kLog, "Update v{} installer started. Exiting so that it can replace the program.", v);
    shell->quit_for_installer();
    return;
  }
  if (outcome) {
    log::info(kLog, "Update v{} installed. Waiting for user to restart.", v);
    if (window) {
      updater_ui::set_ready(window.get());
    } else {
      shell->dialog(UpdateDialogKind::Info, "Update Ready",
                    fmt::format("Update v{} has been installed.\n\nRestart Hourloom now to apply it?", v), {},
                    [shell](bool approved) { on_restart_answer(approved, shell); });
    }
    return;
  }
  const std::string& e = outcome.error();
  log::warn(kLog, "Failed to install update: {}", e);
  if (window) {
    updater_ui::set_error(window.get(), fmt::format("Update failed: {}", e));
  } else {
    shell->dialog(UpdateDialogKind::Error, "Update Failed", fmt::format("Failed to install update:\n\n{}", e), {},
                  [](bool) {});
  }
}

void on_restart_answer(bool approved, std::shared_ptr<UpdateShell> shell) {
  if (!approved) {
    log::info(kLog, "User deferred restart after update install.");
    return;
  }
  log::info(kLog, "User confirmed restart after update install.");
  shell->restart();
}

void request_restart(UpdateShell& shell) {
  log::info(kLog, "Restart requested from update progress dialog.");
  shell.restart();
}

// The program folder is the parent of the executable's path: /opt/app/desk gives /opt/app, and an
// empty path gives an empty folder.
updater::UpdaterConfig shipped_updater_config(const std::filesystem::path& program) {
  updater::UpdaterConfig c;
  c.endpoint = std::string(kUpdateEndpoint);
  c.pubkey = std::string(kUpdatePubkey);
  c.current_version = std::string(kRunningVersion);
  c.program_folder = program.parent_path();
  c.restart_arguments = program_arguments_after_name();
  return c;
}

namespace {
std::mutex config_source_mu;
std::function<updater::UpdaterConfig(updater::UpdaterConfig)> config_source;
}  // namespace

// Replaces the hook that update_config applies to the shipped values; an empty function takes the
// hook away.
void set_update_config_source(std::function<updater::UpdaterConfig(updater::UpdaterConfig)> source) {
  std::lock_guard lk(config_source_mu);
  config_source = std::move(source);
}

updater::UpdaterConfig update_config() {
  auto exe = platform::own_executable();
  updater::UpdaterConfig shipped = shipped_updater_config(exe ? *exe : std::filesystem::path());
  // The hook runs with this lock held, so it must not call update_config or
  // set_update_config_source: the mutex is not recursive.
  std::lock_guard lk(config_source_mu);
  return config_source ? config_source(std::move(shipped)) : shipped;
}

// Expects the path of the executable, not of its folder; the parent is taken here.
void remove_previous_install_of(const std::filesystem::path& program) {
  updater::remove_previous_install(program.parent_path());
}

}  // namespace hl::desk
