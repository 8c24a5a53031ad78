// The program's own page commands: the fixed description of the desktop application (its
// identifier, names, window icon), the access table that decides which window and page may
// call which command, and the dispatcher that checks a call's name and arguments before any
// body runs. No window toolkit here: the shell hands calls in and carries replies back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hl/models/result.h"
#include "hl/models/version.h"

namespace hl::desk::commands {

// ---- The application's fixed description ----

inline constexpr std::string_view kProductName = "hl-desk";
inline constexpr std::string_view kAppVersion = models::kPackageVersion;
// Keys the one-instance-per-user facility: the same for every profile.
inline constexpr std::string_view kAppId = "org.hourloom.desk";
inline constexpr std::string_view kModuleAlertScheme = "hl-module-alert";
inline constexpr std::string_view kUpdateScheme = "hl-update";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kModuleAlertWindow = "module-alert";
inline constexpr std::string_view kUpdateWindow = "update-progress";

// The default window icon, also the tray icon: 16 x 16 pixels, RGBA, row by row.
inline constexpr int kIconSize = 16;
const std::array<uint8_t, kIconSize * kIconSize * 4>& window_icon_rgba();

// ---- Origins ----

// Where the calling page came from, as the shell reads it from the web view's own address
// (never from the message).
struct PageOrigin {
  bool local = false;  // served by the program itself (its URI schemes)
  std::string url;     // the page's address
};

// The origin of a page at `url`: local for the program's own schemes, else remote.
PageOrigin origin_of(std::string_view url);

// True when `url` is a page of the in-process server: http, host localhost or 127.0.0.1,
// exactly `port`, then the end, "/", "?" or "#". Other local services do not count.
bool is_server_page(std::string_view url, uint16_t port);

// The schemes the system opener is trusted with for a page's address: http, https, mailto,
// tel (any letter case).
bool external_url_allowed(std::string_view url);

// ---- Access table ----

// Admits a call of `command` from the window `window` showing a page of `origin`, or gives
// "Command <command> not allowed by ACL". Local pages in "main" and "module-alert" may call
// greet, open_external and the two start-at-login commands; the local page in
// "update-progress" restart_app and close_update_progress; the server's own dashboard in
// "main" only open_external. Names and labels are compared byte for byte.
hl::Result<void, std::string> admit(std::string_view command, std::string_view window, const PageOrigin& origin,
                                    uint16_t server_port);

// ---- Dispatch ----

// The bodies behind the commands; each runs on the shell's main thread.
class CommandBodies {
 public:
  virtual ~CommandBodies() = default;
  virtual void restart_app() = 0;  // does not return when it works
  virtual void close_update_progress() = 0;
  virtual void open_external(const std::string& url) = 0;
  virtual hl::Result<bool, std::string> get_autostart_enabled() = 0;
  virtual hl::Result<bool, std::string> set_autostart_enabled(bool enabled) = 0;
};

struct Reply {
  bool ok = true;
  nlohmann::json value;  // the result, or the error (a JSON string) when !ok
};

// One call: the access table first, then the name, then the arguments by key and type, then
// the body. A refused or malformed call runs no body.
Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view window, const PageOrigin& origin,
             uint16_t server_port, CommandBodies& bodies);

}  // namespace hl::desk::commands
