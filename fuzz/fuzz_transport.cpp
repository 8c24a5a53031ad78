// libFuzzer target: the input is what one client sends on a connection to the server's
// transport (one or more requests, pipelined, cut anywhere). The transport must answer or
// close, never crash or hang; a handler sees only complete requests whose body has the
// declared length.
//
// Build as fuzz_rest_bodies.cpp says; run with -dict=fuzz/fuzz_transport.dict -timeout=10.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "transport/transport.h"

namespace {

using hl::server::endpoints::Transport;
using hl::server::endpoints::TransportLimits;

uint16_t serve_once() {
  static uint16_t port = [] {
    TransportLimits limits;
    limits.max_body_bytes = 4096;
    limits.idle_timeout = std::chrono::milliseconds(500);
    limits.header_deadline = std::chrono::milliseconds(500);
    limits.body_deadline = std::chrono::milliseconds(500);
    limits.workers = 2;
    auto* t = new Transport(
        limits,
        [](const httplib::Request& req, httplib::Response& res) {
          auto cl = req.get_header_value("Content-Length");
          if (!cl.empty() && std::strtoull(cl.c_str(), nullptr, 10) != req.body.size()) std::abort();
          for (const auto& [name, part] : req.files)
            if (name != part.name || part.content.size() > req.body.size()) std::abort();
          res.status = 200;
          res.set_content(std::to_string(req.body.size()), "text/plain");
        },
        [](const httplib::Request&, httplib::Response&) {}, [](const httplib::Request&, const httplib::Response&) {},
        [] {});
    int p = t->bind("127.0.0.1", 0);
    if (p <= 0) std::abort();
    std::thread([t] { t->listen(); }).detach();
    while (!t->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return static_cast<uint16_t>(p);
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = serve_once();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Reset on close: thousands of runs a second would otherwise use up the local ports.
  linger no_wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  ::send(fd, data, size, MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Every connection ends within the transport's deadlines.
    if (::poll(&p, 1, 5000) <= 0) std::abort();
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
