// hl-desk with a display, as a user meets it: its window found by title and process id, its
// tray driven over the session bus (the item's dbusmenu), its notifications caught by a
// stand-in notification service, its dialogs answered with the keyboard. Runs under Xvfb and
// a private session bus (the CTest entry starts both).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hl/test_support/files.h"
#include "hl/test_support/net.h"
#include "hl/test_support/program.h"
#include "hl/test_support/wait.h"

extern char** environ;

// What a window manager sends when the user closes a window (x11_close.cpp).
void request_close(unsigned long window);

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using hl::test_support::free_port;
using hl::test_support::read_file;
using hl::test_support::write_file;

// Generous: a sanitizer build on a loaded machine starts its web process slowly.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 40s) {
  return hl::test_support::eventually(ok, limit);
}

// A command's standard output; the command is an argument vector, never a shell line.
std::string capture(std::vector<std::string> argv, int* status = nullptr) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int st = -1;
  if (rc == 0) ::waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

// ---- A user's home and the program ----

struct Home {
  hl::test_support::TempHome base{"hl-gui"};
  fs::path root = base.root;
  uint16_t port = free_port();

  Home() {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    // The test page paints a known colour and reports the address it was loaded from.
    write_file(root / "web" / "index.html",
               "<!doctype html><html><head><title>e2e</title></head><body style=\"margin:0;background:#12ab34\">"
               "<h1>Hourloom e2e page</h1><a id=\"out\" href=\"https://example.org/\">outside</a><script>"
               "fetch('/api/0/settings/e2e-href',{method:'POST',headers:{'Content-Type':'application/json'},"
               "body:JSON.stringify(location.href)});</script></body></html>");
  }
  fs::path product(const std::string& profile = "default") const {
    return base.data_home / (profile == "default" ? "hourloom" : "hourloom-" + profile);
  }
  fs::path log(const std::string& profile = "default") const {
    return product(profile) / "Logs" / "hl-desk" / "hl-desk.log";
  }
  fs::path desk_config(const std::string& profile = "default") const {
    return product(profile) / "hl-desk" / "config.toml";
  }
  fs::path autostart() const { return root / ".config" / "autostart"; }
  void write_config(bool minimized, const std::string& modules = "") const {
    write_file(desk_config(), "port = " + std::to_string(port) + "\ndiscovery_paths = [\"" +
                                  (root / "modules").string() + "\"]\n\n[autostart]\nenabled = true\nminimized = " +
                                  (minimized ? "true" : "false") + "\nmodules = [" + modules + "]\n");
  }
  // What the program gets besides the home's own folders.
  std::vector<std::string> env(const std::vector<std::string>& extra) const {
    std::vector<std::string> all = {
        // Its own runtime folder: the one-instance-per-user socket of this home only.
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "HL_DISABLE_AUTO_UPDATE=1",
        "HL_WEBUI_DIR=" + (root / "web").string(),
        // GTK and its libraries keep caches until the process ends; only errors are of interest.
        "ASAN_OPTIONS=detect_leaks=0",
    };
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

// hl-desk in the home; killed at the end of the test when it still runs.
class Program {
 public:
  Program(const Home& home, std::vector<std::string> args, std::vector<std::string> extra_env = {})
      : run_(home.base, HL_DESK_PROGRAM, std::move(args), home.env(extra_env)) {}
  pid_t pid() const { return run_.pid(); }
  bool running() { return run_.running(); }
  // The exit status, or -1 when it does not end in time.
  int wait(std::chrono::milliseconds limit = 20s) { return run_.wait_exit(limit).value_or(-1); }
  std::string stderr_text() const { return run_.err(); }

 private:
  hl::test_support::ProgramRun run_;
};

bool serving(uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1s);
  auto r = c.Get("/api/0/info");
  return r && r->status == 200;
}

// ---- Windows (Xlib and xdotool) ----

std::vector<unsigned long> windows_of(pid_t pid, const std::string& name) {
  std::istringstream out(capture({"xdotool", "search", "--pid", std::to_string(pid), "--name", name}));
  std::vector<unsigned long> ids;
  // xdotool also lists windows of the process whose name it cannot read; check the name.
  const bool exact = name.size() > 2 && name.front() == '^' && name.back() == '$';
  for (unsigned long id; out >> id;) {
    std::string title = capture({"xdotool", "getwindowname", std::to_string(id)});
    if (!title.empty() && title.back() == '\n') title.pop_back();
    if (!exact || title == name.substr(1, name.size() - 2)) ids.push_back(id);
  }
  return ids;
}

bool mapped(unsigned long id) {
  return capture({"xwininfo", "-id", std::to_string(id)}).find("Map State: IsViewable") != std::string::npos;
}

std::optional<unsigned long> viewable_window(pid_t pid, const std::string& name) {
  for (auto id : windows_of(pid, name))
    if (mapped(id)) return id;
  return std::nullopt;
}

// "#rrggbb" of one pixel of the screen.
std::string pixel(int x, int y) {
  const fs::path shot = fs::temp_directory_path() / ("hl-gui-pixel-" + std::to_string(::getpid()) + ".png");
  capture({"import", "-window", "root", shot.string()});
  std::string out = capture({"convert", shot.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                             "-depth", "8", "txt:-"});
  fs::remove(shot);
  // "# ImageMagick pixel enumeration: ...\n0,0: (18,171,52)  #12AB34  srgb(18,171,52)"
  size_t hash = out.find('#', out.find("0,0:"));
  if (hash == std::string::npos) return "";
  std::string rgb = out.substr(hash, 7);
  for (char& c : rgb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rgb;
}

// Saves the screen for a person to look at when HL_E2E_SCREENS names a folder.
void screenshot(const std::string& name) {
  const char* folder = std::getenv("HL_E2E_SCREENS");
  if (!folder || !*folder) return;
  fs::create_directories(folder);
  capture({"import", "-window", "root", (fs::path(folder) / (name + ".png")).string()});
}

// ---- The session bus: a notification service and the tray's host ----

class Bus {
 public:
  // `tray_host`: whether a notification-area host (StatusNotifierWatcher) is on the bus.
  explicit Bus(bool tray_host = true) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, tray_host] {
      g_main_context_push_thread_default(context_);
      conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (conn_) {
        export_object(kNotifyXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
        if (tray_host) export_object(kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
      }
      {
        std::lock_guard lk(mu_);
        ready_ = true;
      }
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    eventually([&] {
      std::lock_guard lk(mu_);
      return ready_;
    });
  }
  ~Bus() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool connected() const { return conn_ != nullptr; }

  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  size_t count_notifications(const std::string& summary) {
    size_t n = 0;
    for (const auto& [s, b] : notifications()) n += s == summary;
    return n;
  }
  // The bus name and object path of the tray item registered by process `pid`.
  std::optional<std::pair<std::string, std::string>> item_of(pid_t pid) {
    std::vector<std::pair<std::string, std::string>> items;
    {
      std::lock_guard lk(mu_);
      items = items_;
    }
    for (const auto& [sender, path] : items) {
      GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", sender.c_str()));
      if (!r) continue;
      guint32 p = 0;
      g_variant_get(r, "(u)", &p);
      g_variant_unref(r);
      if (static_cast<pid_t>(p) == pid) return std::pair(sender, path);
    }
    return std::nullopt;
  }
  std::string item_property(const std::pair<std::string, std::string>& item, const char* name) {
    GVariant* r = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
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
    int state = -1;  // toggle-state
    std::vector<MenuItem> children;
  };
  std::optional<MenuItem> layout(const std::pair<std::string, std::string>& item) {
    const std::string menu = item_property(item, "Menu");
    if (menu.empty()) return std::nullopt;
    GVariant* r = call(item.first, menu, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return std::nullopt;
    guint32 revision;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    MenuItem out = read_item(root);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }
  // Clicks the item with `label` (depth first); false when there is none.
  bool click(const std::pair<std::string, std::string>& item, const std::string& label) {
    auto root = layout(item);
    if (!root) return false;
    auto found = find(*root, label);
    if (!found) return false;
    GVariant* r = call(item.first, item_property(item, "Menu"), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", found->id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  static std::optional<MenuItem> find(const MenuItem& m, const std::string& label) {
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
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        {
          std::lock_guard lk(self->mu_);
          self->notes_.emplace_back(summary, body);
        }
        g_variant_unref(actions);
        g_variant_unref(hints);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", ++self->next_id_));
      } else if (m == "GetCapabilities") {
        const char* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
      } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "e2e", "hourloom", "1", "1.2"));
      } else {
        g_dbus_method_invocation_return_value(inv, nullptr);
      }
      return;
    }
    if (m == "RegisterStatusNotifierItem") {
      const char* service;
      g_variant_get(params, "(&s)", &service);
      std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
      std::string name = service[0] == '/' ? sender : service;
      std::lock_guard lk(self->mu_);
      self->items_.emplace_back(name, path);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**, gpointer) {
    const std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  void export_object(const char* xml, const char* path, const char* name) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    g_dbus_connection_register_object(conn_, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_bus_own_name_on_connection(conn_, name, G_BUS_NAME_OWNER_FLAGS_REPLACE, nullptr, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
  }

  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* params) {
    return g_dbus_connection_call_sync(conn_, dest.c_str(), path.c_str(), iface, method, params, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  static MenuItem read_item(GVariant* v) {
    MenuItem m;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(v, "(i@a{sv}@av)", &m.id, &props, &children);
    const char* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) m.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) m.type = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) m.toggle = s;
    g_variant_lookup(props, "toggle-state", "i", &m.state);
    // dbusmenu marks mnemonics with an underscore; labels here have none of their own.
    std::string clean;
    for (char c : m.label)
      if (c != '_') clean += c;
    m.label = clean;
    GVariantIter it;
    g_variant_iter_init(&it, children);
    GVariant* child;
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
  std::mutex mu_;
  bool ready_ = false;
  guint32 next_id_ = 0;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::vector<std::pair<std::string, std::string>> items_;
};

class DeskGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through the CTest entry)";
    ASSERT_TRUE(bus.connected()) << "needs a session bus";
  }
  std::pair<std::string, std::string> tray_of(Program& p) {
    std::optional<std::pair<std::string, std::string>> item;
    EXPECT_TRUE(eventually([&] { return (item = bus.item_of(p.pid())).has_value(); })) << "no tray item";
    return item.value_or(std::pair<std::string, std::string>{});
  }
  std::vector<std::string> labels(const std::pair<std::string, std::string>& item) {
    std::vector<std::string> out;
    if (auto root = bus.layout(item))
      for (const auto& c : root->children) out.push_back(c.type == "separator" ? "-" : c.label);
    return out;
  }
  Bus bus;
  Home home;
};

