// Linux: a socket bound with SO_REUSEADDR, closed on exec.
#include "hl/platform/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hl::platform {

// Prepares a socket for listening and tests whether a loopback port can be listened on, using a
// throwaway IPv4 socket that goes through the same preparation.
std::error_code claim_listening_port(int socket) {
  int yes = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return {errno, std::system_category()};
  const int flags = ::fcntl(socket, F_GETFD);
  // The old flags are read first and kept, since F_SETFD replaces the whole set.
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) return {errno, std::system_category()};
  return {};
}

hl::Result<bool, std::error_code> loopback_port_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return hl::err(std::error_code(errno, std::system_category()));
  (void)claim_listening_port(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Two SO_REUSEADDR sockets may both bind a port while neither listens, so bind alone does not
  // prove it free.
  if (rc == 0) rc = ::listen(fd, 128);
  // Saved now because close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc == 0) return true;
  if (e == EADDRINUSE) return false;
  return hl::err(std::error_code(e, std::system_category()));
}

}  // namespace hl::platform
