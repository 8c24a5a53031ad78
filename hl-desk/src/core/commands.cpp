// The access table of the page commands and their dispatch.
#include "hl/desk/commands.h"

#include <cmath>

#include <fmt/format.h>

#include "hl/models/log.h"

namespace hl::desk::commands {

namespace {

// Decides which window may run which page command, and runs it. invoke() has admit() check the
// command name, the window and the page's origin against one table, then checks the arguments and
// calls the matching CommandBodies method. Results and refusals both go back as a Reply with a
// success flag and JSON. Separate helpers draw the window icon and judge whether a URL is a page
// of the local server or has a scheme fit for opening outside.
constexpr std::string_view kLog = "hl_desk_lib";

bool ascii_iequal_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::array<uint8_t, kIconSize * kIconSize * 4> draw_icon() {
  // A teal clock face with a white rim and two hands on a transparent ground.
  std::array<uint8_t, kIconSize * kIconSize * 4> px{};
  // Midpoint of pixel columns 0 to 15, so the circle lies evenly between the two middle pixels.
  const double c = 7.5;
  for (int y = 0; y < kIconSize; ++y)
    for (int x = 0; x < kIconSize; ++x) {
      uint8_t* p = &px[(y * kIconSize + x) * 4];
      const double dx = x - c, dy = y - c, r = std::sqrt(dx * dx + dy * dy);
      // Pixels outside the circle keep the zeros of px{}, alpha included. Pixel (0,0) has r = 10.6
      // and stays transparent; (0,7) has r = 7.52 and becomes rim.
      if (r > 7.6) continue;
      const bool rim = r > 6.4;
      const bool hour_hand = x >= 7 && x <= 8 && y >= 4 && y <= 8;
      const bool minute_hand = y >= 7 && y <= 8 && x >= 7 && x <= 11;
      if (rim || hour_hand || minute_hand) {
        p[0] = 0xff, p[1] = 0xff, p[2] = 0xff;
      } else {
        p[0] = 0x13, p[1] = 0x8d, p[2] = 0x90;
      }
      p[3] = 0xff;
    }
  return px;
}

struct OwnCommand {
  std::string_view name;
  bool main_and_alert;  // local pages in "main" and "module-alert"
  bool update;          // the local page in "update-progress"
  bool dashboard;       // the server's own dashboard in "main"
};

// A command needs a row here and a branch in invoke(); without the row admit() refuses it for
// every window.
constexpr OwnCommand kOwnCommands[] = {
    {"close_update_progress", false, true, false}, {"get_autostart_enabled", true, false, false},
    {"greet", true, false, false},                 {"open_external", true, false, true},
    {"restart_app", false, true, false},           {"set_autostart_enabled", true, false, false},
};

// The parentheses matter: braces around the text could build a one-element JSON array instead of a
// string.
Reply refuse(std::string text) { return Reply{false, nlohmann::json(std::move(text))}; }

Reply argument_error(std::string_view command, std::string_view key, std::string_view expected) {
  return refuse(fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected));
}

}  // namespace

const std::array<uint8_t, kIconSize * kIconSize * 4>& window_icon_rgba() {
  // Drawn once, on the first call; the returned reference stays valid until static destruction at
  // exit.
  static const auto icon = draw_icon();
  return icon;
}

PageOrigin origin_of(std::string_view url) {
  PageOrigin origin;
  origin.url = std::string(url);
  for (std::string_view scheme : {kModuleAlertScheme, kUpdateScheme})
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme && url[scheme.size()] == ':')
      origin.local = true;
  return origin;
}

bool is_server_page(std::string_view url, uint16_t port) {
  const std::string port_text = std::to_string(port);
  for (std::string_view host : {"localhost", "127.0.0.1"}) {
    const std::string prefix = fmt::format("http://{}:{}", host, port_text);
    if (!url.starts_with(prefix)) continue;
    std::string_view rest = url.substr(prefix.size());
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return true;
  }
  return false;
}

bool external_url_allowed(std::string_view url) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"})
    if (ascii_iequal_prefix(url, scheme)) return true;
  return false;
}

hl::Result<void, std::string> admit(std::string_view command, std::string_view window, const PageOrigin& origin,
                                    uint16_t server_port) {
  for (const OwnCommand& c : kOwnCommands) {
    // Names are unique in the table, so the first match decides; if its window or origin does not
    // fit, the break leads to the refusal.
    if (c.name != command) continue;
    if (origin.local) {
      if (c.main_and_alert && (window == kMainWindow || window == kModuleAlertWindow)) return {};
      if (c.update && window == kUpdateWindow) return {};
    } else if (c.dashboard && window == kMainWindow && is_server_page(origin.url, server_port)) {
      return {};
    }
    break;
  }
  return hl::err(fmt::format("Command {} not allowed by ACL", command));
}

Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view window, const PageOrigin& origin,
             uint16_t server_port, CommandBodies& bodies) {
  // Admission comes before any look at the arguments, so a page that may not use a command gets
  // the same refusal whatever it sends.
  if (auto admitted = admit(command, window, origin, server_port); !admitted) return refuse(admitted.error());
  if (!args.is_object()) return refuse(fmt::format("invalid args for command `{}`: expected an object", command));

  // Gives null for a missing key and for a value that is not a string. The pointer refers into
  // `args` and is valid only as long as that object.
  auto string_arg = [&](std::string_view key) -> const std::string* {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  if (command == "greet") {
    const std::string* name = string_arg("name");
    if (!name) return argument_error(command, "name", "a string");
    return Reply{true, fmt::format("Hello, {}! You've been greeted from Hourloom!", *name)};
  }
  if (command == "restart_app") {
    bodies.restart_app();
    return Reply{true, nullptr};
  }
  if (command == "close_update_progress") {
    log::info(kLog, "Closing update progress dialog without restarting.");
    bodies.close_update_progress();
    return Reply{true, nullptr};
  }
  if (command == "open_external") {
    const std::string* url = string_arg("url");
    if (!url) return argument_error(command, "url", "a string");
    bodies.open_external(*url);
    return Reply{true, nullptr};
  }
  if (command == "get_autostart_enabled") {
    auto state = bodies.get_autostart_enabled();
    if (!state) return refuse(state.error());
    return Reply{true, *state};
  }
  if (command == "set_autostart_enabled") {
    auto it = args.find("enabled");
    if (it == args.end() || !it->is_boolean()) return argument_error(command, "enabled", "a boolean");
    auto state = bodies.set_autostart_enabled(it->get<bool>());
    if (!state) return refuse(state.error());
    return Reply{true, *state};
  }
  // Reached when a command has a table row but no branch above.
  return refuse(fmt::format("Command {} not found", command));
}

}  // namespace hl::desk::commands
