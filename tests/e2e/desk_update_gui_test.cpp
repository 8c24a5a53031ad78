// The update as a user meets it in window mode, under Xvfb and a private session bus: the
// "Hourloom Update" window through its states (screenshots for a person to look at when
// HL_E2E_SCREENS names a folder), "Restart Now" starting the installed program from the
// swapped folder, and a failed update with its "Close" button. The program is a copy of
// hl-desk-update-e2e (hl-desk taking the feed's address, key and authority from its
// environment) in a temporary home's program folder, fed from a loopback HTTPS feed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "display_support.h"
#include "session_bus.h"
#include "feed_fixture.h"
#include "hl/test_support/files.h"
#include "hl/test_support/net.h"
#include "hl/test_support/program.h"

namespace {

using namespace hl::e2e;
using namespace hl::updater;
using namespace hl::updater::testing;
using hl::test_support::read_file;
using hl::test_support::write_file;

// Colours of the update page that one part of it alone paints: the progress bar's fill, and the
// second button ("Later", or "Close" after a failure), which a state shows only once the page has
// set that whole state (buttons, focus, text) in one step.
const std::string kBarFill = "#2f6fde";
const std::string kSecondButton = "#e9ebef";

class UpdateGui : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    fs::copy_file(HL_DESK_UPDATE_PROGRAM, folder_ / "hl-desk");
    fs::permissions(folder_ / "hl-desk", fs::perms(0755));
    // Its shell modules, which it opens from its own folder.
    const fs::path built = fs::path(HL_DESK_UPDATE_PROGRAM).parent_path();
    for (const char* module : {"libhl-desk-window.so", "libhl-desk-tray.so"})
      fs::copy_file(built / module, folder_ / module);
    write_file(folder_ / "share" / "marker.txt", "installed");
    fs::create_directories(home_.root / "run");
    fs::permissions(home_.root / "run", fs::perms::owner_all);
    // Started minimised: the update window is the only one on the screen.
    write_file(home_.data_home / "hourloom" / "hl-desk" / "config.toml",
               "port = " + std::to_string(port_) + "\ndiscovery_paths = []\n\n[autostart]\nenabled = true\n"
               "minimized = true\nmodules = []\n");
  }

  // A package of the installed folder with another marker, signed by `key_`; `tamper` flips a
  // byte after signing.
  void publish(bool tamper) {
    std::vector<ZipEntry> entries;
    for (const auto& e : fs::recursive_directory_iterator(folder_)) {
      const std::string name = fs::relative(e.path(), folder_).string();
      if (name == "share/marker.txt") continue;
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      if (e.is_directory()) entries.push_back({name + "/", "", static_cast<uint32_t>(st.st_mode)});
      else entries.push_back({name, read_file(e.path()), static_cast<uint32_t>(st.st_mode)});
    }
    entries.push_back({"share/marker.txt", "updated", S_IFREG | 0644});
    std::string pkg = make_zip(entries);
    const std::string sig = key_.signature_file(pkg);
    if (tamper) pkg[pkg.size() / 2] ^= 1;
    feed_.put_file("hourloom.zip", pkg);
    feed_.set_description(FeedServer::description("0.14.4", feed_.url("/slow/hourloom.zip"), pkg.size(), sig));
  }

  std::unique_ptr<hl::test_support::ProgramRun> start() {
    return std::make_unique<hl::test_support::ProgramRun>(
        home_, folder_ / "hl-desk", std::vector<std::string>{},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + (home_.root / "run").string(),
                                 "HL_E2E_UPDATE_ENDPOINT=" + feed_.url("/latest.json"),
                                 "HL_E2E_UPDATE_PUBKEY=" + key_.public_key_base64(),
                                 "HL_E2E_UPDATE_CA=" + certs_.ca_file.string(), "ASAN_OPTIONS=detect_leaks=0"});
  }
  std::string log() const { return read_file(home_.data_home / "hourloom" / "Logs" / "hl-desk" / "hl-desk.log"); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  size_t count(const std::string& line) const {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
  }

  Bus bus_;  // notifications and the tray's host
  hl::test_support::TempHome home_{"hl-update-gui"};
  uint16_t port_ = hl::test_support::free_port();
  fs::path folder_ = home_.root / ".local/share/Programs/Hourloom";
  SigningKey key_;
  TestCertificates certs_{home_.root / "tls"};
  FeedServer feed_{&certs_};
};

TEST_F(UpdateGui, DownloadsShowsProgressAndRestartsIntoTheNewFolder) {
  publish(false);
  auto desk = start();
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return (window = viewable_window(desk->pid(), "^Hourloom Update$")).has_value(); }, 90s))
      << log() << desk->err();
  EXPECT_TRUE(eventually([&] { return bus_.count_notifications("Hourloom Update") == 1; }, 60s))
      << bus_.notifications().size() << " notifications; " << log();
  EXPECT_TRUE(eventually([&] { return logged("Update progress: "); }));
  EXPECT_TRUE(eventually([&] { return pixels_of_colour(kBarFill) > 0; })) << "no progress bar on the screen";
  screenshot("update-progress");
  ASSERT_TRUE(eventually([&] { return logged("Update v0.14.4 installed. Waiting for user to restart."); }, 120s))
      << log();
  // "Later" shows with the ready state, in which "Restart Now" is enabled and has the focus.
  ASSERT_TRUE(eventually([&] { return pixels_of_colour(kSecondButton) > 0; })) << "the page never showed its ready state";
  screenshot("update-ready");
  EXPECT_EQ(read_file(folder_ / "share" / "marker.txt"), "updated");
  EXPECT_TRUE(fs::exists(folder_.parent_path() / "Hourloom.old"));

  // "Restart Now" has the focus once the update is ready.
  capture({"xdotool", "windowfocus", "--sync", std::to_string(*window), "key", "Return"});
  ASSERT_TRUE(eventually([&] { return logged("Restart requested from update progress dialog."); })) << log();
  // The same process now runs the installed program: it serves again and drops the old copy.
  ASSERT_TRUE(eventually([&] { return count("Starting hl-desk on port") >= 2 && serving(port_); }, 120s)) << log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder_.parent_path() / "Hourloom.old"); }));
  EXPECT_TRUE(desk->running());
  desk->signal(SIGTERM);
  EXPECT_TRUE(desk->wait_exit(30s).has_value());
}

TEST_F(UpdateGui, AFailedUpdateShowsItsErrorAndCloseClosesTheWindow) {
  publish(true);
  auto desk = start();
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return (window = viewable_window(desk->pid(), "^Hourloom Update$")).has_value(); }, 90s))
      << log() << desk->err();
  ASSERT_TRUE(eventually([&] { return logged("Failed to install update: signature verification failed"); }, 120s))
      << log();
  // "Close" shows with the failed state, in which "Restart Now" is disabled.
  ASSERT_TRUE(eventually([&] { return pixels_of_colour(kSecondButton) > 0; }))
      << "the page never showed its failed state";
  screenshot("update-failed");
  EXPECT_EQ(read_file(folder_ / "share" / "marker.txt"), "installed");
  // "Restart Now" is disabled, so the keyboard's first stop is "Close".
  capture({"xdotool", "windowfocus", "--sync", std::to_string(*window), "key", "Tab", "Return"});
  EXPECT_TRUE(eventually([&] { return !viewable_window(desk->pid(), "^Hourloom Update$").has_value(); })) << log();
  EXPECT_TRUE(logged("Closing update progress dialog without restarting."));
  EXPECT_TRUE(desk->running());
  desk->signal(SIGTERM);
  EXPECT_TRUE(desk->wait_exit(30s).has_value());
}

}  // namespace
