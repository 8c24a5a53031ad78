// Windows: a port that another program listens on is busy, also when that program asked to
// share it (SO_REUSEADDR), and a port the server holds cannot be taken from it that way.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "hl/platform/ports.h"
#include "windows/win.h"

namespace hl::platform {
namespace {

// Checks on real loopback sockets that a listening port counts as busy and refuses a second bind
// even when one side set SO_REUSEADDR, and that a closed one is free again. Socket opens its
// handle on construction, so each test calls ensure_winsock first. Binding to port 0 lets the
// system pick a port, which port() then reads back in host byte order.
struct Socket {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ~Socket() { ::closesocket(s); }
  int bind_listen(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // Gives 0 on success, else the Winsock code of whichever call failed.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return ::WSAGetLastError();
    if (::listen(s, 16) != 0) return ::WSAGetLastError();
    return 0;
  }
  uint16_t port() const {
    sockaddr_in addr{};
    int len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    return ::ntohs(addr.sin_port);
  }
  void reuse() {
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  }
};

TEST(WindowsPorts, APortAnotherProgramSharesIsStillBusy) {
  win::ensure_winsock();
  Socket other;
  other.reuse();
  ASSERT_EQ(other.bind_listen(0), 0);
  const uint16_t port = other.port();
  // The outer result tells whether the check could run, the inner bool whether the port is free.
  auto free = loopback_port_free(port);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_FALSE(*free);

  Socket server;
  ASSERT_FALSE(claim_listening_port(static_cast<int>(server.s)));
  EXPECT_NE(server.bind_listen(port), 0);
}

TEST(WindowsPorts, AHeldPortCannotBeTakenByReusing) {
  win::ensure_winsock();
  Socket server;
  ASSERT_FALSE(claim_listening_port(static_cast<int>(server.s)));
  ASSERT_EQ(server.bind_listen(0), 0);
  Socket intruder;
  intruder.reuse();
  EXPECT_NE(intruder.bind_listen(server.port()), 0);
  auto free = loopback_port_free(server.port());
  ASSERT_TRUE(free);
  EXPECT_FALSE(*free);
}

TEST(WindowsPorts, AFreePortIsFree) {
  win::ensure_winsock();
  uint16_t port;
  {
    // This scope closes the probe before the check, as a socket still listening would make the
    // port busy.
    Socket probe;
    ASSERT_EQ(probe.bind_listen(0), 0);
    port = probe.port();
  }
  auto free = loopback_port_free(port);
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

}  // namespace
}  // namespace hl::platform