std::string log_of(const Home& h) { return read_file(h.log()); }

TEST_F(DeskGui, WindowOnTheDashboardHidesOnCloseAndQuitEndsCleanly) {
  home.write_config(false);
  Program desk(home, {});
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return (window = viewable_window(desk.pid(), "^hl-desk$")).has_value(); }))
      << desk.stderr_text();
  const std::string geometry = capture({"xwininfo", "-id", std::to_string(*window)});
  EXPECT_NE(geometry.find("Width: 800"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Height: 600"), std::string::npos) << geometry;

  // The page was loaded from the in-process server and painted.
  httplib::Client api("127.0.0.1", home.port);
  std::string href;
  ASSERT_TRUE(eventually([&] {
    auto r = api.Get("/api/0/settings/e2e-href");
    if (r && r->status == 200 && r->body != "null") href = nlohmann::json::parse(r->body).get<std::string>();
    return !href.empty();
  }));
  EXPECT_EQ(href, "http://localhost:" + std::to_string(home.port) + "/");
  EXPECT_TRUE(eventually([&] { return pixel(400, 400) == "#12ab34"; })) << pixel(400, 400);
  screenshot("desk-window");
  // A web process serves the page as a child of the program.
  EXPECT_NE(capture({"pgrep", "-P", std::to_string(desk.pid()), "WebKitWebProces"}), "");

  auto tray = tray_of(desk);
  EXPECT_EQ(bus.item_property(tray, "Title"), "Hourloom");
  ASSERT_TRUE(eventually([&] { return labels(tray).size() > 3; }));
  EXPECT_EQ(labels(tray), (std::vector<std::string>{"Open Dashboard", "-", "Modules", "-", "Enable notifications",
                                                    "Start at login", "Open config folder", "Open log folder", "-",
                                                    "Support Hourloom", "Quit Hourloom"}));

  request_close(*window);
  ASSERT_TRUE(eventually([&] { return !mapped(*window); }));
  EXPECT_TRUE(desk.running());
  EXPECT_TRUE(serving(home.port));

  ASSERT_TRUE(bus.click(tray, "Open Dashboard"));
  EXPECT_TRUE(eventually([&] { return mapped(*window); }));

  // Quit: the exit sequence, then status 0, the events written before it in the file.
  ASSERT_EQ(api.Post("/api/0/buckets/e2e-quit",
                     R"({"client":"e2e","type":"test","hostname":"h"})", "application/json")
                ->status,
            200);
  ASSERT_EQ(api.Post("/api/0/buckets/e2e-quit/events",
                     R"([{"timestamp":"2026-01-01T00:00:00Z","duration":1,"data":{"k":"v"}}])", "application/json")
                ->status,
            200);
  ASSERT_TRUE(bus.click(tray, "Quit Hourloom"));
  EXPECT_EQ(desk.wait(), 0);
  EXPECT_FALSE(serving(home.port));

  Program again(home, {"--daemon"});
  ASSERT_TRUE(eventually([&] { return serving(home.port); }));
  auto events = api.Get("/api/0/buckets/e2e-quit/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(nlohmann::json::parse(events->body).size(), 1u);
  ::kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

// What the dashboard may do: its exports land in Downloads, outside links go to the opener
// (file addresses never), it cannot call local-only commands nor navigate the window away.
TEST_F(DeskGui, DashboardExportsLinksAndCommands) {
  home.write_config(false);
  write_file(home.root / "web" / "index.html", R"(<!doctype html><html><body style="margin:0;background:#3050a0">
<a id="out" href="https://example.org/page">outside</a><script>
function exportOnce(name) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob(['{"buckets":{}}'], { type: "application/json" }));
  a.download = name;
  document.body.appendChild(a);
  a.click();
}
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const results = {};
  try { results.greet = await window.__HL__.invoke("greet", { name: "x" }); } catch (e) { results.greet = "refused: " + e; }
  try { results.file = await window.__HL__.invoke("open_external", { url: "file:///etc/passwd" }); } catch (e) { results.file = "refused: " + e; }
  try { results.bad = await window.__HL__.invoke("open_external", { url: 5 }); } catch (e) { results.bad = "refused"; }
  exportOnce("report.json");
  await wait(700);
  exportOnce("report.json");
  await wait(700);
  exportOnce("con.json");
  document.getElementById("out").click();
  await fetch("/api/0/settings/e2e-results", { method: "POST", headers: { "Content-Type": "application/json" },
                                               body: JSON.stringify(results) });
  await wait(300);
  location.href = "http://127.0.0.1:65000/elsewhere";
})();
</script></body></html>)");
  Program desk(home, {});
  httplib::Client api("127.0.0.1", home.port);
  nlohmann::json results;
  ASSERT_TRUE(eventually([&] {
    auto r = api.Get("/api/0/settings/e2e-results");
    if (r && r->status == 200 && r->body != "null") results = nlohmann::json::parse(r->body);
    return results.is_object();
  })) << desk.stderr_text();
  EXPECT_EQ(results["greet"], "refused: Command greet not allowed by ACL");
  EXPECT_TRUE(results["file"].is_null());
  EXPECT_EQ(results["bad"], "refused");

  const fs::path downloads = home.root / "Downloads";
  EXPECT_TRUE(eventually([&] { return fs::exists(downloads / "report (1).json"); }));
  EXPECT_EQ(read_file(downloads / "report.json"), "{\"buckets\":{}}");
  EXPECT_TRUE(eventually([&] { return viewable_window(desk.pid(), "^Export failed$").has_value(); }));
  EXPECT_TRUE(eventually([&] {
    const std::string log = log_of(home);
    return log.find("Refused navigation of the main window to http://127.0.0.1:65000/elsewhere") != std::string::npos &&
           log.find("Opening external URL in browser: https://example.org/page") != std::string::npos;
  })) << log_of(home);
  const std::string log = log_of(home);
  EXPECT_NE(log.find("Refused to open file:///etc/passwd"), std::string::npos);
  EXPECT_NE(log.find("Cannot save download: Download filename is reserved on Windows"), std::string::npos);
  screenshot("desk-dialog-export-failed");
  // Still the dashboard (the dialog sits top left).
  EXPECT_TRUE(eventually([&] { return pixel(780, 580) == "#3050a0"; })) << pixel(780, 580);
  ::kill(desk.pid(), SIGTERM);
  EXPECT_EQ(desk.wait(), 0);
}

