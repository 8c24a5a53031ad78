// Loopback ports and a raw HTTP/1.1 client for tests: it sends exactly the request line and
// headers given, so that malformed and unusual requests can be tested too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hl::test_support {

// A port on 127.0.0.1 that was free a moment ago (nothing listens on it).
uint16_t free_port();

// A socket listening on 127.0.0.1:`port` (0: any free port) while it lives.
class LoopbackListener {
 public:
  explicit LoopbackListener(uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  uint16_t port() const { return port_; }  // 0 when it could not listen
  // Waits at most `limit` for a connection and accepts it: its descriptor (for the calls on
  // connections below), -1 when none came.
  int accept_connection(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A blocking TCP connection to 127.0.0.1 (or ::1) on `port`: its descriptor, -1 when refused.
int connect_loopback(uint16_t port, bool ipv6 = false);
// The same over IPv4 with a receive buffer of `receive_buffer` bytes, set before connecting:
// a client that stops reading then holds the server's writes up at once.
int connect_loopback_receiving(uint16_t port, int receive_buffer);

// The same calls on every system for a descriptor of connect_loopback*: what a test does with
// the raw connection.
// Sends all of `bytes` (a peer that is gone ends the sending, never the process).
void send_text(int fd, std::string_view bytes);
// What the connection has now, at most `size` bytes: the count, 0 once the peer has closed,
// negative on an error.
long receive_some(int fd, char* buffer, size_t size);
// Everything until the peer closes.
std::string receive_until_closed(int fd);
// True when something (bytes or the peer's close) can be read within `limit`.
bool wait_readable(int fd, std::chrono::milliseconds limit);
// Ends this side's sending; the peer reads its end of the stream.
void shut_down_sending(int fd);
void close_connection(int fd);
// Whether this machine can open IPv6 sockets.
bool ipv6_sockets_available();

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string name) const;
  bool has_cors_headers() const;
};

// Sends `method target` with `headers` ("Name: value" lines) and an optional body; the
// connection is closed after one answer. Host is "127.0.0.1:<port>" unless given or `no_host`.
HttpAnswer http(uint16_t port, const std::string& method, const std::string& target,
                std::vector<std::string> headers = {}, const std::string& body = "", bool no_host = false,
                bool ipv6 = false);

}  // namespace hl::test_support
