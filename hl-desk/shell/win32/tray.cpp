// The tray icon in the notification area (Shell_NotifyIconW) with a popup menu built from the
// manager's entries (TrackPopupMenu) and balloons for notifications.
#include <map>
#include <mutex>

#include "check_items.h"
#include "hl/models/log.h"
#include "shell_common.h"
#include "tray_commands.h"
#include "win32_shell.h"

namespace hl::desk::shell {

namespace {

constexpr UINT kIconId = 1;

// A check item whose state is kept here so that it can be set and read from any thread; the
// menu takes the mark from it each time it opens.
class Check final : public manager::CheckItem {
 public:
  explicit Check(bool checked) : checked_(checked) {}
  hl::Result<void, std::string> set_checked(bool checked) override {
    std::lock_guard lk(mu_);
    checked_ = checked;
    return {};
  }
  hl::Result<bool, std::string> is_checked() const override {
    std::lock_guard lk(mu_);
    return checked_;
  }
  void flip() {
    std::lock_guard lk(mu_);
    checked_ = !checked_;
  }

 private:
  mutable std::mutex mu_;
  bool checked_;
};

struct Command {
  std::string id;
  std::shared_ptr<Check> check;
};

}  // namespace

struct Tray::Impl {
  NOTIFYICONDATAW data{};
  bool added = false;
  std::vector<manager::MenuEntry> menu;        // main thread
  std::vector<std::shared_ptr<Check>> checks;  // in the menu's order of check items
  std::map<UINT, Command> commands;            // main thread: the menu's items by command id
  std::function<void(const std::string&)> on_click;
};

namespace {

Tray::Impl* current = nullptr;  // main thread: the one tray of the process
UINT taskbar_created = 0;

void add_icon(Tray::Impl& impl) {
  impl.added = Shell_NotifyIconW(NIM_ADD, &impl.data) != FALSE;
  if (!impl.added) {
    log::warn("hl_desk_lib", "The notification area refused the tray icon");
    return;
  }
  impl.data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &impl.data);
}

UINT command_id(const std::string& item, UINT& next_other) {
  for (const auto& c : win32::kTrayCommands)
    if (c.item == item) return c.id;
  return next_other++;
}

// Appends `entries` to `menu` (when there is one) and gives each item its command.
void fill(HMENU menu, const std::vector<manager::MenuEntry>& entries, const std::vector<std::shared_ptr<Check>>& checks,
          size_t& next_check, UINT& next_other, std::map<UINT, Command>& commands) {
  using K = manager::MenuEntry::Kind;
  for (const auto& e : entries) {
    if (e.kind == K::Separator) {
      if (menu) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else if (e.kind == K::Submenu) {
      HMENU sub = menu ? CreatePopupMenu() : nullptr;
      fill(sub, e.items, checks, next_check, next_other, commands);
      if (menu) AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), win32::wide(e.text).c_str());
    } else {
      const bool check = e.kind == K::Check || e.kind == K::StartAtLogin;
      std::shared_ptr<Check> item = check ? checks[next_check++] : nullptr;
      const UINT id = command_id(e.id, next_other);
      commands[id] = {e.id, item};
      UINT flags = MF_STRING;
      if (item && item->is_checked().value_or(false)) flags |= MF_CHECKED;
      if (menu) AppendMenuW(menu, flags, id, win32::wide(e.text).c_str());
    }
  }
}

std::map<UINT, Command> fill(HMENU menu, const Tray::Impl& impl) {
  std::map<UINT, Command> commands;
  size_t next_check = 0;
  UINT next_other = win32::kFirstOtherCommand;
  fill(menu, impl.menu, impl.checks, next_check, next_other, commands);
  return commands;
}

// A menu item chosen, from the popup menu or as a WM_COMMAND posted to the window.
void run_command(Tray::Impl& impl, UINT id) {
  const auto found = impl.commands.find(id);
  if (found == impl.commands.end()) return;
  const Command command = found->second;
  if (command.check) command.check->flip();
  if (impl.on_click) impl.on_click(command.id);
}

void show_menu(Tray::Impl& impl) {
  HMENU menu = CreatePopupMenu();
  fill(menu, impl);
  POINT at;
  GetCursorPos(&at);
  const HWND window = win32::main_window();
  // The menu closes when the user clicks elsewhere only if its window is in the foreground.
  SetForegroundWindow(window);
  const UINT chosen =
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen != 0) run_command(impl, chosen);
}

bool on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  if (!current) return false;
  if (message == taskbar_created && taskbar_created != 0) {  // the notification area was restarted
    add_icon(*current);
    return true;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    run_command(*current, LOWORD(wparam));
    return true;
  }
  if (message != win32::kTrayEvent) return false;
  switch (LOWORD(lparam)) {
    case WM_CONTEXTMENU:
    case WM_RBUTTONUP:
    case WM_LBUTTONUP:
    case NIN_SELECT:
    case NIN_KEYSELECT: show_menu(*current); break;
    default: break;
  }
  return true;
}

}  // namespace

bool win32::show_balloon(const std::string& title, const std::string& body) {
  if (!current || !current->added) return false;
  NOTIFYICONDATAW data = current->data;
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
  data.hBalloonIcon = program_icon();
  wcsncpy(data.szInfoTitle, wide(title).c_str(), std::size(data.szInfoTitle) - 1);
  wcsncpy(data.szInfo, wide(body).c_str(), std::size(data.szInfo) - 1);
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

Tray::Tray(const std::string& id, const std::string& tooltip, std::function<void(const std::string&)> on_click)
    : id_(id), impl_(std::make_shared<Impl>()) {
  impl_->on_click = std::move(on_click);
  NOTIFYICONDATAW& data = impl_->data;
  data.cbSize = sizeof(data);
  data.hWnd = win32::main_window();
  data.uID = kIconId;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_SHOWTIP;
  data.uCallbackMessage = win32::kTrayEvent;
  data.hIcon = win32::program_icon();
  wcsncpy(data.szTip, win32::wide(tooltip).c_str(), std::size(data.szTip) - 1);
  taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  current = impl_.get();
  win32::set_message_hook(on_message);
  add_icon(*impl_);
  log::info("hl_desk_lib", "Tray icon {} shown", id);
}

Tray::~Tray() {
  if (impl_->added) Shell_NotifyIconW(NIM_DELETE, &impl_->data);
  if (current == impl_.get()) current = nullptr;
}

manager::BuiltMenu Tray::set_menu(const std::vector<manager::MenuEntry>& menu) {
  auto made = make_check_items<Check>(menu);
  std::vector<std::shared_ptr<Check>> checks = std::move(made.first);
  on_main([impl = impl_, menu, checks] {
    impl->menu = menu;
    impl->checks = checks;
    impl->commands = fill(nullptr, *impl);
  });
  return made.second;
}

}  // namespace hl::desk::shell
