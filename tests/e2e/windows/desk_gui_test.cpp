// hl-desk.exe with its tray under wine, on a private X server (with_display.sh): the tray is
// driven as a user would through the commands of its menu, posted to the tray's window; the
// default browser is a stand-in (hl-test-module.exe --open) registered for http and https, so
// that every dashboard the program opens is written down; start at login is the Run value,
// read back with reg.exe.
#include <windows.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "e2e_support.h"
#include "hl/test_support/files.h"
#include "hl/test_support/wait.h"
#include "tray_commands.h"

namespace {

namespace fs = std::filesystem;
namespace ts = hl::test_support;
namespace win = hl::desk::shell::win32;
using namespace std::chrono_literals;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// No release feed is asked for during the tests.
const std::vector<std::string> kNoUpdateCheck{"HL_DISABLE_AUTO_UPDATE=1"};

unsigned command(std::string_view item) {
  for (const auto& c : win::kTrayCommands)
    if (c.item == item) return c.id;
  ADD_FAILURE() << "no tray command " << item;
  return 0;
}

std::wstring wide(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The command's value of `name` under HKCU\...\Run, as `reg query` prints it; nullopt when
// there is no such value.
std::optional<std::string> run_value(const ts::TempHome& home, const std::string& name) {
  ts::ProgramRun reg(home, "C:\\windows\\system32\\reg.exe",
                     {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", name});
  if (reg.wait_exit(60s) != 0) return std::nullopt;
  std::istringstream out(reg.out());
  for (std::string line; std::getline(out, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto type = line.find("REG_SZ");
    if (type == std::string::npos || line.find(name) == std::string::npos) continue;
    const auto data = line.find_first_not_of(' ', type + 6);
    return data == std::string::npos ? std::string() : line.substr(data);
  }
  return std::nullopt;
}

// The path in double quotes, as a command line starts with it.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  out += path.string();
  out += '"';
  return out;
}

void set_run_value(const std::string& name, const std::string& data) {
  const std::wstring w = wide(data);
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, wide(name).c_str(), REG_SZ, w.c_str(),
                              static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

void delete_run_value(const std::string& name) {
  HKEY key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  ::RegDeleteValueW(key, wide(name).c_str());
  ::RegCloseKey(key);
}

// The stand-in registered as the handler of http and https (wine reads HKEY_CLASSES_ROOT from
// the machine's classes only), the prefix's own handlers back afterwards.
class BrowserStandIn {
 public:
  explicit BrowserStandIn(const fs::path& program) {
    const std::wstring command = L"\"" + program.wstring() + L"\" --open \"%1\"";
    for (const wchar_t* scheme : {L"http", L"https"}) {
      const std::wstring key = std::wstring(scheme) + L"\\shell\\open\\command";
      wchar_t old[2048];
      DWORD size = sizeof old;
      if (::RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, old, &size) == ERROR_SUCCESS)
        saved_.emplace_back(key, old);
      EXPECT_EQ(::RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, command.c_str(),
                                  static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
  }
  ~BrowserStandIn() {
    for (const auto& [key, value] : saved_)
      ::RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  BrowserStandIn(const BrowserStandIn&) = delete;
  BrowserStandIn& operator=(const BrowserStandIn&) = delete;

 private:
  std::vector<std::pair<std::wstring, std::wstring>> saved_;
};

class WindowsDeskGui : public ::testing::Test {
 protected:
  WindowsDeskGui() {
    delete_run_value("hl-desk");
    fs::copy_file(hl::e2e::bin_dir() / "hl-test-module.exe", bin_ / "browser.exe");
  }
  ~WindowsDeskGui() override { delete_run_value("hl-desk"); }

  fs::path desk() const { return bin_ / "hl-desk.exe"; }
  std::vector<std::string> window_args() const { return {"--port", std::to_string(port_)}; }

  void start(std::vector<std::string> args) {
    desk_.emplace(home_, desk(), std::move(args), kNoUpdateCheck);
    ASSERT_TRUE(desk_->wait_serving(port_)) << desk_->err();
    ASSERT_TRUE(ts::eventually([] { return tray_window() != nullptr; }, 60s)) << log();
    ASSERT_TRUE(ts::eventually([&] { return log().find("Tray icon") != std::string::npos; }, 60s)) << log();
    EXPECT_EQ(log().find("refused the tray icon"), std::string::npos) << log();
  }
  static HWND tray_window() { return ::FindWindowW(win::kShellWindowClass, nullptr); }
  // A click on the tray menu's item `item`.
  static void choose(std::string_view item) {
    ASSERT_TRUE(::PostMessageW(tray_window(), WM_COMMAND, command(item), 0)) << ::GetLastError();
  }
  void quit_from_tray() {
    choose("quit");
    EXPECT_EQ(desk_->wait_exit(60s), 0) << log();
  }

  // The addresses the browser was given, one per complete line.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(bin_ / "browser.exe.opened", ec)) return out;
    std::string text = ts::read_file(bin_ / "browser.exe.opened");
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string dashboard() const { return "http://localhost:" + std::to_string(port_) + "/"; }

  static std::string log() { return hl::e2e::desk_log(); }
  static bool logged(const std::string& line) { return log().find(line) != std::string::npos; }

  const hl::e2e::CleanProfile profile_;
  ts::TempHome home_{"hl-e2e-desk-gui"};
  fs::path bin_ = hl::e2e::program_folder(home_, {"hl-desk.exe"});
  BrowserStandIn browser_{bin_ / "browser.exe"};
  uint16_t port_ = ts::free_port();
  std::optional<ts::ProgramRun> desk_;
};

TEST_F(WindowsDeskGui, SecondStartHandsOverItsArgumentsAndOpensTheDashboard) {
  ASSERT_NO_FATAL_FAILURE(start(window_args()));
  // A first run opens the dashboard once at start.
  ASSERT_TRUE(ts::eventually([&] { return opened().size() == 1; }, 60s)) << log();
  EXPECT_EQ(opened()[0], dashboard());

  // The second start's folder and arguments reach the running instance.
  ts::ProgramRun second(home_, desk(), {"--verbose", "--port", std::to_string(ts::free_port())}, kNoUpdateCheck);
  EXPECT_EQ(second.wait_exit(60s), 0) << second.err();
  const std::string call =
      "The second start ran in " + fs::current_path().string() + " with the arguments [--verbose, --port, ";
  EXPECT_TRUE(ts::eventually([&] { return logged(call); }, 60s)) << call << "\n" << log();
  ASSERT_TRUE(ts::eventually([&] { return opened().size() == 2; }, 60s)) << log();
  EXPECT_EQ(opened()[1], dashboard());
  EXPECT_TRUE(logged("Lock file detected")) << log();

  // The lock file made by another tool has the same effect, and is taken away.
  const fs::path lock = hl::e2e::local_product_folder() / "hl-desk" / "single_instance.lock";
  std::ofstream(lock).close();
  ASSERT_TRUE(ts::eventually([&] { return opened().size() == 3; }, 60s)) << log();
  EXPECT_TRUE(ts::eventually([&] { return !fs::exists(lock); }, 60s));

  choose("open");
  ASSERT_TRUE(ts::eventually([&] { return opened().size() == 4; }, 60s)) << log();
  quit_from_tray();
}

TEST_F(WindowsDeskGui, MiniModeRunsItsTrayWithoutABrowserAndQuitKeepsEveryEvent) {
  ASSERT_NO_FATAL_FAILURE(start({"--mini", "--port", std::to_string(port_)}));
  ASSERT_EQ(hl::e2e::create_bucket(port_, "e2e-heartbeats"), 200);
  ASSERT_EQ(hl::e2e::create_bucket(port_, "e2e-events"), 200);
  constexpr int kEvents = 150;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(hl::e2e::heartbeat(port_, "e2e-heartbeats", i), 200) << i;
    ASSERT_EQ(hl::e2e::insert(port_, "e2e-events", i), 200) << i;
  }
  // The browser only on request: the open command's address is the first it gets.
  choose("open");
  ASSERT_TRUE(ts::eventually([&] { return !opened().empty(); }, 60s)) << log();
  quit_from_tray();
  EXPECT_EQ(opened(), std::vector<std::string>{dashboard()});
  EXPECT_EQ(run_value(home_, "hl-desk"), std::nullopt) << "mini mode leaves start at login alone";

  ts::ProgramRun again(home_, desk(), {"--daemon", "--port", std::to_string(port_)});
  ASSERT_TRUE(again.wait_serving(port_)) << again.err();
  EXPECT_EQ(hl::e2e::count(port_, "e2e-heartbeats"), kEvents);
  EXPECT_EQ(hl::e2e::count(port_, "e2e-events"), kEvents);
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(30s), 0) << again.err();
}

TEST_F(WindowsDeskGui, StartAtLoginFollowsTheTrayAndTakesOverAnotherCopysEntry) {
  // The first start's defaults have `[autostart] enabled = true`: the Run value is written.
  ASSERT_NO_FATAL_FAILURE(start(window_args()));
  const auto written = run_value(home_, "hl-desk");
  ASSERT_TRUE(written) << log();
  EXPECT_EQ(*written, quoted(desk()));

  choose("autostart");
  EXPECT_TRUE(ts::eventually([&] { return !run_value(home_, "hl-desk"); }, 60s)) << log();
  choose("autostart");
  EXPECT_TRUE(ts::eventually([&] { return run_value(home_, "hl-desk") == written; }, 60s)) << log();
  quit_from_tray();

  // Another copy at another path took the entry, with arguments of its own.
  set_run_value("hl-desk", "\"C:\\Old Place\\hl-desk.exe\" --verbose  --port 5600");
  ASSERT_NO_FATAL_FAILURE(start(window_args()));
  EXPECT_TRUE(ts::eventually([] { return logged("Autostart entry now runs"); }, 60s)) << log();
  EXPECT_EQ(run_value(home_, "hl-desk"), quoted(desk()) + " --verbose  --port 5600");
  quit_from_tray();
}

}  // namespace
