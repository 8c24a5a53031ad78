// A stand-in desktop notification server for the end-to-end tests: owns
// org.freedesktop.Notifications on the session bus, records every Notify call as one JSON line
// in a file, and runs a program once the name is owned, ending with that program's status.
//
//   hl-test-notification-server RECORD [--markup] -- PROGRAM ARGS...
//
// With --markup it advertises "body-markup" among its capabilities.
#include <gio/gio.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Answers desktop notification calls on the session bus while a child program runs, and exits with
// a status that tells how that child ended. main parses the arguments, registers the object, asks
// for the bus name and enters the main loop; the rest happens in callbacks that the loop runs one
// at a time. Owning the name starts the child, each Notify appends a line to the record, and the
// child's exit quits the loop. The callbacks share one State without a lock, since they all run on
// main's thread.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Lives on main's stack and reaches the callbacks as a raw pointer, which holds because they run
// only inside main's loop. status starts at 1, so quitting before a child has started counts as
// failure.
struct State {
  std::string record;
  bool markup = false;
  std::vector<std::string> program;
  GMainLoop* loop = nullptr;
  guint32 next_id = 1;
  int status = 1;
  bool started = false;
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* st = static_cast<State*>(data);
  if (std::strcmp(method, "GetCapabilities") == 0) {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&caps, "s", "body");
    if (st->markup) g_variant_builder_add(&caps, "s", "body-markup");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (std::strcmp(method, "Notify") == 0) {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    // The "&s" strings are borrowed from params and must not be freed; the actions iterator and
    // the hints are owned here, hence the two releases below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    nlohmann::json line{{"app_name", app}, {"summary", summary}, {"body", body}, {"expire_timeout", timeout}};
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the caller gets its reply. dump() escapes newlines in the text, which keeps one call to one
    // line.
    std::ofstream(st->record, std::ios::app) << line.dump() << "\n";
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", st->next_id++));
  } else if (std::strcmp(method, "CloseNotification") == 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    // Only GetServerInformation gets here: GDBus itself rejects methods that the interface XML
    // does not declare.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "hl-test", "hourloom", "1", "1.2"));
  }
}

void on_child_exit(GPid pid, gint status, gpointer data) {
  auto* st = static_cast<State*>(data);
  // An exit code passes through as it is; a signal becomes 128 plus its number, so SIGTERM (15)
  // gives 143.
  st->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  g_spawn_close_pid(pid);
  g_main_loop_quit(st->loop);
}

void on_name(GDBusConnection*, const gchar*, gpointer data) {
  auto* st = static_cast<State*>(data);
  // The name can be lost and gained again; the child must start only once.
  if (st->started) return;
  st->started = true;
  std::vector<gchar*> argv;
  for (auto& a : st->program) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid;
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib would reap the child and the watch below could not read its
  // status. No PATH search is asked for, so the program must be given as a path.
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CHILD_INHERITS_STDIN), nullptr,
                     nullptr, &pid, &error)) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], error->message);
    g_error_free(error);
    st->status = 127;
    g_main_loop_quit(st->loop);
    return;
  }
  g_child_watch_add(pid, on_child_exit, st);
}

void on_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* st = static_cast<State*>(data);
  // Once the child runs, losing the name is ignored and the child's exit still decides the status.
  if (st->started) return;
  std::fputs("could not own org.freedesktop.Notifications\n", stderr);
  g_main_loop_quit(st->loop);
}

}  // namespace

int main(int argc, char** argv) {
  State st;
  int i = 1;
  if (i < argc) st.record = argv[i++];
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], "--markup") == 0) st.markup = true;
  // Skips the first "--" and takes the rest verbatim, so a later "--" goes to the program. With no
  // "--" the list stays empty and the usage text follows.
  for (++i; i < argc; ++i) st.program.emplace_back(argv[i]);
  if (st.record.empty() || st.program.empty()) {
    std::fputs("usage: hl-test-notification-server RECORD [--markup] -- PROGRAM ARGS...\n", stderr);
    return 2;
  }
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, &error);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  // Registered before the name is requested, so a client that sees the name finds the object
  // already there.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, &st, nullptr,
                                    &error);
  st.loop = g_main_loop_new(nullptr, FALSE);
  guint owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_name,
                                             on_lost, &st, nullptr);
  g_main_loop_run(st.loop);
  g_bus_unown_name(owner);
  g_object_unref(bus);
  g_dbus_node_info_unref(info);
  g_main_loop_unref(st.loop);
  return st.status;
}
