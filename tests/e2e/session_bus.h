// The session bus of the end-to-end tests with a display: a stand-in notification service that
// keeps what it is shown, and the tray's host (a StatusNotifierWatcher) with the items'
// menus over com.canonical.dbusmenu. Runs on a GLib loop of its own.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "display_support.h"

namespace hl::e2e {

// Answers D-Bus calls on a private GLib thread while the test thread asks what has been recorded.
// Calls from programs arrive in on_call and on_get; on_call stores notifications and tray items
// under mu_, and the test reads them as copies. For the tray, item_of turns a process id into a
// pair of bus name and object path, and that pair is what item_property, layout and click take to
// call back into the program. A Bus has to exist before the program under test starts, because the
// program looks for these names on the bus.
class Bus {
 public:
  // `tray_host`: whether a notification-area host (StatusNotifierWatcher) is on the bus.
  explicit Bus(bool tray_host = true) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, tray_host] {
      // GDBus delivers method calls and name answers to the context that is the thread's default
      // at registration. The push therefore has to come before export_object, or the handlers
      // would wait on a context that loop_ does not run.
      g_main_context_push_thread_default(context_);
      conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      // Without a session bus nothing is exported and both name counts stay 0, so the wait in the
      // constructor still ends (0 >= 0) and connected() tells the test.
      if (conn_) {
        export_object(kNotifyXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
        if (tray_host) export_object(kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
      }
      {
        // Set after both exports, so the waiting constructor can't take the first name's answer
        // for the whole set.
        std::lock_guard lk(mu_);
        ready_ = true;
      }
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // Ready once the bus has answered every name (owned, or queued behind an owner): a program
    // started before would not find the services.
    eventually([&] {
      std::lock_guard lk(mu_);
      return ready_ && answered_ >= requested_;
    });
  }
  ~Bus() {
    g_main_loop_quit(loop_);
    // The thread uses the loop and the context until it ends, so it is joined before either is
    // released.
    thread_.join();
    if (conn_) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool connected() const { return conn_ != nullptr; }

  // Pairs of summary and body in order of arrival. The copy is made under the lock, so the caller
  // can walk it while the loop thread adds more.
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  size_t count_notifications(const std::string& summary) {
    size_t n = 0;
    // The comparison adds 1 for an equal summary and 0 otherwise; bodies are ignored, and repeated
    // notifications count separately.
    for (const auto& [s, b] : notifications()) n += s == summary;
    return n;
  }
  // The bus name and object path of the tray item registered by process `pid`.
  std::optional<std::pair<std::string, std::string>> item_of(pid_t pid) {
    std::vector<std::pair<std::string, std::string>> items;
    {
      std::lock_guard lk(mu_);
      // Copied so that mu_ is free during the blocking calls below; on_call needs the same mutex
      // to record new notifications and items.
      items = items_;
    }
    for (const auto& [sender, path] : items) {
      GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", sender.c_str()));
      // Items are not removed from items_ when their program ends, so a name that has left the bus
      // gives no answer here and is passed over.
      if (!r) continue;
      guint32 p = 0;
      g_variant_get(r, "(u)", &p);
      g_variant_unref(r);
      if (static_cast<pid_t>(p) == pid) return std::pair(sender, path);
    }
    return std::nullopt;
  }
  // Returns an empty string both when the call fails and when the property is neither a string nor
  // an object path, so a caller can't tell these apart.
  std::string item_property(const std::pair<std::string, std::string>& item, const char* name) {
    GVariant* r = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // The "Menu" property read by layout() is an object path, a different GVariant type from a
    // string; g_variant_get_string accepts both.
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  struct MenuItem {
    int id = 0;
    std::string label, type, toggle;
    // Stays -1 when the program sends no toggle-state for the entry.
    int state = -1;  // toggle-state
    std::vector<MenuItem> children;
  };
  std::optional<MenuItem> layout(const std::pair<std::string, std::string>& item) {
    const std::string menu = item_property(item, "Menu");
    if (menu.empty()) return std::nullopt;
    // Parent 0 is the root of the menu, depth -1 asks for all levels below it, and the empty list
    // of names asks for all properties.
    GVariant* r = call(item.first, menu, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return std::nullopt;
    guint32 revision;
    GVariant* root = nullptr;
    // The "@" hands over a new reference to the root tuple, which is released separately from the
    // reply once read_item has copied it.
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    MenuItem out = read_item(root);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }
  // Clicks the item with `label` (depth first); false when there is none.
  bool click(const std::pair<std::string, std::string>& item, const std::string& label) {
    // Fetches the layout anew for the click, so the id sent below comes from the menu as it is now
    // and not from an earlier layout() result.
    auto root = layout(item);
    if (!root) return false;
    auto found = find(*root, label);
    if (!found) return false;
    GVariant* r = call(item.first, item_property(item, "Menu"), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", found->id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    // True means that the program answered the Event call; the effect of the click may still be to
    // come, so a test has to wait for it.
    return r != nullptr;
  }
  static std::optional<MenuItem> find(const MenuItem& m, const std::string& label) {
    // A node is compared before its children, so with equal labels the outer or earlier one wins.
    // The label must be given without its mnemonic underscore, as read_item stores it. The result
    // is a copy with its whole subtree.
    if (m.label == label) return m;
    for (const auto& c : m.children)
      if (auto f = find(c, label)) return f;
    return std::nullopt;
  }

 private:
  static constexpr const char* kNotifyXml = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    </interface></node>)";
  static constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    </interface></node>)";

  // Serves both exported objects and runs on the loop thread. Each path ends in one reply, since a
  // caller left without one would block until its own timeout.
  static void on_call(GDBusConnection*, const char* sender, const char*, const char* iface, const char* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Bus*>(data);
    const std::string m = method;
    if (std::string(iface) == "org.freedesktop.Notifications") {
      if (m == "Notify") {
        const char *app, *icon, *summary, *body;
        guint32 replaces;
        GVariant *actions, *hints;
        gint32 timeout;
        // "&s" gives pointers into params that need no freeing, while "@" gives new references,
        // which are released below. The strings are copied into notes_ before the invocation is
        // answered.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        {
          std::lock_guard lk(self->mu_);
          self->notes_.emplace_back(summary, body);
        }
        g_variant_unref(actions);
        g_variant_unref(hints);
        // Ids start at 1, as 0 is not a valid notification id. next_id_ needs no lock because it
        // is touched on the loop thread alone.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", ++self->next_id_));
      } else if (m == "GetCapabilities") {
        const char* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
      } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "e2e", "hourloom", "1", "1.2"));
      } else {
        // CloseNotification ends here with an empty reply; notes_ keeps the entry, so closed
        // notifications still count.
        g_dbus_method_invocation_return_value(inv, nullptr);
      }
      return;
    }
    if (m == "RegisterStatusNotifierItem") {
      const char* service;
      g_variant_get(params, "(&s)", &service);
      // Programs register with either a path or a bus name. "/Tray/Item" from sender ":1.42" is
      // stored as (":1.42", "/Tray/Item"), while "org.example.Item" is stored as
      // ("org.example.Item", "/StatusNotifierItem").
      std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
      std::string name = service[0] == '/' ? sender : service;
      std::lock_guard lk(self->mu_);
      self->items_.emplace_back(name, path);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  // The types returned have to match those declared in kWatcherXml: "b", "i" and, for the
  // remaining property, "as". Reporting a registered host tells programs that their tray item will
  // be shown.
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**, gpointer) {
    const std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  static void on_name_answer(GDBusConnection*, const char*, gpointer data) {
    auto* self = static_cast<Bus*>(data);
    std::lock_guard lk(self->mu_);
    ++self->answered_;
  }

  void export_object(const char* xml, const char* path, const char* name) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    // The registration takes its own reference to the interface description, so info can be
    // released at the end. Each XML text holds one interface, hence index 0.
    g_dbus_connection_register_object(conn_, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
    {
      // Counted before the name is asked for, so answered_ can't catch up with requested_ while a
      // request is still to be made.
      std::lock_guard lk(mu_);
      ++requested_;
    }
    // The loop calls one of the two for each name, owned or not, and the lost one again if
    // the name goes to another owner later.
    g_bus_own_name_on_connection(conn_, name, G_BUS_NAME_OWNER_FLAGS_REPLACE, on_name_answer, on_name_answer, this,
                                 nullptr);
    g_dbus_node_info_unref(info);
  }

  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params) {
    // Blocks the calling thread for up to 5000 ms and returns null on an error or timeout. A
    // non-null reply belongs to the caller. The floating params are taken over by the call.
    return g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  // Turns one (ia{sv}av) tuple into a MenuItem and calls itself for the children. Properties that
  // are absent leave the defaults of MenuItem in place.
  static MenuItem read_item(GVariant* v) {
    MenuItem m;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(v, "(i@a{sv}@av)", &m.id, &props, &children);
    // Points into props, so the text is copied into the item before props is released.
    const char* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) m.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) m.type = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) m.toggle = s;
    g_variant_lookup(props, "toggle-state", "i", &m.state);
    // dbusmenu marks mnemonics with an underscore; labels here have none of their own.
    std::string clean;
    // "_Quit" becomes "Quit", which is the form that find() and click() compare with.
    for (char c : m.label)
      if (c != '_') clean += c;
    m.label = clean;
    GVariantIter it;
    g_variant_iter_init(&it, children);
    GVariant* child;
    // Each child is boxed in a variant around a tuple of the same shape as v; the iterator hands
    // out a new reference for each, released after the recursion.
    while (g_variant_iter_next(&it, "v", &child)) {
      m.children.push_back(read_item(child));
      g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return m;
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  // Guards ready_, requested_, answered_, notes_ and items_, which the loop thread writes and the
  // test thread reads.
  std::mutex mu_;
  bool ready_ = false;
  int requested_ = 0, answered_ = 0;  // names asked for, first answers (and later losses) had
  guint32 next_id_ = 0;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace hl::e2e
