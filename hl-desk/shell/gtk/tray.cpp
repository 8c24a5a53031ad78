// The tray icon on libayatana-appindicator with a GTK menu built from the manager's entries.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "hl/desk/commands.h"
#include "app.h"
#include "hl/models/log.h"
#include "hl/models/product.h"
#include "hl/platform/known_folders.h"
#include "check_items.h"
#include "shell_internal.h"

namespace hl::desk::shell {

namespace fs = std::filesystem;

namespace {

// A check item whose GTK widget is made later on the main thread; its state is kept here so
// that it can be set and read from any thread.
class Check final : public manager::CheckItem, public std::enable_shared_from_this<Check> {
 public:
  explicit Check(bool checked) : checked_(checked) {}

  hl::Result<void, std::string> set_checked(bool checked) override {
    {
      std::lock_guard lk(mu_);
      checked_ = checked;
    }
    on_main([self = shared_from_this()] { self->apply(); });
    return {};
  }
  hl::Result<bool, std::string> is_checked() const override {
    std::lock_guard lk(mu_);
    return checked_;
  }

  // Main thread.
  void bind(GtkCheckMenuItem* item, gulong handler) {
    item_ = item;
    handler_ = handler;
    apply();
  }
  void unbind() { item_ = nullptr; }
  // A click: GTK has flipped the mark already.
  void clicked() {
    std::lock_guard lk(mu_);
    if (item_) checked_ = gtk_check_menu_item_get_active(item_);
  }

 private:
  void apply() {
    if (!item_) return;
    bool checked;
    {
      std::lock_guard lk(mu_);
      checked = checked_;
    }
    // set_active activates the item; the click handler must not see that as a click.
    g_signal_handler_block(item_, handler_);
    gtk_check_menu_item_set_active(item_, checked);
    g_signal_handler_unblock(item_, handler_);
  }

  mutable std::mutex mu_;
  bool checked_;
  GtkCheckMenuItem* item_ = nullptr;  // main thread
  gulong handler_ = 0;
};

struct ItemData {
  std::string id;
  std::shared_ptr<Check> check;
  std::weak_ptr<void> owner;
};

}  // namespace

struct Tray::Impl {
  std::string id, tooltip, icon_folder;
  AppIndicator* indicator = nullptr;  // main thread
  // The one menu set on the indicator; a new menu replaces its items, never the menu itself
  // (the indicator keeps working on a menu it was given after it has been replaced).
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_click;
  // Main thread: the pending look at whether the item has registered with the host, and how
  // long the next one waits.
  guint check = 0;
  guint check_seconds = 10;
};

namespace {

void on_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (d->check) d->check->clicked();
  auto owner = d->owner.lock();
  if (!owner) return;
  auto* impl = static_cast<Tray::Impl*>(owner.get());
  if (impl->on_click) impl->on_click(d->id);
}

void fill(GtkWidget* menu, const std::vector<manager::MenuEntry>& entries,
          const std::vector<std::shared_ptr<Check>>& checks, size_t& next_check, const std::shared_ptr<void>& owner);

GtkWidget* build(const std::vector<manager::MenuEntry>& entries, const std::vector<std::shared_ptr<Check>>& checks,
                 size_t& next_check, const std::shared_ptr<void>& owner) {
  GtkWidget* menu = gtk_menu_new();
  fill(menu, entries, checks, next_check, owner);
  return menu;
}

void fill(GtkWidget* menu, const std::vector<manager::MenuEntry>& entries,
          const std::vector<std::shared_ptr<Check>>& checks, size_t& next_check, const std::shared_ptr<void>& owner) {
  using K = manager::MenuEntry::Kind;
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    if (e.kind == K::Separator) {
      item = gtk_separator_menu_item_new();
    } else if (e.kind == K::Submenu) {
      item = gtk_menu_item_new_with_label(e.text.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build(e.items, checks, next_check, owner));
    } else {
      const bool check = e.kind == K::Check || e.kind == K::StartAtLogin;
      item = check ? gtk_check_menu_item_new_with_label(e.text.c_str()) : gtk_menu_item_new_with_label(e.text.c_str());
      auto* data = new ItemData{e.id, check ? checks[next_check++] : nullptr, owner};
      gulong handler = g_signal_connect_data(
          item, "activate", G_CALLBACK(on_activate), data,
          +[](gpointer d, GClosure*) {
            auto* item_data = static_cast<ItemData*>(d);
            if (item_data->check) item_data->check->unbind();
            delete item_data;
          },
          GConnectFlags(0));
      if (check) data->check->bind(GTK_CHECK_MENU_ITEM(item), handler);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
}

}  // namespace

GdkPixbuf* icon_pixbuf() {
  const auto& px = commands::window_icon_rgba();
  return gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, commands::kIconSize, commands::kIconSize,
                                  commands::kIconSize * 4, nullptr, nullptr);
}

// ---- The notification-area host ----

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct HostWatch {
  bool started = false;
  bool present = false;
};
HostWatch& host_watch() {  // main thread
  static HostWatch* w = new HostWatch();
  return *w;
}

void check_registration(const std::shared_ptr<Tray::Impl>& impl);

// Main thread: every tray of the process, for the host's coming.
std::vector<std::weak_ptr<Tray::Impl>>& trays() {
  static auto* all = new std::vector<std::weak_ptr<Tray::Impl>>();
  return *all;
}

