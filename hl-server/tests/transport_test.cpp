// The transport on its own, with a trivial handler: what it refuses before a handler runs,
// connections that cannot starve it, and a bounded stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "transport/transport.h"
#include "hl/test_support/net.h"

namespace hl::server::endpoints {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using hl::test_support::close_connection;
using hl::test_support::connect_loopback;
using hl::test_support::receive_some;
using hl::test_support::send_text;
using hl::test_support::wait_readable;

// What arrives until the peer closes, a complete answer with a Content-Length is in, or
// `limit` passes.
std::string receive(int fd, std::chrono::milliseconds limit) {
  std::string raw;
  auto until = Clock::now() + limit;
  char buf[65536];
  // Where the body starts and how long it is, once the header is in.
  size_t end = std::string::npos, length = std::string::npos;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    if (!wait_readable(fd, std::chrono::milliseconds(left))) break;
    long n = receive_some(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (end == std::string::npos) {
      end = raw.find("\r\n\r\n");
      size_t cl = raw.find("Content-Length: ");
      if (end != std::string::npos && cl != std::string::npos && cl < end) length = std::stoul(raw.substr(cl + 16));
    }
    if (length != std::string::npos && raw.size() - end - 4 >= length) break;
  }
  return raw;
}

// True when the peer closed the connection within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (!wait_readable(fd, std::chrono::milliseconds(std::max<int64_t>(1, left)))) continue;
    long n = receive_some(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

const std::string kHeartbeat = "GET /hb HTTP/1.1\r\nHost: x\r\n\r\n";

// Far more than a socket's buffer takes at once, with no two neighbouring stretches alike.
const std::string& large_body() {
  static const std::string body = [] {
    std::string b(16u << 20, ' ');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i / 7 + i % 13) % 26);
    return b;
  }();
  return body;
}

