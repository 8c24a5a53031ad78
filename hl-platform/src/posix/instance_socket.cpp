// The single-instance socket.
#include "hl/platform/instance_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <cstring>

#include "../instance_call.h"

namespace hl::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// An abstract name is delimited by len and not by a NUL, so len must count exactly the bytes used:
// a 20-byte name gives 2 + 1 + 20 = 23. Names over 107 bytes are cut.
sockaddr_un address_of(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);  // sun_path[0] == 0: the abstract namespace
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

// The time left is worked out anew each round, so signals cannot stretch the wait past the
// deadline. True can also mean a hang-up or error, which the following recv then reports.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error; without it SIGPIPE could end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string instance_socket_name(const std::string& app_id) {
  std::string name = app_id + "-" + std::to_string(::getuid());
  // The user's runtime folder (one per user and machine) tells two users' worlds apart where
  // they share a uid, as sandboxes and tests do.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    name += "-" + std::to_string(std::hash<std::string_view>{}(runtime));
  return name;
}

// Connecting comes first: if someone answers, the call is handed over and the result holds no
// descriptor. Otherwise this process binds the name, and the caller receives the listening socket.
tl::expected<InstanceClaim, std::error_code> claim_instance(const std::string& app_id, const InstanceCall& call,
                                                           std::chrono::milliseconds ack_timeout) {
  socklen_t len = 0;
  const sockaddr_un addr = address_of(instance_socket_name(app_id), len);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tl::unexpected(last_error());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      // Another instance: "<cwd>\0<arg>\0<arg>\0...", ended by closing our side for writing.
      const std::string message = encode_instance_call(call);
      const auto deadline = std::chrono::steady_clock::now() + ack_timeout;
      // Shutting down the sending side is what marks the end of the message; the receiver reads
      // until then.
      bool ok = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
      char ack[4];
      // The content of the answer is not examined. A peer that closes without answering makes recv
      // return 0, which counts as failure.
      ok = ok && wait_for(fd, POLLIN, deadline) && ::recv(fd, ack, sizeof ack, 0) > 0;
      ::close(fd);
      if (!ok) return tl::unexpected(std::error_code(ETIMEDOUT, std::system_category()));
      return InstanceClaim{-1, true};
    }
    const int connect_error = errno;
    // These two errors mean that nobody listens under the name, so it can be claimed. An abstract
    // name vanishes with its socket, and no stale file needs removing first.
    if (connect_error != ECONNREFUSED && connect_error != ENOENT) {
      ::close(fd);
      return tl::unexpected(std::error_code(connect_error, std::system_category()));
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0)
      return InstanceClaim{fd, false};
    const int bind_error = errno;
    ::close(fd);
    // Another start bound the name between our connect and our bind: hand over to it.
    if (bind_error != EADDRINUSE) return tl::unexpected(std::error_code(bind_error, std::system_category()));
  }
  return tl::unexpected(std::error_code(EADDRINUSE, std::system_category()));
}

std::optional<InstanceCall> accept_instance_call(int listener, std::chrono::milliseconds read_timeout) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes the connection on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ucred peer{};
  socklen_t len = sizeof peer;
  // Abstract names carry no file permissions, so the uid that the kernel recorded for the peer
  // decides whether it is heard.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + read_timeout;
  std::string data;
  char buf[4096];
  for (;;) {
    // One deadline covers the whole message, so a sender that trickles bytes cannot hold the
    // listener longer.
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxInstanceCall) return std::nullopt;
  }
  auto call = decode_instance_call(data);
  if (!call) return std::nullopt;
  // The answer goes out after the call has been decoded, so a sender that receives it knows the
  // message arrived whole. If it cannot be sent, the call is dropped.
  if (!write_all(fd, "ok\n")) return std::nullopt;
  return call;
}

}  // namespace hl::platform
