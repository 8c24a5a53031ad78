/*
 * Starts real shell scripts and /bin/sleep through spawn and checks their output, exit codes and
 * exec errors, and which processes survive. A typical test writes a script, spawns it and hands
 * the child to finish, which drains both pipes while it waits and returns the text with the code.
 * A child ended by a signal reports 128 plus the signal number. Whether a process is gone is read
 * from /proc, which also works for helpers that are not children of this test.
 */
#include "hl/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hl/test_support/scratch.h"

namespace fs = std::filesystem;
using hl::platform::Child;
using hl::platform::OutputPipe;
using hl::platform::spawn;

namespace {

class ProcessTest : public ::testing::Test {
 protected:
  // A shell script in the test folder, executable unless told otherwise.
  fs::path script(const std::string& name, const std::string& body, bool executable = true) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // Without the execute bits the exec fails with EACCES, which the exec error test needs.
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }

  // Has to stay above dir_: members are initialised in the order of declaration, and dir_ takes
  // its path from here.
  hl::test_support::ScratchDir scratch_{"hl-process"};
  fs::path dir_ = scratch_.path();
};

std::string read_all(OutputPipe& pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = pipe.read(buf);
    // A failed read ends the loop like the end of the stream does, and the text read so far is
    // returned.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Reads both streams on threads of their own, then waits: the order the desktop program uses.
struct Finished {
  std::string out, err;
  uint32_t code = 0;
};
Finished finish(Child& child) {
  OutputPipe out = child.take_stdout(), err = child.take_stderr();
  Finished f;
  // One thread per stream, because a child that fills one pipe blocks until it is read. Reading
  // the streams in turn could then wait forever on the other.
  std::thread t_out([&] { f.out = read_all(out); });
  std::thread t_err([&] { f.err = read_all(err); });
  // Waits before joining: a helper of the child may still hold the pipes open, and the readers
  // finish only once those are closed or given up.
  auto code = child.wait();
  t_out.join();
  t_err.join();
  EXPECT_TRUE(code.has_value());
  // No exit status (0 to 255) equals 999, so a failed wait cannot pass for a real code.
  f.code = code.value_or(999);
  return f;
}

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for a reaper that is not this test.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or a parenthesis, so the
  // last one is searched for. In "42 (sleep) Z" it is at index 9 and the state letter at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventually_gone(pid_t pid) {
  // 200 tries 10 ms apart, about two seconds, since a killed process does not vanish at once.
  for (int i = 0; i < 200; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ProcessTest, CapturesBothStreamsArgumentsAndExitCode) {
  auto p = script("hl-echo", "printf '[%s]\\n' \"$@\"; echo oops >&2; exit 3");
  // printf repeats its format for each argument, so every argument gets a bracketed line of its
  // own. The blank, the empty string, the quotes and $HOME show that no shell splits or expands
  // them on the way.
  auto child = spawn(p, {"a b", "", "\"q\"", "$HOME"});
  ASSERT_TRUE(child) << child.error().message();
  auto f = finish(*child);
  EXPECT_EQ(f.out, "[a b]\n[]\n[\"q\"]\n[$HOME]\n");
  EXPECT_EQ(f.err, "oops\n");
  EXPECT_EQ(f.code, 3u);
}

TEST_F(ProcessTest, ProgramThatCannotRunGivesTheExecError) {
  auto missing = spawn(dir_ / "hl-missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);

  auto not_exec = spawn(script("hl-plain", "exit 0", false), {});
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error().value(), EACCES);
}

TEST_F(ProcessTest, SignalThroughTheHandleEndsTheChildAndFailsOnceReaped) {
  auto child = spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child);
  auto handle = child->handle();
  // The result is an error code, so false means the signal was sent.
  EXPECT_FALSE(handle->send_signal(SIGTERM));
  auto f = finish(*child);
  EXPECT_EQ(f.code, 128u + SIGTERM);
  // Reaped: its id may belong to someone else now, the handle still means the old process.
  EXPECT_EQ(handle->send_signal(SIGTERM).value(), ESRCH);
}

TEST_F(ProcessTest, ChildStartsWithNoBlockedOrIgnoredSignalAndNoLeakedDescriptor) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // Blocked and ignored signals are inherited through fork and exec, so the child would show these
  // unless spawn resets them.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {}, old_pipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 77);  // without close-on-exec
  ASSERT_GE(leaked, 77);

  auto p = script("hl-sig", "test -e /proc/$$/fd/" + std::to_string(leaked) +
                                " && echo leaked || echo clean; exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
  auto child = spawn(p, {});
  // Restored before the first check on the child, so that a failed spawn does not leave later
  // tests with the changed mask and action.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);
  ASSERT_TRUE(child);
  auto f = finish(*child);
  EXPECT_EQ(f.out, "clean\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ProcessTest, ChildHasAGroupOfItsOwnThatIsKilledWhenItEnds) {
  // The helper keeps the output pipes open: without the group kill the reader would wait 30 s.
  auto p = script("hl-leaver", "sleep 30 & echo $!; cut -d' ' -f5 /proc/$$/stat >&2; exit 0");
  auto start = std::chrono::steady_clock::now();
  auto child = spawn(p, {});
  ASSERT_TRUE(child);
  const pid_t pid = static_cast<pid_t>(child->pid());
  auto f = finish(*child);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(f.code, 0u);
  EXPECT_EQ(std::stoi(f.err), pid);  // its own group, led by itself
  EXPECT_TRUE(eventually_gone(std::stoi(f.out)));
}

TEST_F(ProcessTest, DescendantThatLeftTheGroupCannotHoldTheReaders) {
  // setsid puts the helper beyond the group kill; it still holds both output pipes.
  auto p = script("hl-escaper", "setsid sleep 30 & echo $!; echo last words; exit 4");
  auto child = spawn(p, {});
  ASSERT_TRUE(child);
  auto start = std::chrono::steady_clock::now();
  auto f = finish(*child);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(f.code, 4u);
  std::istringstream lines(f.out);
  pid_t helper = 0;
  std::string last;
  lines >> helper;
  std::getline(lines >> std::ws, last);
  EXPECT_EQ(last, "last words");  // output written before the end is not lost
  if (helper > 0) {
    // The helper outlived the group kill on purpose and is ended here instead of sleeping out its
    // 30 seconds.
    int fd = ::pidfd_open(helper, 0);
    if (fd >= 0) {
      ::pidfd_send_signal(fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
  }
}

TEST_F(ProcessTest, ChildDiesWithTheThreadThatStartedIt) {
  // Holds the child beyond the starter's end, so that the end of the thread, not the destruction
  // of the Child, is what kills it.
  std::optional<Child> child;
  std::thread starter([&] {
    auto c = spawn("/bin/sleep", {"30"});
    if (c) child.emplace(std::move(*c));
  });
  starter.join();
  ASSERT_TRUE(child);
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128u + SIGKILL);
}

TEST_F(ProcessTest, ChildNotWaitedForIsKilledWithItsOwner) {
  pid_t pid;
  {
    auto child = spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(child);
    pid = static_cast<pid_t>(child->pid());
  }
  // Checked once without polling: the kill must have taken effect by the time the destructor
  // returns.
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
