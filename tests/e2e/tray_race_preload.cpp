// Loaded into hl-desk (LD_PRELOAD) by the window tests: it hands the tray library its session
// bus only after the library's watch on the notification-area host has reported the host, the
// order in which a loaded machine now and then delivers the two. Only the library's first
// indicator is held back; every other caller gets the calls as they are.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

bool from_tray_library(const void* fn) {
  Dl_info info;
  return dladdr(fn, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "appindicator") != nullptr;
}

// Main thread: the library's callbacks come on the loop that made the indicator.
struct Held {
  bool watching = false, appeared = false, done = false;
  GAsyncReadyCallback bus_ready = nullptr;
  gpointer bus_data = nullptr;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  GBusNameAppearedCallback on_appeared = nullptr;
} held;

void release() {
  if (held.done || !held.appeared || !held.result) return;
  held.done = true;
  held.bus_ready(held.source, held.result, held.bus_data);
  g_object_unref(held.result);
}

void bus_ready(GObject* source, GAsyncResult* result, gpointer) {
  held.source = source;
  held.result = G_ASYNC_RESULT(g_object_ref(result));
  release();
}

void appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer data) {
  held.on_appeared(connection, name, owner, data);
  held.appeared = true;
  release();
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  static auto real = reinterpret_cast<decltype(&g_bus_get)>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (!held.watching || held.bus_ready || !from_tray_library(reinterpret_cast<const void*>(callback)))
    return real(type, cancellable, callback, data);
  held.bus_ready = callback;
  held.bus_data = data;
  real(type, cancellable, bus_ready, nullptr);
}

extern "C" guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags,
                                  GBusNameAppearedCallback on_appeared, GBusNameVanishedCallback on_vanished,
                                  gpointer data, GDestroyNotify free_data) {
  static auto real = reinterpret_cast<decltype(&g_bus_watch_name)>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
  if (held.watching || !on_appeared || !from_tray_library(reinterpret_cast<const void*>(on_appeared)))
    return real(type, name, flags, on_appeared, on_vanished, data, free_data);
  held.watching = true;
  held.on_appeared = on_appeared;
  return real(type, name, flags, appeared, on_vanished, data, free_data);
}
