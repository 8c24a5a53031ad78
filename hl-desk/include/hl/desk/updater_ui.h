// The "update-progress" window: its page (served on the hl-update scheme), the stand-by queue
// injected before the page's script, and the setters that drive the page with one-line
// scripts. Log target "hl_desk_lib::updater_ui".
//
// No window toolkit here: the shell implements ProgressWindows (a web view's takes the scripts,
// a native one does what the page's methods do), and no setter waits or fails the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl::desk {

inline constexpr std::string_view kUpdateWindowLabel = "update-progress";
inline constexpr std::string_view kUpdateWindowTitle = "Hourloom Update";
inline constexpr std::string_view kUpdateScheme = "hl-update";
inline constexpr int kUpdateWindowWidth = 420;
inline constexpr int kUpdateWindowHeight = 240;

// One open progress window, as the shell gives it. Each setter is one of the page's methods;
// it only hands the call to the window and does not wait for it.
class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  virtual Result<void, std::string> set_version(std::string_view version) = 0;
  virtual Result<void, std::string> set_status(std::string_view text, std::optional<std::string_view> kind) = 0;
  virtual Result<void, std::string> set_progress(uint64_t downloaded, std::optional<uint64_t> total,
                                                 double percent) = 0;
  virtual Result<void, std::string> set_installing() = 0;
  virtual Result<void, std::string> set_ready() = 0;
  virtual Result<void, std::string> set_error(std::string_view message) = 0;
  virtual Result<void, std::string> show() = 0;
  virtual Result<void, std::string> focus() = 0;
  virtual Result<void, std::string> close() = 0;
};

// A window on the hl-update page: each setter is one script (updater_ui's) for its web view.
class PageProgressWindow : public ProgressWindow {
 public:
  // Queues `script` in the window's page.
  virtual Result<void, std::string> eval(const std::string& script) = 0;
  Result<void, std::string> set_version(std::string_view version) override;
  Result<void, std::string> set_status(std::string_view text, std::optional<std::string_view> kind) override;
  Result<void, std::string> set_progress(uint64_t downloaded, std::optional<uint64_t> total, double percent) override;
  Result<void, std::string> set_installing() override;
  Result<void, std::string> set_ready() override;
  Result<void, std::string> set_error(std::string_view message) override;
};

// What the window needs of the shell: the window "update-progress" if it is open, and its
// creation with the settings below (420x240, not resizable, no minimise or maximise button,
// always on top, centred, visible; a web view's with the stand-by script injected and the page
// address).
class ProgressWindowHost {
 public:
  virtual ~ProgressWindowHost() = default;
  virtual std::shared_ptr<ProgressWindow> find_progress_window() = 0;
  virtual Result<std::shared_ptr<ProgressWindow>, std::string> create_progress_window(const std::string& url) = 0;
};

namespace updater_ui {

inline constexpr std::string_view kLog = "hl_desk_lib::updater_ui";

// The page of the hl-update scheme, the same for every path and method.
std::string_view page_html();
// The stand-by object that queues calls until the page replaces it.
std::string_view standby_script();

// A JSON string literal of `text`, or nullopt when the text is not valid UTF-8.
std::optional<std::string> json_string(std::string_view text);
// The percentage limited to 0..100, shortest round-trip decimal without exponent; NaN as "NaN".
std::string percent_literal(double percent);

// The scripts the setters hand to the page.
std::string version_script(std::string_view version);
std::string status_script(std::string_view text, std::optional<std::string_view> kind);
std::string progress_script(uint64_t downloaded, std::optional<uint64_t> total, double percent);
std::string installing_script();
std::string ready_script();
std::string error_script(std::string_view message);

// The window's operations; a null window is ignored. Failures are logged at warn.
std::shared_ptr<ProgressWindow> open_window(ProgressWindowHost& host, std::string_view version);
void set_version(ProgressWindow* window, std::string_view version);
void set_status(ProgressWindow* window, std::string_view text, std::optional<std::string_view> kind);
void set_progress(ProgressWindow* window, uint64_t downloaded, std::optional<uint64_t> total, double percent);
void set_installing(ProgressWindow* window);
void set_ready(ProgressWindow* window);
void set_error(ProgressWindow* window, std::string_view message);
// The body of close_update_progress.
void close_window(ProgressWindowHost& host);

}  // namespace updater_ui
}  // namespace hl::desk
