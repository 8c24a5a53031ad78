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

#include <algorithm>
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
#include <sqlite3.h>

#include "hl/test_support/files.h"
#include "hl/test_support/net.h"
#include "hl/test_support/program.h"
#include "hl/test_support/wait.h"
#include "display_support.h"
#include "session_bus.h"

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
using namespace hl::e2e;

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
  // What the program gets besides the home's own folders; a variable in `extra` replaces the
  // one given here.
  std::vector<std::string> env(const std::vector<std::string>& extra) const {
    std::vector<std::string> given = {
        // Its own runtime folder: the one-instance-per-user socket of this home only.
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "HL_DISABLE_AUTO_UPDATE=1",
        "HL_WEBUI_DIR=" + (root / "web").string(),
        // GTK and its libraries keep caches until the process ends; only errors are of interest,
        // and an abort inside a library (which says nothing itself) shows where it came from.
        "ASAN_OPTIONS=detect_leaks=0:handle_abort=1",
    };
    std::vector<std::string> all = extra;
    for (const auto& v : given) {
      const std::string name = v.substr(0, v.find('=') + 1);
      if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.starts_with(name); }))
        all.push_back(v);
    }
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
  // The exit status, or -1 when it does not end in time (a bound for a slow build on a loaded
  // machine: the exit sequence stops the modules, the server and the web processes).
  int wait(std::chrono::milliseconds limit = 120s) { return run_.wait_exit(limit).value_or(-1); }
  std::string stderr_text() const { return run_.err(); }

 private:
  hl::test_support::ProgramRun run_;
};

class DeskGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run through the CTest entry)";
    ASSERT_TRUE(bus.connected()) << "needs a session bus";
  }
  std::pair<std::string, std::string> tray_of(Program& p) {
    std::optional<std::pair<std::string, std::string>> item;
    EXPECT_TRUE(eventually([&] { return (item = bus.item_of(p.pid())).has_value(); }))
        << "no tray item\n" << p.stderr_text() << read_file(home.log());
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
  api.set_read_timeout(60s);  // the client's 5 s are short for a sanitizer build under load
  std::string href;
  ASSERT_TRUE(eventually([&] {
    auto r = api.Get("/api/0/settings/e2e-href");
    if (r && r->status == 200 && r->body != "null") href = nlohmann::json::parse(r->body).get<std::string>();
    return !href.empty();
  }));
  EXPECT_EQ(href, "http://localhost:" + std::to_string(home.port) + "/");
  EXPECT_TRUE(eventually([&] { return pixel(400, 400) == "#12ab34"; })) << pixel(400, 400);
  screenshot("desk-window");
  // The program's 16 x 16 icon on the window, as on the tray.
  const std::string icon = capture({"xprop", "-id", std::to_string(*window), "_NET_WM_ICON"});
  EXPECT_NE(icon.find("Icon (16 x 16)"), std::string::npos) << icon;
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
  api.set_read_timeout(60s);  // the client's 5 s are short for a sanitizer build under load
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
  screenshot("desk-tray-host-minimised");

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
  // The menu is filled on the program's main loop after the item is on the bus.
  const std::vector<std::string> menu = {
      "Open Dashboard", "-", "Modules", "-", "Open config folder", "Open log folder", "-", "Support Hourloom",
      "Quit Hourloom"};
  EXPECT_TRUE(eventually([&] { return labels(tray) == menu; })) << testing::PrintToString(labels(tray));
  EXPECT_EQ(capture({"pgrep", "-P", std::to_string(mini.pid()), "WebKitWebProces"}), "");
  // Nor the web view's libraries: the tray-only shell module links none of them.
  const std::string maps = read_file("/proc/" + std::to_string(mini.pid()) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(maps.find("libjavascriptcoregtk"), std::string::npos);
  // Nor an OpenGL driver: it draws nothing itself.
  EXPECT_EQ(maps.find("_dri.so"), std::string::npos);
  EXPECT_EQ(maps.find("libLLVM"), std::string::npos);
  EXPECT_TRUE(windows_of(mini.pid(), ".").empty() || !viewable_window(mini.pid(), "."));

  Program second(home, {"--mini"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.stderr_text().find("Port " + std::to_string(home.port) + " is already in use"), std::string::npos)
      << second.stderr_text();

  ::kill(mini.pid(), SIGTERM);
  EXPECT_EQ(mini.wait(), 0);
  EXPECT_NE(log_of(home).find("Server shut down, exiting"), std::string::npos);
}

// The tray library gets its session bus only after its watch has reported the host (the order
// a loaded machine delivers the two now and then, which left the library without a way to
// register): the item registers all the same.
TEST_F(DeskGui, TrayRegistersWhenItsBusComesAfterTheHost) {
  home.write_config(true);
  Program mini(home, {"--mini"},
               {"LD_PRELOAD=" HL_TRAY_RACE_PRELOAD,
                "ASAN_OPTIONS=detect_leaks=0:handle_abort=1:verify_asan_link_order=0"});
  auto tray = tray_of(mini);
  EXPECT_EQ(bus.item_property(tray, "Title"), "Hourloom");
  EXPECT_TRUE(eventually([&] { return labels(tray).size() > 3; }));
  EXPECT_NE(log_of(home).find("The tray icon did not register with the notification-area host"), std::string::npos)
      << log_of(home);
  ::kill(mini.pid(), SIGTERM);
  EXPECT_EQ(mini.wait(), 0);
}

// A termination request while the start waits on a database that another program holds ends
// the program at once, in window mode and in tray-only mode: the start never gets to its
// failure, which would come once SQLite stops waiting for the lock.
TEST_F(DeskGui, TerminationWhileTheDatabaseIsLockedEndsTheStart) {
  const std::vector<std::string> modes[] = {{}, {"--mini"}};
  for (const auto& args : modes) {
    const std::string mode = args.empty() ? "window mode" : "tray-only mode";
    Home h;
    h.write_config(true);
    {
      Program first(h, {"--daemon"});
      ASSERT_TRUE(eventually([&] { return serving(h.port); })) << mode << first.stderr_text();
      ::kill(first.pid(), SIGTERM);
      ASSERT_EQ(first.wait(), 0) << mode;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((h.product() / "hl-server-ng" / "sqlite.db").c_str(), &db), SQLITE_OK) << mode;
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << mode;
    Program desk(h, args);
    // Its log is open: the start has begun.
    auto starts = [&] {
      const std::string text = log_of(h);
      size_t n = 0;
      for (size_t at = text.find("Logging initialized"); at != std::string::npos;
           at = text.find("Logging initialized", at + 1))
        ++n;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return starts() == 2; })) << mode << log_of(h);
    EXPECT_FALSE(serving(h.port)) << mode << ": serving while another program holds the database";
    ::kill(desk.pid(), SIGTERM);
    const int status = desk.wait(60s);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(status, 0) << mode << desk.stderr_text();
    EXPECT_NE(log_of(h).find("Received SIGTERM before the server started: stopping now"), std::string::npos)
        << mode << log_of(h);
    EXPECT_EQ(log_of(h).find("Failed to open the database"), std::string::npos) << mode << log_of(h);
  }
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
      << log_of(home) << desk.stderr_text() << "exit status " << desk.wait(0ms);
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

// No notification-area host on the bus (a plain desktop, a bare X server): the main window
// shows at start although the configuration says minimised, and its close button minimises
// it; a host that comes later shows the tray item, and closing hides the window again.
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
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return (window = viewable_window(desk.pid(), "^hl-desk$")).has_value(); }))
      << log_of(home);
  EXPECT_TRUE(eventually([&] { return pixel(400, 400) == "#12ab34"; })) << pixel(400, 400);
  screenshot("desk-no-tray-host");
  EXPECT_NE(log_of(home).find("No notification-area host on the session bus: showing the main window"),
            std::string::npos);
  // Minimised, not hidden (without a window manager here it simply stays on the screen).
  request_close(*window);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(mapped(*window));

  Bus host(true);
  std::optional<std::pair<std::string, std::string>> item;
  ASSERT_TRUE(eventually([&] { return (item = host.item_of(desk.pid())).has_value(); })) << "no tray item";
  EXPECT_TRUE(eventually([&] { return log_of(home).find("A notification-area host is on the session bus") !=
                                      std::string::npos; }));
  request_close(*window);
  EXPECT_TRUE(eventually([&] { return !mapped(*window); }));
  ASSERT_TRUE(host.click(*item, "Open Dashboard"));
  EXPECT_TRUE(eventually([&] { return mapped(*window); }));
  EXPECT_TRUE(desk.running()) << desk.stderr_text();
  ::kill(desk.pid(), SIGTERM);
  EXPECT_EQ(desk.wait(), 0) << desk.stderr_text();
}

}  // namespace
