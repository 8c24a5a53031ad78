// 10,000 sequential blocking heartbeats from one client to a local stub server, once over a
// kept-alive connection and once with the server closing every connection after its answer
// (so each heartbeat opens a new one).
//
// Debian's cpp-httplib is a compiled library built with TLS and compression support; its
// header must see the same switches for the types to match.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "hl/client/blocking.h"

namespace {

class StubServer {
 public:
  explicit StubServer(bool keep_alive) {
    // The library closes a connection after 5 requests unless told otherwise.
    server_.set_keep_alive_max_count(keep_alive ? 1'000'000 : 1);
    // The answer's head and body go out in separate writes; without this, each answer waits
    // for the client's delayed acknowledgement (about 40 ms).
    server_.set_tcp_nodelay(true);
    server_.Post(R"(/api/0/buckets/([^/]+)/heartbeat)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~StubServer() {
    server_.stop();
    thread_.join();
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

void BM_BlockingHeartbeat(benchmark::State& state, bool reuse) {
  char tmpl[] = "/tmp/hl-bench-client-XXXXXX";
  std::filesystem::path home = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  {
    StubServer server(reuse);
    auto client = hl::client::blocking::HlClient::create("127.0.0.1", server.port(), "bench-client", std::nullopt);
    if (!client) {
      state.SkipWithError(client.error().text().c_str());
      return;
    }
    hl::models::Event event;
    event.timestamp = hl::models::DateTime::from_parts(1714521600, 0);
    event.data = hl::models::Json::parse(R"({"app":"editor","title":"bench_client.cpp"})");
    int64_t n = 0;
    for (auto _ : state) {
      event.timestamp = hl::models::DateTime::from_parts(1714521600 + n++, 0);
      auto sent = client->heartbeat("aw-watcher-window_bench", event, 60.0);
      if (!sent) {
        state.SkipWithError(sent.error().text().c_str());
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(home);
}

BENCHMARK_CAPTURE(BM_BlockingHeartbeat, connection_reused, true)
    ->Iterations(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BlockingHeartbeat, new_connection_each, false)
    ->Iterations(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
