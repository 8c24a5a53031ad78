/*
 * Opens loopback sockets and speaks just enough HTTP/1.1 over them for one request and one answer.
 * The system's own socket calls stay behind the detail functions, and descriptors pass through
 * here as plain ints that the caller closes, except for the listener's own. http() builds on the
 * connecting and sending functions: it connects, sends, reads until the answer is complete, closes
 * and only then parses. Failures show as -1, port 0 or status 0.
 */
#include "hl/test_support/net.h"

#include <cctype>

#include "socket_system.h"

namespace hl::test_support {

using detail::close_socket;
using detail::open_socket;

// The port field stays 0 for the bind, so the system picks a free port, and getsockname reads the
// choice back. The socket is closed before returning, so the number is not a reservation.
uint16_t free_port() {
  int fd = open_socket(AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close_socket(fd);
  return ntohs(a.sin_port);
}

LoopbackListener::LoopbackListener(uint16_t port) : fd_(open_socket(AF_INET)) {
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // port_ is set only after all three calls succeed, which is what lets port() report 0 for a
  // failed listener. getsockname is needed because a requested port of 0 is replaced by the
  // system's choice.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close_socket(fd_);
}

int LoopbackListener::accept_connection(std::chrono::milliseconds limit) {
  // Waiting first keeps the accept from blocking beyond the limit when nobody connects.
  if (fd_ < 0 || !detail::wait_readable(fd_, limit)) return -1;
  return detail::accept_socket(fd_);
}

namespace {

int connect_loopback_with(uint16_t port, bool ipv6, int receive_buffer) {
  int fd = open_socket(ipv6 ? AF_INET6 : AF_INET);
  if (fd < 0) return -1;
  // This has to come before connect, because TCP agrees its window scaling in the handshake. Zero
  // leaves the system's default size.
  if (receive_buffer > 0) detail::set_receive_buffer(fd, receive_buffer);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close_socket(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int connect_loopback(uint16_t port, bool ipv6) { return connect_loopback_with(port, ipv6, 0); }

int connect_loopback_receiving(uint16_t port, int receive_buffer) {
  return connect_loopback_with(port, false, receive_buffer);
}

void send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes, so the loop drops what was taken and offers the
    // rest.
    const long n = detail::send_bytes(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

long receive_some(int fd, char* buffer, size_t size) { return detail::receive_bytes(fd, buffer, size); }

std::string receive_until_closed(int fd) {
  std::string raw;
  char buf[65536];
  // An error ends the loop just as a close does; what arrived before it is still returned.
  for (long n; (n = detail::receive_bytes(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  return raw;
}

bool wait_readable(int fd, std::chrono::milliseconds limit) { return detail::wait_readable(fd, limit); }

void shut_down_sending(int fd) { detail::shut_down_sending(fd); }

void close_connection(int fd) { close_socket(fd); }

bool ipv6_sockets_available() {
  const int fd = open_socket(AF_INET6);
  if (fd < 0) return false;
  close_socket(fd);
  return true;
}

std::optional<std::string> HttpAnswer::header(std::string name) const {
  // http() stores names in lower case, so the wanted name is lowered too and "Content-Type" finds
  // "content-type".
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

bool HttpAnswer::has_cors_headers() const {
  for (const auto& [k, v] : headers)
    if (k.rfind("access-control-", 0) == 0) return true;
  return false;
}

HttpAnswer http(uint16_t port, const std::string& method, const std::string& target, std::vector<std::string> headers,
                const std::string& body, bool no_host, bool ipv6) {
  HttpAnswer ans;
  int fd = connect_loopback(port, ipv6);
  if (fd < 0) return ans;
  bool has_host = false;
  for (const auto& h : headers) {
    // Five characters are enough to recognise "Host:" in any case; "Hostname: x" gives "hostn" and
    // doesn't count as a host.
    std::string name = h.substr(0, 5);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "host:") has_host = true;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!has_host && !no_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // These methods announce a length even for an empty body ("Content-Length: 0"), so the server
  // needn't guess whether one follows.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  send_text(fd, req);
  std::string raw;
  char buf[65536];
  // Until the server closes, or the body its Content-Length announces is complete.
  for (;;) {
    long n = detail::receive_bytes(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    size_t end = raw.find("\r\n\r\n");
    // An answer to HEAD may announce a length but carries no body, so counting bytes would wait
    // for something that never comes; only the close ends it.
    if (end == std::string::npos || method == "HEAD") continue;
    std::string lower = raw.substr(0, end);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t cl = lower.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:", and the 4 skips the blank line after the headers.
    // With end at 40 and a length of 5, reading stops once raw holds 49 bytes. Without the header,
    // the close ends the answer.
    if (cl != std::string::npos && raw.size() - end - 4 >= std::stoul(lower.substr(cl + 17))) break;
  }
  close_socket(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return ans;
  std::string head = raw.substr(0, head_end);
  // The body is kept as received, so a chunked one still has its chunk sizes in it.
  ans.body = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give 404.
  ans.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last header has no line break of its own, since head was cut before the blank line.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      ans.headers.emplace(name, value);
    }
    pos = e + 2;
  }
  return ans;
}

}  // namespace hl::test_support