TEST_F(DeskGui, SecondStartHandsOverAndShowsTheWindow) {
  home.write_config(true);
  Program desk(home, {});
  auto tray = tray_of(desk);
  ASSERT_TRUE(eventually([&] { return serving(home.port); }));
  EXPECT_FALSE(viewable_window(desk.pid(), "^hl-desk$"));

  // Any profile: the instance is one per user.
  const auto started = Clock::now();
  Program second(home, {"--profile", "work"});
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_FALSE(fs::exists(home.product("work") / "hl-server-ng"));
  EXPECT_TRUE(eventually([&] { return viewable_window(desk.pid(), "^hl-desk$").has_value(); }));
  EXPECT_TRUE(eventually([&] { return bus.count_notifications("Hourloom is already running") == 1; }));
  EXPECT_NE(log_of(home).find("Another instance is running, quitting!"), std::string::npos);
  auto note = bus.notifications();
  for (const auto& [summary, body] : note)
    if (summary == "Hourloom is already running") {
      EXPECT_TRUE(body.starts_with("Hourloom v0.14.3 is already running.\n\nRunning from: ")) << body;
    }

  // The lock file touched from outside does the same, and is taken away.
  auto window = viewable_window(desk.pid(), "^hl-desk$");
  ASSERT_TRUE(window);
  request_close(*window);
  ASSERT_TRUE(eventually([&] { return !mapped(*window); }));
  const fs::path lock = home.product() / "hl-desk" / "single_instance.lock";
  write_file(home.product() / "hl-desk" / "other.lock", "");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(mapped(*window));
  write_file(lock, "");
  EXPECT_TRUE(eventually([&] { return mapped(*window); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(lock); }));

  ::kill(desk.pid(), SIGTERM);
  EXPECT_EQ(desk.wait(), 0);
  EXPECT_NE(log_of(home).find("Server shut down, exiting"), std::string::npos);
}

