// The lock between processes (exclusion, the lock going away with a process that dies), and
// the failures and fallbacks of the XDG lock folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "hl/client/single_instance.h"
#include "test_support.h"

namespace hl::client {
namespace {

using testing::TempDataHome;

// A child process that takes the lock `name`, reports on a pipe and then waits to be killed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& name) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto lock = SingleInstance::create(name);
      char ok = lock ? '1' : '0';
      (void)!::write(fds[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char ok = 0;
    EXPECT_EQ(::read(fds[0], &ok, 1), 1);
    ::close(fds[0]);
    held_ = ok == '1';
  }
  ~LockHolder() { kill(); }
  bool held() const { return held_; }
  // SIGKILL: the child gets no chance to release anything itself.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(SingleInstanceTest, ExcludesAnotherProcessAndDiesWithIt) {
  TempDataHome home;
  LockHolder holder("shared-name");
  ASSERT_TRUE(holder.held());
  auto refused = SingleInstance::create("shared-name");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Another instance is already running");

  holder.kill();  // a client that crashed
  auto taken = SingleInstance::create("shared-name");
  EXPECT_TRUE(taken) << "a crashed holder never blocks the next client";
}

TEST(SingleInstanceTest, FailuresCarryTheirKinds) {
  TempDataHome home;
  std::filesystem::create_directories(home.lock_dir() / "a-directory");
  auto io = SingleInstance::create("a-directory");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), SingleInstanceError::Kind::Io);
  EXPECT_EQ(io.error().text(), "IO error: Is a directory (os error 21)");
  EXPECT_EQ(io.error().debug_string(), "Io(Os { code: 21, message: \"Is a directory\" })");

  // The data folder is a file: the lock folder cannot be made.
  std::ofstream(home.dir() / "plain-file") << "";
  setenv("XDG_DATA_HOME", (home.dir() / "plain-file").c_str(), 1);
  auto dir = SingleInstance::create("x");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "Failed to create lock directory");
  EXPECT_EQ(dir.error().debug_string(), "LockDirCreation");
  EXPECT_EQ(SingleInstanceError::already_running().debug_string(), "AlreadyRunning");
}

TEST(SingleInstanceTest, LockDirFallsBackToHome) {
  TempDataHome home;
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("HOME", home.dir().c_str(), 1);
  EXPECT_EQ(SingleInstance::lock_dir(), home.dir() / ".local" / "share" / "hourloom" / "client_locks");
  setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace hl::client
