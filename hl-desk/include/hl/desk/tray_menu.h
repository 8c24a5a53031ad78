// The tray menu that the manager thread builds from the module table, and the desktop
// shell's side of it: the window toolkit makes the elements, sets the menu on the tray,
// shows notifications and the module-alert window. The manager only talks to DesktopShell.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hl/desk/module_table.h"
#include "hl/models/result.h"

namespace hl::desk::manager {

enum class AlertLevel { Warning, Ok };

// One element of the menu as the manager describes it.
struct MenuEntry {
  enum class Kind {
    Item,         // normal item
    Check,        // check item
    Separator,
    Submenu,      // `items` inside
    StartAtLogin  // the "Start at login" check item that the start-at-login code makes
  };
  Kind kind = Kind::Item;
  std::string id;  // empty for separators and the submenu
  std::string text;
  bool checked = false;
  std::vector<MenuEntry> items;

  bool operator==(const MenuEntry&) const = default;
};

// A check item of a menu that was set on the tray.
class CheckItem {
 public:
  virtual ~CheckItem() = default;
  virtual hl::Result<void, std::string> set_checked(bool checked) = 0;
  virtual hl::Result<bool, std::string> is_checked() const { return hl::err(std::string("not readable")); }
};

// The check items of a built menu that are changed later.
struct BuiltMenu {
  std::map<std::string, std::shared_ptr<CheckItem>> module_items;  // by module name
  std::shared_ptr<CheckItem> notify_item;                           // "Enable notifications"
  std::shared_ptr<CheckItem> autostart_item;                        // "Start at login"
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Makes the elements of `menu`, sets it on the tray (waiting for the tray's id) in place of
  // the previous one and returns its check items. A failure stops the program.
  virtual BuiltMenu set_tray_menu(const std::vector<MenuEntry>& menu) = 0;
  // A desktop notification of this program; the error is the toolkit's.
  virtual hl::Result<void, std::string> show_notification(const std::string& title, const std::string& body) = 0;
  // Shows the module-alert window, creating it when needed, with the module's status.
  virtual void open_module_alert(const std::string& name, const std::string& message, AlertLevel level) = 0;
  // Sets the module's status only in an alert window that is open.
  virtual void update_module_alert(const std::string& name, const std::string& message, AlertLevel level) = 0;
};

// The shell of GUI mode, installed by its setup once the application handle exists.
void set_desktop_shell(std::shared_ptr<DesktopShell> shell);
std::shared_ptr<DesktopShell> desktop_shell();

// What the last menu set on the tray holds.
struct TrayMenuCache {
  std::map<std::string, std::shared_ptr<CheckItem>> module_items;
  std::set<std::string> check_item_names;  // modules that had run when the menu was built
  std::shared_ptr<CheckItem> notify_item;
};

// The cached tray menu; its mutex is taken after the manager lock, never before it.
struct TrayMenuCacheCell {
  std::mutex mu;
  std::optional<TrayMenuCache> cache;  // empty until the first menu is built
};

// The whole tray menu for `states`, top to bottom.
std::vector<MenuEntry> tray_menu(const RunStateSnapshot& states, bool notify_enabled, bool supporter);

}  // namespace hl::desk::manager