TEST_F(DeskGui, StartAtLoginFollowsTheTrayAndTheEntryRemovedOutside) {
  Program desk(home, {"--port", std::to_string(home.port)});
  const fs::path entry = home.autostart() / "hl-desk.desktop";
  auto tray = tray_of(desk);
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }));
  EXPECT_NE(read_file(entry).find("Exec=\"" + std::string(HL_DESK_PROGRAM) + "\"\n"), std::string::npos) << read_file(entry);
  // First start: the welcome, then the window.
  EXPECT_TRUE(eventually([&] { return bus.count_notifications("Hl-Desk") == 1; }));
  EXPECT_TRUE(eventually([&] { return viewable_window(desk.pid(), "^hl-desk$").has_value(); }));

  ASSERT_TRUE(eventually([&] {
    auto item = bus.layout(tray);
    auto start = item ? Bus::find(*item, "Start at login") : std::nullopt;
    return start && start->toggle == "checkmark" && start->state == 1;
  }));
  ASSERT_TRUE(bus.click(tray, "Start at login"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }));
  EXPECT_TRUE(eventually([&] { return read_file(home.desk_config()).find("enabled = false") != std::string::npos; }));
  ASSERT_TRUE(bus.click(tray, "Start at login"));
  EXPECT_TRUE(eventually([&] { return fs::exists(entry); }));
  ASSERT_TRUE(bus.click(tray, "Quit Hourloom"));
  EXPECT_EQ(desk.wait(), 0);

  // Removed outside: the next start patches that one line.
  const std::string before = read_file(home.desk_config());
  fs::remove(entry);
  Program next(home, {"--port", std::to_string(home.port)});
  ASSERT_TRUE(eventually([&] { return read_file(home.desk_config()) != before; }));
  std::string expected = before;
  expected.replace(expected.find("enabled = true"), 14, "enabled = false");
  EXPECT_EQ(read_file(home.desk_config()), expected);
  EXPECT_FALSE(fs::exists(entry));
  ::kill(next.pid(), SIGINT);
  EXPECT_EQ(next.wait(), 0);
}