void host_changed(bool present) {
  if (host_watch().present == present) return;
  host_watch().present = present;
  log::info("hl_desk_lib", "{}", present ? "A notification-area host is on the session bus"
                                         : "No notification-area host on the session bus");
  if (!present) return;
  for (const auto& tray : trays())
    if (auto impl = tray.lock()) check_registration(impl);
}

}  // namespace

bool tray_host_present() {
  HostWatch& w = host_watch();
  if (w.started) return w.present;
  w.started = true;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log::info("hl_desk_lib", "No session bus ({}), so no notification-area host", error ? error->message : "");
    g_clear_error(&error);
    return false;
  }
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    w.present = has;
  } else {
    g_clear_error(&error);
  }
  // Calls back on this thread's loop, the main loop, when the host comes or goes.
  g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer) { host_changed(true); },
      +[](GDBusConnection*, const gchar*, gpointer) { host_changed(false); }, nullptr, nullptr);
  g_object_unref(bus);
  return w.present;
}

std::string write_icon_png(const std::string& name) {
  const fs::path folder = platform::user_cache_folder() / models::kProductFolder / "icons";
  std::error_code ec;
  fs::create_directories(folder, ec);
  GdkPixbuf* pixbuf = icon_pixbuf();
  GError* error = nullptr;
  const std::string file = (folder / (name + ".png")).string();
  if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
    log::warn("hl_desk_lib", "Failed to write the tray icon {}: {}", file, error ? error->message : "");
    if (error) g_error_free(error);
  }
  g_object_unref(pixbuf);
  return folder.string();
}

namespace {

void make_indicator(Tray::Impl& impl) {
  impl.indicator = app_indicator_new_with_path(impl.id.c_str(), impl.id.c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl.icon_folder.c_str());
  app_indicator_set_title(impl.indicator, impl.tooltip.c_str());
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
}

// The library registers its item when its watch reports the host, with the session bus that
// it asks for at the same time; when the watch comes first (a loaded machine's order now and
// then) it has no bus to register on and never tries again while that host stays. Such an
// indicator is made again; the first look comes well after a sound registration.
gboolean on_check(gpointer data) {
  auto impl = static_cast<std::weak_ptr<Tray::Impl>*>(data)->lock();
  if (!impl) return G_SOURCE_REMOVE;
  impl->check = 0;
  if (!impl->indicator || !host_watch().present) return G_SOURCE_REMOVE;
  gboolean connected = FALSE;
  g_object_get(impl->indicator, "connected", &connected, nullptr);
  if (connected) return G_SOURCE_REMOVE;
  log::warn("hl_desk_lib", "The tray icon did not register with the notification-area host: making it again");
  // The library holds a reference of its own to such an indicator: disposed, it takes its item
  // off the bus, so that the new one can have the same path.
  g_object_run_dispose(G_OBJECT(impl->indicator));
  g_object_unref(impl->indicator);
  make_indicator(*impl);
  impl->check_seconds *= 2;
  check_registration(impl);
  return G_SOURCE_REMOVE;
}

void check_registration(const std::shared_ptr<Tray::Impl>& impl) {
  if (impl->check) return;
  impl->check = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, impl->check_seconds, on_check, new std::weak_ptr<Tray::Impl>(impl),
      +[](gpointer data) { delete static_cast<std::weak_ptr<Tray::Impl>*>(data); });
}

}  // namespace

Tray::Tray(const std::string& id, const std::string& tooltip, std::function<void(const std::string&)> on_click)
    : id_(id), impl_(std::make_shared<Impl>()) {
  impl_->id = id;
  impl_->tooltip = tooltip;
  impl_->on_click = std::move(on_click);
  impl_->icon_folder = write_icon_png(id);
  // Without a notification-area host the library would fall back to a GtkStatusIcon, whose
  // code reads past a buffer (seen under AddressSanitizer) and which no current desktop shows.
  // The item stays on the bus and appears as soon as a host does.
  auto* klass = APP_INDICATOR_CLASS(g_type_class_ref(APP_INDICATOR_TYPE));
  klass->fallback = nullptr;
  klass->unfallback = nullptr;
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
  make_indicator(*impl_);
  std::erase_if(trays(), [](const std::weak_ptr<Impl>& t) { return t.expired(); });
  trays().push_back(impl_);
  if (tray_host_present()) check_registration(impl_);
}

Tray::~Tray() {
  if (impl_->check) g_source_remove(impl_->check);
  impl_->check = 0;
  if (impl_->indicator) g_object_unref(impl_->indicator);
  impl_->indicator = nullptr;
}

manager::BuiltMenu Tray::set_menu(const std::vector<manager::MenuEntry>& menu) {
  auto made = make_check_items<Check>(menu);
  std::vector<std::shared_ptr<Check>> checks = std::move(made.first);
  on_main([impl = impl_, menu, checks] {
    size_t next = 0;
    GList* old = gtk_container_get_children(GTK_CONTAINER(impl->menu));
    for (GList* i = old; i; i = i->next) gtk_widget_destroy(GTK_WIDGET(i->data));
    g_list_free(old);
    fill(impl->menu, menu, checks, next, std::static_pointer_cast<void>(impl));
  });
  return made.second;
}

}  // namespace hl::desk::shell
