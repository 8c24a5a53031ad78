// Connection load against a running server (bench/rest/connections.sh starts one): what a new
// client sees while idle connections and slow senders are held open, and how soon many
// keep-alive clients get their first answer. Without --port it only says so and exits, so the
// benchmark runner can pass it by.
//
// --port N [--idle 1000] [--slow 100] [--samples 1000] [--keepalive 200] [--bucket hb-0]
// --port N --slow-bodies N [--idle 1000] [--samples 1000] [--seconds 60]: N clients that declare a
//   1 GB body and send one byte of it a second, reconnecting whenever the server closes them,
//   beside idle connections that reconnect too; a new client's heartbeats meanwhile
// --port N --downloads N [--samples 1000]: N clients that ask for GET /api/0/export with a small
//   receive buffer and never read it; a new client's heartbeats once every export is staged
// Loopback only; every loop is bounded in count and time. Prints figures, never fails on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `receive_buffer` > 0 sets a small receive buffer (a client that stops reading).
int connect_to(uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string heartbeat_request(const std::string& bucket, int n, bool close) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "2025-01-01T%02d:%02d:%02d.%03dZ", (n / 3600000) % 24, (n / 60000) % 60,
                (n / 1000) % 60, n % 1000);
  std::string body = std::string("{\"timestamp\":\"") + stamp +
                     "\",\"duration\":0,\"data\":{\"app\":\"bench\",\"title\":\"connections\"}}";
  std::string req = "POST /api/0/buckets/" + bucket +
                    "/heartbeat?pulsetime=120 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n";
  if (close) req += "Connection: close\r\n";
  return req + "\r\n" + body;
}

// Waits for the status line of an answer; the status, or 0 on time-out or a closed connection.
int read_status(int fd, std::chrono::milliseconds limit) {
  std::string got;
  char buf[4096];
  auto until = Clock::now() + limit;
  while (got.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

struct Figures {
  std::vector<double> ms;
  int failed = 0;
  void print(const char* what) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(q * ms.size()))]; };
    std::printf("%-58s n=%zu failed=%d p50=%.2f ms p99=%.2f ms max=%.2f ms\n", what, ms.size(), failed, at(0.5),
                at(0.99), ms.empty() ? 0.0 : ms.back());
    std::fflush(stdout);
  }
};

// A new connection for every heartbeat, one after another, for at most `budget`.
Figures new_client_heartbeats(uint16_t port, const std::string& bucket, int samples, std::chrono::seconds budget,
                              int& counter) {
  Figures f;
  auto until = Clock::now() + budget;
  for (int i = 0; i < samples && Clock::now() < until; ++i) {
    auto t0 = Clock::now();
    int fd = connect_to(port);
    int status = 0;
    if (fd >= 0) {
      std::string req = heartbeat_request(bucket, counter++, true);
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      status = read_status(fd, 5s);
      ::close(fd);
    }
    if (status == 200)
      f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    else
      ++f.failed;
  }
  return f;
}

// `n` keep-alive clients connect and send one heartbeat each at the same moment; the time to
// each one's first answer.
Figures keepalive_first_answers(uint16_t port, const std::string& bucket, int n, int& counter) {
  Figures f;
  std::vector<int> fds;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(port);
    if (fd < 0) {
      ++f.failed;
      continue;
    }
    std::string req = heartbeat_request(bucket, counter++, false);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  std::vector<bool> answered(fds.size(), false);
  size_t left = fds.size();
  auto until = Clock::now() + 35s;
  std::vector<std::string> got(fds.size());
  while (left > 0 && Clock::now() < until) {
    std::vector<pollfd> p;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!answered[i]) {
        p.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      size_t i = which[k];
      char buf[4096];
      ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
      if (r <= 0) {
        answered[i] = true;
        --left;
        ++f.failed;
        continue;
      }
      got[i].append(buf, static_cast<size_t>(r));
      if (got[i].find("\r\n") != std::string::npos) {
        answered[i] = true;
        --left;
        f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    }
  }
  f.failed += static_cast<int>(left);
  for (int fd : fds) ::close(fd);
  return f;
}