TEST_F(DeskGui, LaunchErrorShowsOneDialogAndExitsOne) {
  home.write_config(false);
  fs::remove_all(home.root / "web");
  Program desk(home, {});
  std::optional<unsigned long> dialog;
  ASSERT_TRUE(eventually([&] { return (dialog = viewable_window(desk.pid(), "^Error$")).has_value(); }))
      << desk.running() << " " << desk.stderr_text() << log_of(home);
  EXPECT_FALSE(viewable_window(desk.pid(), "^hl-desk$"));
  EXPECT_FALSE(serving(home.port));
  std::this_thread::sleep_for(500ms);
  screenshot("desk-dialog-launch-error");
  capture({"xdotool", "windowfocus", "--sync", std::to_string(*dialog), "key", "Return"});
  EXPECT_EQ(desk.wait(), 1);
  EXPECT_NE(log_of(home).find("HL_WEBUI_DIR does not exist"), std::string::npos);
}

TEST_F(DeskGui, MalformedConfigShowsTheDialogAndRunsOnDefaults) {
  write_file(home.desk_config(), "port = \"not a port\"\n");
  Program desk(home, {"--port", std::to_string(home.port)});
  std::optional<unsigned long> dialog;
  ASSERT_TRUE(eventually([&] { return (dialog = viewable_window(desk.pid(), "^Error$")).has_value(); }));
  EXPECT_TRUE(eventually([&] { return serving(home.port); }));
  std::this_thread::sleep_for(800ms);  // painted, for the screenshot
  screenshot("desk-dialog-malformed-config");
  capture({"xdotool", "windowfocus", "--sync", std::to_string(*dialog), "key", "Return"});
  EXPECT_TRUE(eventually([&] { return !mapped(*dialog); }));
  EXPECT_TRUE(desk.running());
  EXPECT_EQ(read_file(home.desk_config()), "port = \"not a port\"\n");
  ::kill(desk.pid(), SIGHUP);
  EXPECT_EQ(desk.wait(), 0);
}

