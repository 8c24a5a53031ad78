// The test client's socket calls on Winsock (src/posix/ has the same names). Winsock is
// started once, before the first socket of the process.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstddef>

namespace hl::test_support::detail {

inline int open_socket(int family) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return -1;
  const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline long send_bytes(int fd, const char* data, size_t size) {
  return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}
inline long receive_bytes(int fd, char* data, size_t size) {
  return ::recv(static_cast<SOCKET>(fd), data, static_cast<int>(size), 0);
}
inline void set_receive_buffer(int fd, int bytes) {
  ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}
inline void shut_down_sending(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_SEND); }
inline bool wait_readable(int fd, std::chrono::milliseconds limit) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<int>(limit.count())) > 0;
}
// A connection waiting on the listening socket `fd`, or -1.
inline int accept_socket(int fd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

}  // namespace hl::test_support::detail
