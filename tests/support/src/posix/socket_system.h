// The test client's socket calls on POSIX (src/windows/ has the same names for Winsock).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>

namespace hl::test_support::detail {

inline int open_socket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline void close_socket(int fd) { ::close(fd); }
// Without SIGPIPE on a closed peer.
inline long send_bytes(int fd, const char* data, size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }
inline long receive_bytes(int fd, char* data, size_t size) { return ::recv(fd, data, size, 0); }
inline void set_receive_buffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
inline void shut_down_sending(int fd) { ::shutdown(fd, SHUT_WR); }
inline bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}
// A connection waiting on the listening socket `fd`, or -1.
inline int accept_socket(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

}  // namespace hl::test_support::detail
