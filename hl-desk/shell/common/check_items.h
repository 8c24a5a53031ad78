// The check items of a tray menu, made before the toolkit's menu is: one per Check and
// StartAtLogin entry, in the menu's order (submenus included), and the BuiltMenu naming them.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "hl/desk/tray_menu.h"

namespace hl::desk::shell {

namespace check_items_detail {
template <class Check>
void collect(const std::vector<manager::MenuEntry>& entries, std::vector<std::shared_ptr<Check>>& checks,
             manager::BuiltMenu& built) {
  using K = manager::MenuEntry::Kind;
  for (const auto& e : entries) {
    if (e.kind == K::Submenu) collect(e.items, checks, built);
    if (e.kind != K::Check && e.kind != K::StartAtLogin) continue;
    auto check = std::make_shared<Check>(e.checked);
    checks.push_back(check);
    if (e.kind == K::StartAtLogin) built.autostart_item = check;
    else if (e.id == "notify_toggle") built.notify_item = check;
    else built.module_items[e.id] = check;
  }
}
}  // namespace check_items_detail

// `Check` is a manager::CheckItem made from its first mark.
template <class Check>
std::pair<std::vector<std::shared_ptr<Check>>, manager::BuiltMenu> make_check_items(
    const std::vector<manager::MenuEntry>& menu) {
  std::pair<std::vector<std::shared_ptr<Check>>, manager::BuiltMenu> out;
  check_items_detail::collect(menu, out.first, out.second);
  return out;
}

}  // namespace hl::desk::shell
