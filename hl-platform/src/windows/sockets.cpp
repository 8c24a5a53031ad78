// Windows: WSAPoll, recv, send (Winsock raises no signal for a gone peer), shutdown.
#include "hl/platform/sockets.h"

#include <winsock2.h>

#include "win.h"

namespace hl::platform {

namespace {

// Polls, reads, writes and shuts down sockets that callers hold as int. Each call widens the int
// through unsigned, so a value with its top bit set is not sign-extended into a different 64-bit
// SOCKET. Transfers retry when interrupted and may move fewer bytes than asked.
SOCKET as_socket(int socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket)); }

int poll_one(int socket, short events, std::chrono::milliseconds timeout, short& revents) {
  WSAPOLLFD p{as_socket(socket), events, 0};
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
  revents = p.revents;
  return rc;
}

}  // namespace

bool wait_readable(int socket, std::chrono::milliseconds timeout) {
  short revents = 0;
  // A hang-up or error also counts as readable, leaving the next receive to report it; a timeout
  // or failed poll gives false.
  return poll_one(socket, POLLRDNORM, timeout, revents) > 0;
}

bool wait_writable(int socket, std::chrono::milliseconds timeout) {
  short revents = 0;
  // WSAPoll also returns for a failed or closed connection, so a positive result alone does not
  // mean writable.
  return poll_one(socket, POLLWRNORM, timeout, revents) > 0 && (revents & (POLLERR | POLLHUP)) == 0;
}

hl::Result<size_t, std::error_code> receive_some(int socket, std::span<char> buffer) {
  // Capped because recv takes its length as an int.
  const int want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<int>(buffer.size());
  for (;;) {
    const int n = ::recv(as_socket(socket), buffer.data(), want, 0);
    if (n >= 0) return static_cast<size_t>(n);
    const int e = ::WSAGetLastError();
    if (e != WSAEINTR) return hl::err(win::error(static_cast<DWORD>(e)));
  }
}

hl::Result<size_t, std::error_code> send_some(int socket, std::string_view bytes) {
  const int want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<int>(bytes.size());
  for (;;) {
    const int n = ::send(as_socket(socket), bytes.data(), want, 0);
    if (n >= 0) return static_cast<size_t>(n);
    const int e = ::WSAGetLastError();
    if (e == WSAEINTR) continue;
    // Zero means no room now, not failure.
    if (e == WSAEWOULDBLOCK) return size_t{0};
    if (e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN)
      return hl::err(std::make_error_code(std::errc::broken_pipe));
    return hl::err(win::error(static_cast<DWORD>(e)));
  }
}

void shut_down_socket(int socket) { ::shutdown(as_socket(socket), SD_BOTH); }

}  // namespace hl::platform
