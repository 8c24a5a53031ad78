// Socket calls of the transport: a send that never blocks and never raises a signal, the timed
// waits, and the shutdown that ends the other side's reads.
#include "hl/platform/sockets.h"

#include "hl/platform/ports.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace hl::platform {
namespace {

using std::chrono::milliseconds;

class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    // The default action, so that a send raising SIGPIPE would end this test program.
    previous_ = ::signal(SIGPIPE, SIG_DFL);
  }
  void TearDown() override {
    ::signal(SIGPIPE, previous_);
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int& ours() { return fds_[0]; }
  int& peer() { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
  sighandler_t previous_ = SIG_DFL;
};

TEST_F(SocketsTest, SendTakesWhatFitsAndWaitsForRoomOnlyAsLongAsAllowed) {
  const std::string block(64 * 1024, 'x');
  size_t sent = 0;
  for (;;) {
    auto n = send_some(ours(), block);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    sent += *n;
  }
  EXPECT_GT(sent, 0u);
  EXPECT_FALSE(wait_writable(ours(), milliseconds(20)));

  std::string buf(sent, '\0');
  size_t got = 0;
  while (got < sent) {
    ASSERT_TRUE(wait_readable(peer(), milliseconds(1000)));
    auto n = receive_some(peer(), std::span<char>(buf).subspan(got));
    ASSERT_TRUE(n) << n.error().message();
    got += *n;
  }
  EXPECT_TRUE(wait_writable(ours(), milliseconds(1000)));
  EXPECT_FALSE(wait_readable(peer(), milliseconds(20)));
}

TEST_F(SocketsTest, AGonePeerIsAnErrorNotASignal) {
  ::close(peer());
  peer() = -1;
  auto n = send_some(ours(), "hello");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), std::errc::broken_pipe);
  EXPECT_FALSE(wait_writable(ours(), milliseconds(20)));
}

TEST_F(SocketsTest, ShutdownEndsThePeersReads) {
  shut_down_socket(ours());
  ASSERT_TRUE(wait_readable(peer(), milliseconds(1000)));
  char c;
  auto n = receive_some(peer(), std::span<char>(&c, 1));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

// A listening socket stays with this program: the programs it starts (a web view's helpers)
// do not inherit it and so cannot hold its port after it ends.
TEST(ListeningPort, IsClosedOnExec) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(claim_listening_port(fd));
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
}

}  // namespace
}  // namespace hl::platform
