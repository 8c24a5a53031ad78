// Windows: a socket bound with SO_EXCLUSIVEADDRUSE. SO_REUSEADDR would let this probe (and the
// server) bind a port that another program listens on; the exclusive option refuses that, and
// unlike on Linux a port held only by connections in TIME_WAIT can still be bound.
#include "hl/platform/ports.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "win.h"

namespace hl::platform {

std::error_code claim_listening_port(int socket) {
  win::ensure_winsock();
  BOOL yes = TRUE;
  if (::setsockopt(static_cast<SOCKET>(static_cast<unsigned>(socket)), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&yes), sizeof yes) != 0)
    return win::error(static_cast<DWORD>(::WSAGetLastError()));
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<unsigned>(socket))),
                              HANDLE_FLAG_INHERIT, 0))
    return win::error(::GetLastError());
  return {};
}

hl::Result<bool, std::error_code> loopback_port_free(uint16_t port) {
  win::ensure_winsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return hl::err(win::error(static_cast<DWORD>(::WSAGetLastError())));
  (void)claim_listening_port(static_cast<int>(s));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::listen(s, SOMAXCONN);
  const int e = rc == 0 ? 0 : ::WSAGetLastError();
  ::closesocket(s);
  if (rc == 0) return true;
  // WSAEACCES: another program holds the port with the exclusive option.
  if (e == WSAEADDRINUSE || e == WSAEACCES) return false;
  return hl::err(win::error(static_cast<DWORD>(e)));
}

}  // namespace hl::platform
