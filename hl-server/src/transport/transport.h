// The server's HTTP/1.1 transport: one event thread owns every connection (accepting, reading
// and parsing requests, writing answers, keep-alive, deadlines); complete requests are handed
// to a pool of workers that run the blocking handler. An idle connection holds no worker.
//
// Requests and answers are carried in cpp-httplib's Request and Response records, so that the
// dispatcher, filters and endpoints see the same types whatever moves the bytes. Answers go
// out as the handler made them, never compressed: on loopback that only costs time.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hl::server::endpoints {

struct TransportLimits {
  // Open connections at most. At the cap a new one takes the place of the longest-idle one,
  // else of the one whose request has come in slowest (see progress_grace), else it is closed.
  size_t max_connections = 512;
  size_t max_header_bytes = 64 * 1024;  // request line and header fields together
  size_t max_header_count = 100;
  size_t max_target_bytes = 8192;
  uint64_t max_body_bytes = 1'000'000'000;
  // A connection without a request in progress is closed after this.
  std::chrono::milliseconds idle_timeout{5000};
  // From a request's first byte to the end of its header fields.
  std::chrono::milliseconds header_deadline{10000};
  // A body must arrive within body_deadline plus its length at body_rate (bytes a second):
  // the largest body the limit allows still fits at a modest rate.
  std::chrono::milliseconds body_deadline{30000};
  uint64_t body_rate = 1 << 20;
  // A body that brings fewer than min_body_rate bytes a second over a rate_window is cut off.
  uint64_t min_body_rate = 1024;
  std::chrono::milliseconds rate_window{10000};
  // A request younger than this is not closed for a new connection at the cap.
  std::chrono::milliseconds progress_grace{1000};
  // Writing one answer (a streamed download: each of its writes).
  std::chrono::milliseconds write_timeout{30000};
  // On stop: how long requests in flight may go on before they are cut off.
  std::chrono::milliseconds shutdown_grace{1500};
  size_t workers = 32;
};

class Transport {
 public:
  // Runs on a worker thread with the complete request.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Answers the transport gives itself (a malformed request, a body over the limit...): the
  // response comes with its status set, which the handler may change (a request its checks
  // refuse anyway). Runs on the event thread.
  using ErrorHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // After each answer, on the thread that made it.
  using Logger = std::function<void(const httplib::Request&, const httplib::Response&)>;
  // When the shutdown grace is over and work still runs.
  using GraceOver = std::function<void()>;

  Transport(TransportLimits limits, Handler handler, ErrorHandler on_error, Logger logger, GraceOver grace_over);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Binds the address and port (0: any free one); the bound port, or -1 with errno set.
  int bind(const std::string& address, int port);
  // Serves on the calling thread until stop(); false when nothing was bound.
  bool listen();
  // Stops accepting, closes idle connections at once, lets requests in flight run for the
  // grace, then closes what is left; listen() returns once every connection is gone. Any thread.
  void stop();
  bool is_running() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The parts of a multipart/form-data body; false when it is malformed.
bool parse_multipart_form(std::string_view content_type, std::string_view body, httplib::MultipartFormDataMap& out);

}  // namespace hl::server::endpoints
