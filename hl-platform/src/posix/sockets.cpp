// Linux: poll(2), recv(2), send(2) with MSG_NOSIGNAL, shutdown(2).
#include "hl/platform/sockets.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace hl::platform {

namespace {

// Waits on one socket and moves bytes through it, retrying transfers that a signal interrupts. A
// wait has no such retry: an interrupted or failed poll gives false, just as a timeout does.
std::error_code last_error() { return {errno, std::system_category()}; }

int poll_one(int socket, short events, std::chrono::milliseconds timeout, short& revents) {
  pollfd p{socket, events, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  revents = p.revents;
  return rc;
}

}  // namespace

// An error or hang-up also counts as readable, because poll reports those unasked; the next
// receive then shows what happened.
bool wait_readable(int socket, std::chrono::milliseconds timeout) {
  short revents = 0;
  return poll_one(socket, POLLIN, timeout, revents) > 0;
}

bool wait_writable(int socket, std::chrono::milliseconds timeout) {
  short revents = 0;
  return poll_one(socket, POLLOUT, timeout, revents) > 0 && (revents & (POLLERR | POLLHUP)) == 0;
}

// Zero for a non-empty buffer means the peer has ended a stream; a would-block condition comes
// back as an error, unlike in send_some.
hl::Result<size_t, std::error_code> receive_some(int socket, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return hl::err(last_error());
  }
}

// May send only part of the bytes; zero for non-empty input means no room now.
hl::Result<size_t, std::error_code> send_some(int socket, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return hl::err(last_error());
  }
}

void shut_down_socket(int socket) { ::shutdown(socket, SHUT_RDWR); }

}  // namespace hl::platform