struct Served {
  explicit Served(TransportLimits limits)
      : transport(
            limits,
            [this](const httplib::Request& req, httplib::Response& res) {
              if (req.path == "/download") {
                ++downloads;
                res.status = 200;
                res.set_chunked_content_provider("application/octet-stream",
                                                 [this, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                                                   ++download_writes;
                                                   std::string chunk(64 * 1024, 'd');
                                                   if (sent >= 30u << 20) {
                                                     sink.done();
                                                     return true;
                                                   }
                                                   sent += chunk.size();
                                                   return sink.write(chunk.data(), chunk.size());
                                                 });
                return;
              }
              if (req.path == "/large") {
                res.status = 200;
                res.set_content(large_body(), "text/plain");
                return;
              }
              if (req.path == "/slow") {
                ++slow_running;
                while (!cancelled && Clock::now() < started + 20s) std::this_thread::sleep_for(5ms);
                res.status = 503;
                return;
              }
              res.status = 200;
              res.set_content("ok:" + req.method + ":" + std::to_string(req.body.size()), "text/plain");
            },
            [](const httplib::Request&, httplib::Response& res) {
              res.set_content("refused " + std::to_string(res.status), "text/plain");
            },
            [](const httplib::Request&, const httplib::Response&) {}, [this] { cancelled = true; }) {
    port = static_cast<uint16_t>(transport.bind("127.0.0.1", 0));
    thread = std::thread([this] { transport.listen(); });
    while (!transport.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Served() {
    transport.stop();
    if (thread.joinable()) thread.join();
  }
  // Stops and waits; the time it took.
  std::chrono::milliseconds stop() {
    auto t0 = Clock::now();
    transport.stop();
    thread.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  }

  Clock::time_point started = Clock::now();
  std::atomic<bool> cancelled{false};
  std::atomic<int> slow_running{0};
  std::atomic<int> downloads{0};
  std::atomic<int> download_writes{0};
  Transport transport;
  uint16_t port = 0;
  std::thread thread;
};

TEST(Transport, RefusesAtOnceWhatNoHandlerShouldSee) {
  TransportLimits limits;
  limits.max_body_bytes = 1000;
  Served s(limits);
  std::string many_fields;
  for (int i = 0; i < 101; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;  // the body, if any, never follows
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"two Content-Length values", "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 400 "},
      {"declared length over the limit", "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 "},
      {"too many header fields", "GET / HTTP/1.1\r\nHost: x\r\n" + many_fields + "\r\n", "HTTP/1.1 431 "},
      {"header fields over their size", "GET / HTTP/1.1\r\nX: " + std::string(70'000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 "},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 "},
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"bad chunk size", "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    int fd = connect_loopback(s.port);
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    send_text(fd, c.request);
    std::string answer = receive(fd, 3s);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << c.name << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_LT(Clock::now() - t0, 1s) << c.name;
    EXPECT_TRUE(closed_within(fd, 2s)) << c.name;
    close_connection(fd);
  }

  // The same connection serves request after request; one equal duplicate length is fine.
  int fd = connect_loopback(s.port);
  send_text(fd, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_NE(receive(fd, 2s).find("ok:POST:2"), std::string::npos);
  send_text(fd, "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_NE(receive(fd, 2s).find("ok:POST:3"), std::string::npos);
  send_text(fd, "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  std::string cont = receive(fd, 2s);
  EXPECT_EQ(cont.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n") << cont;
  send_text(fd, "abcd");
  std::string after = cont.size() > 25 ? cont.substr(25) : receive(fd, 2s);
  EXPECT_NE(after.find("ok:POST:4"), std::string::npos) << after;
  // Pipelined requests are answered in order; a bad one after a good one is refused.
  send_text(fd, kHeartbeat + "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz" + kHeartbeat);
  std::string three;
  for (int i = 0; i < 20 && three.find("ok:GET:0", three.find("ok:POST:1")) == std::string::npos; ++i)
    three += receive(fd, 200ms);
  EXPECT_NE(three.find("ok:GET:0", three.find("ok:POST:1", three.find("ok:GET:0"))), std::string::npos) << three;
  {
    int bad = connect_loopback(s.port);
    send_text(bad, kHeartbeat + "\x01garbage\r\n\r\n");
    std::string both;
    for (int i = 0; i < 20 && both.find("HTTP/1.1 400") == std::string::npos; ++i) both += receive(bad, 200ms);
    EXPECT_NE(both.find("ok:GET:0"), std::string::npos) << both;
    EXPECT_NE(both.find("HTTP/1.1 400"), std::string::npos) << both;
    close_connection(bad);
  }
  // A body that breaks off reaches no handler.
  send_text(fd, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  hl::test_support::shut_down_sending(fd);
  EXPECT_EQ(receive(fd, 2s), "");
  close_connection(fd);
}

TEST(Transport, IdleAndSlowConnectionsDoNotStarveNewClients) {
  // More idle connections than the cap, and slow senders, while the transport's own deadlines
  // are far off: a new client is served only if it takes an idle connection's place.
  TransportLimits patient;
  patient.max_connections = 64;
  patient.workers = 4;
  patient.idle_timeout = 120s;
  patient.header_deadline = 120s;
  {
    Served s(patient);
    std::vector<int> idle, slow;
    for (int i = 0; i < 100; ++i) idle.push_back(connect_loopback(s.port));
    for (int i = 0; i < 10; ++i) {
      slow.push_back(connect_loopback(s.port));
      send_text(slow.back(), "G");
    }
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 20; ++i) {
      int fd = connect_loopback(s.port);
      ASSERT_GE(fd, 0);
      send_text(fd, kHeartbeat);
      EXPECT_EQ(receive(fd, 60s).substr(0, 15), "HTTP/1.1 200 OK") << i;
      close_connection(fd);
    }
    // The oldest idle connections made room.
    EXPECT_TRUE(closed_within(idle.front(), 60s));
    for (int fd : idle) close_connection(fd);
    for (int fd : slow) close_connection(fd);
  }

  TransportLimits limits;
  limits.max_connections = 64;
  limits.workers = 4;
  limits.header_deadline = 1s;
  Served s(limits);
  // Slow senders end at the header deadline.
  std::vector<int> slow;
  for (int i = 0; i < 10; ++i) {
    slow.push_back(connect_loopback(s.port));
    send_text(slow.back(), "G");
  }
  auto t0 = Clock::now();
  for (int fd : slow) {
    EXPECT_TRUE(closed_within(fd, 3s));
  }
  EXPECT_LT(Clock::now() - t0, 2500ms);
  for (int fd : slow) close_connection(fd);

  // Kept-alive connections hold no worker: far more of them than workers are all served.
  std::vector<int> kept;
  for (int i = 0; i < 50; ++i) {
    kept.push_back(connect_loopback(s.port));
    send_text(kept.back(), kHeartbeat);
    EXPECT_EQ(receive(kept.back(), 1s).substr(0, 15), "HTTP/1.1 200 OK") << i;
  }
  for (int fd : kept) {
    send_text(fd, kHeartbeat);
    EXPECT_EQ(receive(fd, 1s).substr(0, 15), "HTTP/1.1 200 OK");
    close_connection(fd);
  }
}

// Waits until `done` holds or `limit` passes; whether it holds.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A new client's heartbeat on a fresh connection, tried until `limit`: whether one was answered.
bool heartbeat_answered(uint16_t port, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      send_text(fd, kHeartbeat);
      bool ok = receive(fd, 1s).starts_with("HTTP/1.1 200 OK");
      close_connection(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string body_header(size_t length) {
  return "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(Transport, SlowBodiesAreCutOffAndGiveWayAtTheCap) {
  {
    TransportLimits limits;
    limits.rate_window = 300ms;
    Served s(limits);
    // One byte every 50 ms is far below 1 KiB/s: cut off at the end of a window, long before the
    // deadline that the declared length allows (minutes).
    int slow = connect_loopback(s.port);
    send_text(slow, body_header(100'000'000));
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      send_text(slow, "x");
      closed = closed_within(slow, 50ms);
    }
    EXPECT_TRUE(closed) << "a body trickling in at 20 bytes a second still held its connection after 10 s";
    close_connection(slow);

    // A body that comes at a modest pace in many pieces is served whole.
    int steady = connect_loopback(s.port);
    send_text(steady, body_header(200'000));
    for (int i = 0; i < 20; ++i) {
      send_text(steady, std::string(10'000, 'b'));
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_NE(receive(steady, 5s).find("ok:POST:200000"), std::string::npos);
    close_connection(steady);
  }

  // Every place taken by a request that trickles in (no minimum rate here, so only the cap
  // decides): a new client takes the place of the slowest one.
  TransportLimits limits;
  limits.max_connections = 16;
  limits.min_body_rate = 0;
  limits.progress_grace = 50ms;
  Served s(limits);
  std::vector<int> trickling;
  for (size_t i = 0; i < limits.max_connections; ++i) {
    trickling.push_back(connect_loopback(s.port));
    send_text(trickling.back(), body_header(1000) + "a");
  }
  EXPECT_TRUE(heartbeat_answered(s.port, 10s)) << "no new client was served while slow bodies held every place";
  size_t closed = 0;
  for (int fd : trickling) closed += closed_within(fd, 10ms) ? 1 : 0;
  EXPECT_GE(closed, 1u);
  for (int fd : trickling) close_connection(fd);
}

// The part of an answer that the socket did not take at once is sent whole and in order, and
// the connection then serves its next request.
TEST(Transport, AnswersLargerThanTheSocketTakesArriveWhole) {
  Served s(TransportLimits{});
  int fd = connect_loopback(s.port);
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {
    send_text(fd, "GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw = receive(fd, 60s);
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << round;
    EXPECT_EQ(raw.size() - end - 4, large_body().size()) << round;
    EXPECT_TRUE(raw.compare(end + 4, std::string::npos, large_body()) == 0) << round;
    send_text(fd, kHeartbeat);
    EXPECT_NE(receive(fd, 30s).find("ok:GET:0"), std::string::npos) << round;
  }
  close_connection(fd);
}

TEST(Transport, StalledDownloadsHoldNoWorker) {
  TransportLimits limits;
  limits.workers = 2;
  Served s(limits);
  // Clients that ask for a large streamed answer and never read it, twice as many as workers.
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) {
    int fd = hl::test_support::connect_loopback_receiving(s.port, 4096);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /download HTTP/1.1\r\nHost: x\r\n\r\n");
    stalled.push_back(fd);
  }
  // Every download is under way at once, and ordinary requests are still served.
  EXPECT_TRUE(eventually([&] { return s.downloads == 4; }, 10s)) << s.downloads << " downloads started";
  for (int i = 0; i < 5; ++i) {
    int fd = connect_loopback(s.port);
    send_text(fd, kHeartbeat);
    EXPECT_TRUE(receive(fd, 5s).starts_with("HTTP/1.1 200 OK")) << i;
    close_connection(fd);
  }
  for (int fd : stalled) close_connection(fd);
  EXPECT_LT(s.stop(), 3s);
}

TEST(Transport, StopIsBoundedWhateverTheClientsDo) {
  TransportLimits limits;
  limits.shutdown_grace = 500ms;
  auto s = std::make_unique<Served>(limits);
  int kept = connect_loopback(s->port);
  send_text(kept, kHeartbeat);
  ASSERT_EQ(receive(kept, 1s).substr(0, 15), "HTTP/1.1 200 OK");
  int slow = connect_loopback(s->port);
  send_text(slow, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
  int busy = connect_loopback(s->port);
  send_text(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (s->slow_running == 0) std::this_thread::sleep_for(1ms);

  std::thread stopper([&] { EXPECT_LT(s->stop(), 1500ms); });
  EXPECT_TRUE(closed_within(kept, 200ms)) << "an idle connection waits for the grace";
  std::string cut = receive(busy, 3s);
  EXPECT_TRUE(cut.empty() || cut.starts_with("HTTP/1.1 503")) << cut;
  EXPECT_TRUE(closed_within(slow, 2s));
  stopper.join();
  EXPECT_TRUE(s->cancelled);
  EXPECT_LT(connect_loopback(s->port), 0) << "still accepting after stop";
  for (int fd : {kept, slow, busy}) close_connection(fd);
}

TEST(MultipartForm, PartsNamesAndMalformedBodies) {
  httplib::MultipartFormDataMap parts;
  ASSERT_TRUE(parse_multipart_form(
      "multipart/form-data; boundary=\"XyZ\"",
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"buckets\"; filename=\"a.json\"\r\n"
      "Content-Type: application/json\r\n\r\n{\"a\":\r\n1}\r\n--XyZ\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n"
      "2\r\n--XyZ--\r\n",
      parts));
  ASSERT_EQ(parts.size(), 2u);
  auto b = parts.find("buckets");
  ASSERT_NE(b, parts.end());
  EXPECT_EQ(b->second.content, "{\"a\":\r\n1}");
  EXPECT_EQ(b->second.filename, "a.json");
  EXPECT_EQ(b->second.content_type, "application/json");
  EXPECT_EQ(parts.find("x")->second.content, "2");
  for (std::string_view bad : {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
                               "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n--XyZ--",
                               "--XyZ\r\nno colon here\r\n\r\n1\r\n--XyZ--", "nothing"}) {
    httplib::MultipartFormDataMap out;
    EXPECT_FALSE(parse_multipart_form("multipart/form-data; boundary=XyZ", bad, out)) << bad;
  }
  httplib::MultipartFormDataMap out;
  EXPECT_FALSE(parse_multipart_form("multipart/form-data", "--\r\n", out));
}

}  // namespace
}  // namespace hl::server::endpoints