// A heartbeat bucket's events as a 1 GB body sent a byte a second by each of `n` clients,
// beside `idle_n` idle connections; both reconnect as soon as the server closes them. A new
// client's heartbeats are measured meanwhile.
void slow_bodies(uint16_t port, const std::string& bucket, int n, int idle_n, int samples, int seconds,
                 int& counter) {
  const std::string head = "POST /api/0/buckets/" + bucket +
                           "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1000000000\r\n\r\n[";
  struct Held {
    int fd = -1;
    bool sender = false;
  };
  std::vector<Held> held;
  for (int i = 0; i < n; ++i) held.push_back({-1, true});
  for (int i = 0; i < idle_n; ++i) held.push_back({-1, false});
  size_t reconnects = 0;
  auto open = [&](Held& h) {
    h.fd = connect_to(port);
    if (h.fd >= 0 && h.sender) ::send(h.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  for (Held& h : held) open(h);
  std::atomic<bool> done{false};
  std::thread drip([&] {
    auto until = Clock::now() + std::chrono::seconds(seconds + 120);
    while (!done && Clock::now() < until) {
      for (Held& h : held) {
        bool gone = h.fd < 0;
        if (!gone) {
          pollfd q{h.fd, POLLIN, 0};
          char b[256];
          if (::poll(&q, 1, 0) > 0 && ::recv(h.fd, b, sizeof b, MSG_DONTWAIT) <= 0) gone = true;
        }
        if (!gone && h.sender && ::send(h.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
          gone = true;
        if (gone) {
          if (h.fd >= 0) ::close(h.fd);
          open(h);
          ++reconnects;
        }
      }
      for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(3s);
  std::printf("held: %d slow senders (1 GB declared, a byte a second) and %d idle connections, reconnecting\n", n,
              idle_n);
  new_client_heartbeats(port, bucket, samples, std::chrono::seconds(seconds), counter)
      .print("new client heartbeats, slow bodies and idle held");
  done = true;
  drip.join();
  std::printf("reconnects after the server closed a held connection: %zu\n", reconnects);
  for (Held& h : held)
    if (h.fd >= 0) ::close(h.fd);
}

// `n` downloads of the whole export that are never read; heartbeats once each has its first
// body bytes waiting (its export is staged, its writer stalled on the client).
void stalled_downloads(uint16_t port, const std::string& bucket, int n, int samples, int& counter) {
  std::vector<int> fds;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = connect_to(port, 4096);
    if (fd < 0) continue;
    const std::string req = "GET /api/0/export HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // Body bytes past the header show that the export behind a download is staged. Heartbeats
  // meanwhile wait behind the exports that the datastore writes one at a time.
  std::vector<bool> staged(fds.size(), false);
  size_t left = fds.size();
  std::atomic<bool> all_staged{false};
  Figures during;
  int during_counter = 1'000'000;
  std::thread beats([&] {
    while (!all_staged && during.ms.size() + during.failed < static_cast<size_t>(samples)) {
      Figures one = new_client_heartbeats(port, bucket, 1, 10s, during_counter);
      during.ms.insert(during.ms.end(), one.ms.begin(), one.ms.end());
      during.failed += one.failed;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto until = Clock::now() + 600s;
  while (left > 0 && Clock::now() < until) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (staged[i]) continue;
      char b[4096];
      ssize_t got = ::recv(fds[i], b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
      std::string_view seen(b, got > 0 ? static_cast<size_t>(got) : 0);
      size_t end = seen.find("\r\n\r\n");
      if (got == 0 || (end != std::string_view::npos && seen.size() > end + 64)) {
        staged[i] = true;
        --left;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  all_staged = true;
  beats.join();
  during.print("new client heartbeats while the exports are staged");
  std::printf("held: %zu stalled downloads of GET /api/0/export, all staged after %.1f s (%zu not)\n", fds.size(),
              std::chrono::duration<double>(Clock::now() - t0).count(), left);
  new_client_heartbeats(port, bucket, samples, 120s, counter).print("new client heartbeats, stalled downloads held");
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, idle_n = 1000, slow_n = 100, samples = 1000, keepalive_n = 200, slow_bodies_n = 0, downloads_n = 0,
      seconds = 60;
  std::string bucket = "hb-0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--idle") idle_n = std::atoi(argv[i + 1]);
    if (a == "--slow") slow_n = std::atoi(argv[i + 1]);
    if (a == "--samples") samples = std::atoi(argv[i + 1]);
    if (a == "--keepalive") keepalive_n = std::atoi(argv[i + 1]);
    if (a == "--bucket") bucket = argv[i + 1];
    if (a == "--slow-bodies") slow_bodies_n = std::atoi(argv[i + 1]);
    if (a == "--downloads") downloads_n = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  if (port <= 0) {
    std::puts("bench_connections: run by bench/rest/connections.sh against a running server (--port N)");
    return 0;
  }
  const auto p = static_cast<uint16_t>(port);
  int counter = 0;

  new_client_heartbeats(p, bucket, samples, 60s, counter).print("new client heartbeats, nothing held");
  if (slow_bodies_n > 0) {
    slow_bodies(p, bucket, slow_bodies_n, idle_n, samples, seconds, counter);
    return 0;
  }
  if (downloads_n > 0) {
    stalled_downloads(p, bucket, downloads_n, samples, counter);
    return 0;
  }
  keepalive_first_answers(p, bucket, keepalive_n, counter).print("keep-alive clients, time to first answer");

  // Idle connections that never send, and slow senders of a request that never ends.
  std::vector<int> idle, slow;
  for (int i = 0; i < idle_n; ++i)
    if (int fd = connect_to(p); fd >= 0) idle.push_back(fd);
  for (int i = 0; i < slow_n; ++i)
    if (int fd = connect_to(p); fd >= 0) slow.push_back(fd);
  std::atomic<bool> done{false};
  std::thread drip([&] {
    const std::string head = "POST /api/0/buckets/" + bucket + "/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<size_t> sent(slow.size(), 0);
    while (!done) {
      for (size_t i = 0; i < slow.size(); ++i) {
        char c = sent[i] < head.size() ? head[sent[i]] : 'x';
        if (::send(slow[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
      }
      for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2s);
  std::printf("held: %zu idle connections, %zu slow senders (a byte a second)\n", idle.size(), slow.size());
  new_client_heartbeats(p, bucket, samples, 120s, counter).print("new client heartbeats, idle and slow held");
  keepalive_first_answers(p, bucket, keepalive_n, counter).print("keep-alive clients, idle and slow held");
  done = true;
  drip.join();
  size_t closed_by_server = 0;
  for (int fd : idle) {
    char b;
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 0) > 0 && ::recv(fd, &b, 1, MSG_DONTWAIT) == 0) ++closed_by_server;
    ::close(fd);
  }
  for (int fd : slow) ::close(fd);
  std::printf("idle connections the server had closed by the end: %zu of %zu\n", closed_by_server, idle.size());
  return 0;
}