TEST_F(DeskGui, MiniModeHasATrayAndNoWebProcess) {
  home.write_config(true);
  Program mini(home, {"--mini"});
  auto tray = tray_of(mini);
  ASSERT_TRUE(eventually([&] { return serving(home.port); }));
  EXPECT_EQ(bus.item_property(tray, "Title"), "Hourloom");
  EXPECT_EQ(labels(tray), (std::vector<std::string>{"Open Dashboard", "-", "Modules", "-", "Open config folder",
                                                    "Open log folder", "-", "Support Hourloom", "Quit Hourloom"}));
  EXPECT_EQ(capture({"pgrep", "-P", std::to_string(mini.pid()), "WebKitWebProces"}), "");
  EXPECT_TRUE(windows_of(mini.pid(), ".").empty() || !viewable_window(mini.pid(), "."));

  Program second(home, {"--mini"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.stderr_text().find("Port " + std::to_string(home.port) + " is already in use"), std::string::npos)
      << second.stderr_text();

  ::kill(mini.pid(), SIGTERM);
  EXPECT_EQ(mini.wait(), 0);
  EXPECT_NE(log_of(home).find("Server shut down, exiting"), std::string::npos);
}

// A module that stops at its first run and then keeps running: the alert window, then green.
TEST_F(DeskGui, ModuleAlertWindowTurnsGreenOnRecovery) {
  const fs::path marker = home.root / "crashed-once";
  write_file(home.root / "modules" / "hl-flaky",
             "#!/bin/sh\nif [ ! -e '" + marker.string() + "' ]; then touch '" + marker.string() +
                 "'; echo going down >&2; exit 3; fi\nexec sleep 300\n");
  fs::permissions(home.root / "modules" / "hl-flaky", fs::perms::owner_all);
  home.write_config(true, "\"hl-flaky\"");
  Program desk(home, {});
  std::optional<unsigned long> alert;
  ASSERT_TRUE(eventually([&] { return (alert = viewable_window(desk.pid(), "^Hourloom$")).has_value(); }))
      << log_of(home);
  const std::string geometry = capture({"xwininfo", "-id", std::to_string(*alert)});
  EXPECT_NE(geometry.find("Width: 440"), std::string::npos) << geometry;
  // The header turns from the warning look to the ok look once the restart has reported.
  EXPECT_TRUE(eventually([&] { return pixel(200, 10) == "#e8f7ed"; })) << pixel(200, 10);
  screenshot("desk-module-alert-recovered");
  EXPECT_NE(log_of(home).find("Opened module-alert window for hl-flaky"), std::string::npos);
  request_close(*alert);
  EXPECT_TRUE(eventually([&] { return !viewable_window(desk.pid(), "^Hourloom$"); }));
  EXPECT_TRUE(desk.running());
  ::kill(desk.pid(), SIGTERM);
  EXPECT_EQ(desk.wait(), 0);
}

// No notification-area host on the bus: the program runs on without a tray icon to show.
class DeskGuiWithoutTrayHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through the CTest entry)";
  }
  Bus bus{false};
  Home home;
};

TEST_F(DeskGuiWithoutTrayHost, RunsWithoutATrayHost) {
  home.write_config(true);
  Program desk(home, {});
  ASSERT_TRUE(eventually([&] { return serving(home.port); })) << desk.stderr_text();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(desk.running()) << desk.stderr_text();
  ::kill(desk.pid(), SIGTERM);
  EXPECT_EQ(desk.wait(), 0) << desk.stderr_text();
}

}  // namespace
