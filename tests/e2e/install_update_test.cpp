// The install layout as a user meets it, in a temporary HOME: scripts/install, the installed
// hl-desk serving, an update to a signed package that the test builds from the installed
// folder (over HTTPS from a loopback feed), the next start from the swapped folder, and
// scripts/install --uninstall removing what the install wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "program_folder_fixture.h"
#include "hl/test_support/net.h"
#include "hl/test_support/program.h"
#include "hl/updater/updater.h"

namespace {

using namespace hl::updater;
using namespace hl::updater::testing;
using hl::test_support::ProgramRun;
using hl::test_support::TempHome;
using namespace std::chrono_literals;

// Every path below `root`, relative, with a trailing "/" for folders.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  return out;
}

// A zip of the folder as it is installed, plus one marker file.
std::string package_of(const fs::path& folder, const std::string& marker) {
  std::vector<ZipEntry> entries;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    if (e.is_directory()) entries.push_back({name + "/", "", static_cast<uint32_t>(st.st_mode)});
    else entries.push_back({name, read_file(e.path()), static_cast<uint32_t>(st.st_mode)});
  }
  entries.push_back({"share/update-marker.txt", marker, S_IFREG | 0644});
  return make_zip(entries);
}

class InstallLayout : public ::testing::Test {
 protected:
  // Runs `args` in the home to its end; its status.
  int run(std::vector<std::string> args) {
    const std::string program = args.front();
    args.erase(args.begin());
    ProgramRun r(home_, program, args);
    const auto status = r.wait_exit(120s);
    if (status != 0) ADD_FAILURE() << program << ":\n" << r.out() << r.err();
    return status.value_or(-1);
  }
  // Runs the installed program in daemon mode until its server has answered, then stops it.
  void serve_once(const std::function<void()>& while_serving = {}) {
    const uint16_t port = hl::test_support::free_port();
    ProgramRun desk(home_, folder_ / "hl-desk", {"--daemon", "--port", std::to_string(port)});
    ASSERT_TRUE(desk.wait_serving(port)) << desk.out() << desk.err();
    if (while_serving) while_serving();
    desk.signal(SIGTERM);
    EXPECT_EQ(desk.wait_exit(30s), 0) << desk.err();
  }

  TempHome home_{"hl-install-e2e"};
  fs::path folder_ = home_.root / ".local/share/Programs/Hourloom";
  fs::path work_ = home_.root.parent_path() / (home_.root.filename().string() + "-work");
  void TearDown() override { fs::remove_all(work_); }
};

TEST_F(InstallLayout, InstallStartUpdateStartAgainUninstall) {
  const std::string script = std::string(HL_SOURCE_DIR) + "/scripts/install";
  const std::set<std::string> before = tree(home_.root);
  ASSERT_EQ(run({script, "--no-build", "--build-dir", HL_BUILD_DIR}), 0);

  // The program folder, the launcher and its icon.
  EXPECT_TRUE(fs::status(folder_ / "hl-desk").permissions() == fs::perms(0755));
  EXPECT_TRUE(fs::exists(folder_ / "share" / "hourloom.svg"));
  const std::string launcher = read_file(home_.root / ".local/share/applications/hourloom.desktop");
  EXPECT_NE(launcher.find("Exec=\"" + (folder_ / "hl-desk").string() + "\"\n"), std::string::npos) << launcher;
  EXPECT_NE(launcher.find("Icon=hourloom\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_.root / ".local/share/icons/hicolor/scalable/apps/hourloom.svg"));

  serve_once();

  // An update to a package built from the installed folder, from an HTTPS feed.
  SigningKey key;
  TestCertificates certs(work_ / "tls");
  FeedServer feed(&certs);
  const std::string pkg = package_of(folder_, "updated");
  feed.put_file("hourloom.zip", pkg);
  feed.set_description(FeedServer::description("0.14.4", feed.url("/files/hourloom.zip"), pkg.size(), key.signature_file(pkg)));
  UpdaterConfig config;
  config.endpoint = feed.url("/latest.json");
  config.pubkey = key.public_key_base64();
  config.current_version = "0.14.3";
  config.target = std::string(kTarget);
  config.program_folder = folder_;
  config.policy.ca_file = certs.ca_file;
  auto updater = Updater::create(config);
  ASSERT_TRUE(updater) << updater.error();
  auto found = updater->check();
  ASSERT_TRUE(found && *found) << (found ? "up to date" : found.error());
  auto package = updater->download(**found, {}, {});
  ASSERT_TRUE(package) << package.error();
  auto installed = updater->install(std::move(*package));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->program, folder_ / "hl-desk");
  EXPECT_EQ(read_file(folder_ / "share" / "update-marker.txt"), "updated");
  EXPECT_TRUE(fs::exists(folder_.parent_path() / "Hourloom.old"));

  // The next good start runs the new files and drops the kept copy.
  serve_once([&] {
    for (int i = 0; i < 50 && fs::exists(folder_.parent_path() / "Hourloom.old"); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(folder_.parent_path() / "Hourloom.old"));
  });

  // Start-at-login entries as the program writes them: those that start the installed program
  // go with it, another program's stays. So does a folder named like the kept copy that the
  // updater did not make.
  const fs::path login = home_.root / ".config" / "autostart";
  const std::string program = (folder_ / "hl-desk").string();
  auto entry = [](const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Hourloom\nExec=" + exec + "\nX-GNOME-Autostart-enabled=true\n";
  };
  write_file(login / "hl-desk.desktop", entry("\"" + program + "\""));
  write_file(login / "hl-desk-work.desktop", entry("\"" + program + "\" --profile work"));
  write_file(login / "hl-desk-other.desktop", entry("\"/opt/elsewhere/hl-desk\""));
  write_file(folder_.parent_path() / "Hourloom.old" / "mine.txt", "mine");

  // Uninstall leaves the home as it was, but for the data the program wrote while it ran.
  ASSERT_EQ(run({script, "--uninstall"}), 0);
  EXPECT_FALSE(fs::exists(login / "hl-desk.desktop"));
  EXPECT_FALSE(fs::exists(login / "hl-desk-work.desktop"));
  EXPECT_TRUE(fs::exists(login / "hl-desk-other.desktop"));
  EXPECT_EQ(read_file(folder_.parent_path() / "Hourloom.old" / "mine.txt"), "mine");
  fs::remove_all(login);
  fs::remove_all(folder_.parent_path() / "Hourloom.old");
  fs::remove(folder_.parent_path());  // the install's folder, left because Hourloom.old was in it
  std::set<std::string> after = tree(home_.root);
  std::erase_if(after, [](const std::string& p) {
    return p.starts_with("stdout-") || p.starts_with("stderr-") || p.starts_with(".local/share/hourloom") || p.starts_with(".config/hourloom") || p == ".config/" ||
           p == ".local/" || p == ".local/share/";
  });
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(fs::exists(home_.root / ".local/share/applications"));
  EXPECT_FALSE(fs::exists(home_.root / ".local/state"));
}

}  // namespace
