// The install layout as a user meets it, in a temporary HOME: scripts/install, the installed
// hl-desk serving, an update to a signed package that the test builds from the installed
// folder (over HTTPS from a loopback feed), the next start from the swapped folder, and
// scripts/install --uninstall removing what the install wrote.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

#include "feed_fixture.h"
#include "hl/updater/updater.h"

extern char** environ;

namespace {

using namespace hl::updater;
using namespace hl::updater::testing;
using namespace std::chrono_literals;

// The environment of a user whose HOME is `home`: no XDG or HL_ values of ours leak in.
std::vector<std::string> user_env(const fs::path& home) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (!v.starts_with("HOME=") && !v.starts_with("XDG_") && !v.starts_with("HL_")) out.emplace_back(v);
  }
  out.push_back("HOME=" + home.string());
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& home, const fs::path& output) {
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args, env = user_env(home);
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << args[0];
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::vector<std::string>& args, const fs::path& home, const fs::path& output) {
  return wait_exit(spawn(args, home, output));
}

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("hl-install-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    home_ = root_ / "home";
    fs::create_directories(home_);
    folder_ = home_ / ".local/share/Programs/Hourloom";
    output_ = root_ / "output.txt";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << read_file(output_);
    fs::remove_all(root_);
  }

  // Starts the installed program in daemon mode and waits until its server answers.
  pid_t start_installed(uint16_t port) {
    const pid_t pid = spawn({(folder_ / "hl-desk").string(), "--daemon", "--port", std::to_string(port)}, home_, output_);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    for (int i = 0; i < 300; ++i) {
      if (auto r = client.Get("/api/0/info"); r && r->status == 200) return pid;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the installed hl-desk did not answer";
    return pid;
  }
  void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
  }

  fs::path root_, home_, folder_, output_;
};

TEST_F(InstallLayout, InstallStartUpdateStartAgainUninstall) {
  const std::string script = std::string(HL_SOURCE_DIR) + "/scripts/install";
  const std::set<std::string> before = tree(home_);
  ASSERT_EQ(run({script, "--no-build", "--build-dir", HL_BUILD_DIR}, home_, output_), 0);

  // The program folder, the launcher and its icon.
  EXPECT_TRUE(fs::status(folder_ / "hl-desk").permissions() == fs::perms(0755));
  EXPECT_TRUE(fs::exists(folder_ / "share" / "hourloom.svg"));
  const std::string launcher = read_file(home_ / ".local/share/applications/hourloom.desktop");
  EXPECT_NE(launcher.find("Exec=\"" + (folder_ / "hl-desk").string() + "\"\n"), std::string::npos) << launcher;
  EXPECT_NE(launcher.find("Icon=hourloom\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_ / ".local/share/icons/hicolor/scalable/apps/hourloom.svg"));

  const uint16_t port = free_port();
  stop(start_installed(port));

  // An update to a package built from the installed folder, from an HTTPS feed.
  SigningKey key;
  TestCertificates certs(root_ / "tls");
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
  const pid_t again = start_installed(port);
  for (int i = 0; i < 50 && fs::exists(folder_.parent_path() / "Hourloom.old"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "Hourloom.old"));
  stop(again);

  // Uninstall leaves the home as it was, but for the data the program wrote while it ran.
  ASSERT_EQ(run({script, "--uninstall"}, home_, output_), 0);
  std::set<std::string> after = tree(home_);
  std::erase_if(after, [](const std::string& p) {
    return p.starts_with(".local/share/hourloom") || p.starts_with(".config/hourloom") || p == ".config/" ||
           p == ".local/" || p == ".local/share/";
  });
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_FALSE(fs::exists(home_ / ".local/share/applications"));
  EXPECT_FALSE(fs::exists(home_ / ".local/state"));
}

}  // namespace
