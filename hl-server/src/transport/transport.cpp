// The HTTP/1.1 transport: Boost.Beast parses and Boost.Asio moves the bytes on one event
// thread; a worker pool runs the handlers.
//
// A connection is in one of these states, each changed only on the event thread:
//   Idle      no request in progress (new, or kept alive); closed after the idle time-out,
//             and the first to go when the connection cap is reached or the server stops
//   Reading   header fields, then the body, each against its deadline; the body also against
//             a minimum rate
//   Handling  a worker holds the request and the socket; the event thread does not touch the
//             socket then, except to shut it down when the server stops
//   Writing   an answer being written, or the lingering read after a last answer
#include "transport/transport.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <list>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "endpoints/router.h"
#include "hl/models/log.h"
#include "hl/models/os_error.h"
#include "hl/models/text.h"
#include "hl/platform/ports.h"
#include "hl/platform/sockets.h"
#include "hl/platform/system.h"
#include "hl/platform/threads.h"

namespace hl::server::endpoints {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::string_view kTarget = "hl_server::transport";
constexpr auto kLinger = std::chrono::milliseconds(1000);
// A request that ran this long, or carried or answered this much, has likely left a large
// peak of freed memory with the allocator: it is handed back to the system after it.
constexpr auto kLargeRequestTime = std::chrono::milliseconds(50);
constexpr size_t kLargeRequestBytes = size_t{1} << 20;
// Handing memory back holds up every thread that allocates meanwhile, so it waits until no
// large request has ended for this long: back-to-back large requests reuse the memory anyway.
constexpr auto kTrimQuiet = std::chrono::seconds(1);

constexpr auto iequals = models::iequals_ascii;

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool routed_method(http::verb v) {
  switch (v) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::options:
    case http::verb::patch: return true;
    default: return false;
  }
}

// The event thread and the workers do short pieces of work, and a heartbeat's answer passes
// through both: neither is to wait for a slice of a busy query thread whenever it wakes.
void prefer_quick_wakeups_once() {
  thread_local bool asked = false;
  if (asked) return;
  asked = true;
  if (auto quick = platform::prefer_quick_wakeups(); !quick)
    hl::log::debug(kTarget, "A transport thread keeps the usual time slice: {}", models::os_error_text(quick.error()));
}

bool has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// The status line and header fields of an answer. `length` is the body's, ignored when chunked.
std::string head_text(const httplib::Response& res, bool close, bool http10_keep_alive, bool chunked,
                      uint64_t length) {
  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason_phrase(res.status));
  for (const auto& [name, value] : res.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection"))
      continue;
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  if (close)
    h += "Connection: close\r\n";
  else if (http10_keep_alive)
    h += "Connection: keep-alive\r\n";
  if (has_body(res.status)) {
    if (chunked)
      h += "Transfer-Encoding: chunked\r\n";
    else
      h += fmt::format("Content-Length: {}\r\n", length);
  }
  h += "\r\n";
  return h;
}

}  // namespace

struct Session;

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportLimits limits;
  Handler handler;
  ErrorHandler on_error;
  Logger logger;
  GraceOver grace_over;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  asio::steady_timer grace_timer{io};
  asio::steady_timer final_timer{io};
  asio::steady_timer trim_timer{io};
  std::unique_ptr<asio::thread_pool> workers;

  // Event thread only.
  std::list<std::shared_ptr<Session>> sessions;
  size_t in_worker = 0;
  bool bound = false;
  bool draining = false;  // after the serving loop: only the aborted operations still run

  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<size_t> busy_workers{0};  // handlers running now

  void do_accept();
  // After a large request: memory goes back to the system once kTrimQuiet passed without
  // another (on a worker thread, so that the event thread never waits for it).
  void trim_when_quiet();
  bool close_longest_idle();
  // At the cap: the longest-idle connection, else the request that came in slowest so far.
  bool make_room();
  void begin_stop();
  void grace_expired();
  void maybe_finish();
};

struct Session : std::enable_shared_from_this<Session> {
  enum class State { Idle, Reading, Handling, Writing, Closed };

  Session(Transport::Impl& t, tcp::socket s) : t(t), sock(std::move(s)), timer(t.io) {}

  Transport::Impl& t;
  tcp::socket sock;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;
  State state = State::Idle;
  Clock::time_point idle_since;
  Clock::time_point request_began;
  uint64_t request_bytes = 0;  // of the request being read, header and body, as parsed
  uint64_t timer_gen = 0;
  bool cut_off = false;  // shut down while a worker held it
  // The header fields were read whole although the parser stopped (a declared body over the
  // limit): the refusal answers the request as it came.
  bool fields_read = false;
  bool keep_alive = false;
  bool http10 = false;
  std::string remote_addr;
  int remote_port = 0;
  std::string out;
  std::array<char, 4096> drain{};
  std::list<std::shared_ptr<Session>>::iterator pos;

  void arm(std::chrono::milliseconds d) {
    uint64_t gen = ++timer_gen;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen || self->state == State::Closed) return;
      self->close();
    });
  }

  void close() {
    if (state == State::Closed) return;
    if (state == State::Handling) {
      // The worker owns the socket: make its writes fail; it hands the session back.
      cut_off = true;
      platform::shut_down_socket(sock.native_handle());
      return;
    }
    state = State::Closed;
    ++timer_gen;
    timer.cancel();
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    auto self = shared_from_this();  // the list held the last reference
    t.sessions.erase(pos);
    t.maybe_finish();
  }

  void start_idle() {
    state = State::Idle;
    idle_since = Clock::now();
    new_parser();
    if (t.stopping) {
      close();
      return;
    }
    arm(t.limits.idle_timeout);
    if (buf.size() > 0) {
      begin_request();
      return;
    }
    sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (self->state != State::Idle) return;
      if (ec) {
        self->close();
        return;
      }
      self->begin_request();
    });
  }

  void begin_request() {
    state = State::Reading;
    request_began = Clock::now();
    request_bytes = 0;
    arm(t.limits.header_deadline);
    http::async_read_header(sock, buf, *parser, [self = shared_from_this()](error_code ec, size_t n) {
      self->request_bytes += n;
      self->on_header(ec);
    });
  }

  // Bytes a second that the request being read has come in at; header bytes not yet parsed
  // count too.
  double request_rate(Clock::time_point now) const {
    const double secs = std::chrono::duration<double>(now - request_began).count();
    return static_cast<double>(request_bytes + buf.size()) / std::max(secs, 1e-3);
  }

  static bool peer_gone(const error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
           ec == http::error::partial_message;
  }

  void on_header(error_code ec) {
    if (state != State::Reading) return;
    if (ec) {
      if (peer_gone(ec)) return close();
      if (ec == http::error::body_limit) {
        fields_read = true;
        return fail(413);
      }
      if (ec == http::error::header_limit) return fail(431);
      return fail(400);
    }
    auto& m = parser->get();
    if (int status = header_problem()) return fail(status);
    if (iequals(std::string_view(m[http::field::expect]), "100-continue") && !parser->is_done()) {
      state = State::Reading;
      out = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock, asio::buffer(out), [self = shared_from_this()](error_code ec, size_t) {
        if (self->state != State::Reading) return;
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  // The refusal status for a parsed header, or 0.
  int header_problem() {
    auto& m = parser->get();
    if (m.target().size() > t.limits.max_target_bytes) return 414;
    size_t fields = 0;
    for (auto it = m.begin(); it != m.end(); ++it) ++fields;
    if (fields > t.limits.max_header_count) return 431;
    if (m.version() != 10 && m.version() != 11) return 400;
    if (!routed_method(m.method())) return 400;
    return 0;
  }

  static int parse_error_status(const error_code& ec) {
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit) return 431;
    return 400;
  }

  void new_parser() {
    fields_read = false;
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(t.limits.max_header_bytes));
    parser->body_limit(t.limits.max_body_bytes);
  }

  void read_body() {
    if (parser->is_done()) return dispatch();
    auto length = parser->content_length();
    uint64_t bytes = length ? *length : t.limits.max_body_bytes;
    uint64_t rate = std::max<uint64_t>(1, t.limits.body_rate);
    watch_body(Clock::now() + t.limits.body_deadline +
               std::chrono::milliseconds(bytes / rate * 1000 + (bytes % rate) * 1000 / rate));
    read_body_some();
  }

  void read_body_some() {
    http::async_read_some(sock, buf, *parser, [self = shared_from_this()](error_code ec, size_t n) {
      if (self->state != State::Reading) return;
      self->request_bytes += n;
      if (ec) {
        if (ec == http::error::body_limit) return self->fail(413);
        if (peer_gone(ec)) return self->close();  // a body that broke off: nothing reaches a handler
        return self->fail(400);
      }
      if (self->parser->is_done()) return self->dispatch();
      self->read_body_some();
    });
  }

  // Closes the connection at `deadline`, or at the end of a rate window that brought less
  // than the minimum rate: a client that trickles its body holds its connection no longer.
  void watch_body(Clock::time_point deadline) {
    const uint64_t gen = ++timer_gen;
    const auto window = std::max(t.limits.rate_window, std::chrono::milliseconds(1));
    const uint64_t needed = t.limits.min_body_rate * static_cast<uint64_t>(window.count()) / 1000;
    timer.expires_at(std::min(deadline, Clock::now() + window));
    timer.async_wait([self = shared_from_this(), gen, deadline, needed, from = request_bytes](error_code ec) {
      if (ec || gen != self->timer_gen || self->state != State::Reading) return;
      if (Clock::now() >= deadline || self->request_bytes - from < needed) return self->close();
      self->watch_body(deadline);
    });
  }

  // What is known of the request, for answers the transport gives itself.
  std::shared_ptr<httplib::Request> request_record(bool with_body) {
    auto req = std::make_shared<httplib::Request>();
    req->remote_addr = remote_addr;
    req->remote_port = remote_port;
    if (!parser || !(parser->is_header_done() || fields_read)) return req;
    auto& m = parser->get();
    req->method = std::string(m.method_string());
    req->target = std::string(m.target());
    req->path = req->target.substr(0, req->target.find('?'));
    req->version = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : m) req->headers.emplace(std::string(f.name_string()), std::string(f.value()));
    if (with_body) req->body = std::move(m.body());
    return req;
  }

  // An answer of the transport's own; the connection closes after it.
  void fail(int status) {
    auto req = request_record(false);
    httplib::Response res;
    res.status = status;
    try {
      t.on_error(*req, res);
    } catch (const std::exception& e) {
      hl::log::error(kTarget, "Error answer {} failed: {}", status, e.what());
      res.status = status;
    }
    t.logger(*req, res);
    bool head = req->method == "HEAD";
    std::string text = head_text(res, true, false, false, res.body.size());
    if (!head && has_body(res.status)) text += res.body;
    send(std::move(text), true);
  }

  void dispatch() {
    state = State::Handling;
    ++timer_gen;
    timer.cancel();
    bool head = false;
    auto req = complete_request(head);
    if (!req) {
      state = State::Reading;
      return fail(400);
    }
    ++t.in_worker;
    asio::post(*t.workers, [self = shared_from_this(), req, head] { self->work(req, head); });
  }

  // The record of the parsed request; null when its form body is malformed.
  std::shared_ptr<httplib::Request> complete_request(bool& head) {
    auto& m = parser->get();
    keep_alive = m.keep_alive();
    http10 = m.version() == 10;
    head = m.method() == http::verb::head;
    auto req = request_record(true);
    if (auto ct = req->get_header_value("Content-Type"); istarts_with(ct, "multipart/form-data"))
      if (!parse_multipart_form(ct, req->body, req->files)) return nullptr;
    return req;
  }

  // On the worker, after an answer went out whole: when the client's next request arrives at
  // once, as a busy client's does, it is served here without a round through the event
  // thread. Anything else (nothing yet, part of a request, a bad one) goes back to it.
  enum class Next { Serve, ToEventThread, Refuse };
  Next next_request_here(std::shared_ptr<httplib::Request>& req, bool& head, int& refusal) {
    const int fd = sock.native_handle();
    new_parser();
    if (!platform::wait_readable(fd, std::chrono::milliseconds(1))) return Next::ToEventThread;
    auto space = buf.prepare(64 * 1024);
    auto n = platform::receive_some(fd, std::span<char>(static_cast<char*>(space.data()), space.size()));
    if (!n || *n == 0) return Next::ToEventThread;  // the event thread sees the end itself
    buf.commit(*n);
    while (buf.size() > 0 && !parser->is_done()) {
      error_code ec;
      size_t used = parser->put(buf.data(), ec);
      if (ec == http::error::need_more) break;
      if (ec) {
        refusal = parse_error_status(ec);
        fields_read = ec == http::error::body_limit;
        return Next::Refuse;
      }
      buf.consume(used);
      if (used == 0) break;
    }
    if (!parser->is_done()) return Next::ToEventThread;
    if ((refusal = header_problem()) != 0) return Next::Refuse;
    req = complete_request(head);
    if (!req) {
      refusal = 400;
      return Next::Refuse;
    }
    return Next::Serve;
  }

  // On a worker thread.
  void work(std::shared_ptr<httplib::Request> req, bool head) {
    prefer_quick_wakeups_once();
    ++t.busy_workers;
    struct Idle {
      std::atomic<size_t>& n;
      ~Idle() { --n; }
    } idle{t.busy_workers};
    while (serve_one(req, head)) {
    }
  }

  // Serves one request; true when the next one was read here and is to be served too.
  bool serve_one(std::shared_ptr<httplib::Request>& request, bool& head) {
    const httplib::Request& req = *request;
    // Declared before the answer, so that it runs after the answer's memory is freed.
    struct TrimWhenLarge {
      Transport::Impl& t;
      bool large = false;
      ~TrimWhenLarge() {
        if (large)
          asio::post(t.io, [weak = t.weak_from_this()] {
            if (auto self = weak.lock()) self->trim_when_quiet();
          });
      }
    } trim_after{t};
    const auto began = Clock::now();
    // Shared, so that a download's writer can take the answer over.
    auto answer = std::make_shared<httplib::Response>();
    httplib::Response& res = *answer;
    try {
      t.handler(req, res);
    } catch (...) {
      res = httplib::Response();
      res.status = 500;
      res.set_content("{\"message\":\"Internal Server Error\"}", "application/json");
    }
    trim_after.large = Clock::now() - began >= kLargeRequestTime || req.body.size() >= kLargeRequestBytes ||
                       res.body.size() >= kLargeRequestBytes;
    if (res.status == -1) res.status = 200;
    const bool close_after = !keep_alive || t.stopping || res.get_header_value("Connection") == "close";
    const bool http10_keep_alive = http10 && !close_after;
    if (res.content_provider_ && !head && has_body(res.status)) {
      start_writer(request, std::move(answer), close_after, http10_keep_alive);
      return false;
    }
    const uint64_t length = res.content_provider_ ? res.content_length_ : res.body.size();
    std::string text = head_text(res, close_after, http10_keep_alive, res.is_chunked_content_provider_, length);
    if (!head && has_body(res.status)) text += res.body;
    t.logger(req, res);
    // Most answers fit the socket's buffer: sent from here, they need no second hand-over to
    // the event thread before the client has them. What does not fit is left to it.
    size_t sent = send_now(text);
    if (sent == text.size() && !close_after && !t.stopping && !cut_off) {
      int refusal = 0;
      switch (next_request_here(request, head, refusal)) {
        case Next::Serve: return true;
        case Next::Refuse:
          asio::post(t.io, [self = shared_from_this(), refusal] {
            --self->t.in_worker;
            self->state = State::Reading;
            if (self->cut_off) return self->close();
            self->fail(refusal);
          });
          return false;
        case Next::ToEventThread:
          asio::post(t.io, [self = shared_from_this()] {
            --self->t.in_worker;
            self->state = State::Writing;
            if (self->cut_off) return self->close();
            if (self->parser->is_header_done() || self->buf.size() > 0) {
              self->state = State::Reading;
              return self->begin_request();
            }
            self->start_idle();
          });
          return false;
      }
    }
    asio::post(t.io, [self = shared_from_this(), text = std::move(text), sent, close_after]() mutable {
      --self->t.in_worker;
      self->state = State::Writing;
      if (self->cut_off || sent == std::string::npos) return self->close();
      if (sent == text.size()) {
        if (close_after) return self->linger();
        return self->start_idle();
      }
      self->send(std::move(text), close_after, sent);
    });
    return false;
  }

  // What a non-blocking send took of `text` at once; npos when the connection failed.
  size_t send_now(const std::string& text) {
    error_code ec;
    sock.native_non_blocking(true, ec);
    size_t done = 0;
    while (done < text.size()) {
      auto w = platform::send_some(sock.native_handle(), std::string_view(text).substr(done));
      if (!w) return std::string::npos;
      if (*w == 0) break;
      done += *w;
    }
    return done;
  }

  // A streamed answer (a download) is written by a thread of its own, which the client's pace
  // holds up for as long as it likes without taking a worker from other requests. The thread
  // keeps the transport alive until it ends; it is counted as a busy worker, so a stop waits
  // for it as for a handler, and the session stays Handling until it hands it back.
  void start_writer(std::shared_ptr<httplib::Request> req, std::shared_ptr<httplib::Response> res, bool close_after,
                    bool http10_keep_alive) {
    ++t.busy_workers;
    auto run = [self = shared_from_this(), owner = t.shared_from_this(), req, res, close_after, http10_keep_alive] {
      bool ok = self->write_streamed(*res, close_after, http10_keep_alive);
      self->t.logger(*req, *res);
      asio::post(self->t.io, [self, again = ok && !close_after] { self->worker_done(again); });
      --owner->busy_workers;
    };
    try {
      std::thread(std::move(run)).detach();
    } catch (const std::exception& e) {
      hl::log::error(kTarget, "Failed to start the writer of a streamed answer: {}", e.what());
      --t.busy_workers;
      asio::post(t.io, [self = shared_from_this()] { self->worker_done(false); });
    }
  }

  // Writes a streamed answer on its writer thread; false when the client went away, the
  // write timed out or the stream failed.
  bool write_streamed(httplib::Response& res, bool close_after, bool http10_keep_alive) {
    const int fd = sock.native_handle();
    error_code ec;
    sock.native_non_blocking(true, ec);
    const std::chrono::milliseconds wait = t.limits.write_timeout;
    auto send_all = [&](const char* p, size_t n) {
      while (n > 0) {
        auto w = platform::send_some(fd, std::string_view(p, n));
        if (!w) return false;
        if (*w == 0) {
          if (!platform::wait_writable(fd, wait)) return false;
          continue;
        }
        p += *w;
        n -= *w;
      }
      return true;
    };
    const bool chunked = res.is_chunked_content_provider_;
    std::string head = head_text(res, close_after, http10_keep_alive, chunked, res.content_length_);
    bool ok = send_all(head.data(), head.size());
    bool done = false;
    size_t offset = 0;
    httplib::DataSink sink;
    sink.is_writable = [&] { return ok; };
    sink.done = [&] { done = true; };
    sink.write = [&](const char* d, size_t n) {
      if (!ok) return false;
      if (chunked && n > 0) {
        std::string size = fmt::format("{:x}\r\n", n);
        ok = send_all(size.data(), size.size()) && send_all(d, n) && send_all("\r\n", 2);
      } else {
        ok = send_all(d, n);
      }
      offset += n;
      return ok;
    };
    try {
      if (chunked) {
        while (ok && !done)
          if (!res.content_provider_(offset, 0, sink)) ok = false;
        if (ok) ok = send_all("0\r\n\r\n", 5);
      } else {
        while (ok && !done && offset < res.content_length_)
          if (!res.content_provider_(offset, res.content_length_ - offset, sink)) ok = false;
        ok = ok && offset >= res.content_length_;
      }
    } catch (const std::exception& e) {
      hl::log::error(kTarget, "Streamed answer failed: {}", e.what());
      ok = false;
    }
    res.content_provider_success_ = ok;
    return ok;
  }

  void worker_done(bool again) {
    --t.in_worker;
    state = State::Writing;
    if (cut_off || !again) return close();
    start_idle();
  }

  // Sends `text` from byte `from` on. A large answer (a month of events is tens of MiB) is
  // neither copied nor freed on the event thread: either would hold up every connection's
  // bytes for tens of milliseconds.
  void send(std::string text, bool close_after, size_t from = 0) {
    state = State::Writing;
    out = std::move(text);
    arm(t.limits.write_timeout);
    auto rest = asio::buffer(out.data() + from, out.size() - from);
    asio::async_write(sock, rest, [self = shared_from_this(), close_after](error_code ec, size_t) {
      if (self->state != State::Writing) return;
      if (self->out.capacity() >= kLargeRequestBytes) {  // not held while idle
        if (self->t.workers)
          asio::post(*self->t.workers, [sent = std::move(self->out)] {});
        std::string().swap(self->out);
      }
      if (ec) return self->close();
      if (close_after) return self->linger();
      self->start_idle();
    });
  }

  // After a last answer: stop sending, then read and drop what the client still sends for a
  // moment, so that closing does not reset the connection before it has read the answer.
  void linger() {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    arm(kLinger);
    read_and_drop();
  }

  void read_and_drop() {
    sock.async_read_some(asio::buffer(drain), [self = shared_from_this()](error_code ec, size_t) {
      if (self->state != State::Writing) return;
      if (ec) return self->close();
      self->read_and_drop();
    });
  }
};

void Transport::Impl::do_accept() {
  acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket s) {
    if (self->stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or a connection that went away before it was taken: make room and
      // try again in a moment.
      self->make_room();
      self->accept_retry.expires_after(std::chrono::milliseconds(10));
      self->accept_retry.async_wait([self](error_code e) {
        if (!e) self->do_accept();
      });
      return;
    }
    if (self->sessions.size() >= self->limits.max_connections && !self->make_room()) {
      error_code ignored;
      s.close(ignored);
    } else {
      error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<Session>(*self, std::move(s));
      auto remote = session->sock.remote_endpoint(ignored);
      if (!ignored) {
        session->remote_addr = remote.address().to_string();
        session->remote_port = remote.port();
      }
      session->pos = self->sessions.insert(self->sessions.end(), session);
      session->start_idle();
    }
    self->do_accept();
  });
}

bool Transport::Impl::close_longest_idle() {
  std::shared_ptr<Session> oldest;
  for (const auto& s : sessions)
    if (s->state == Session::State::Idle && (!oldest || s->idle_since < oldest->idle_since)) oldest = s;
  if (!oldest) return false;
  oldest->close();
  return true;
}

bool Transport::Impl::make_room() {
  if (close_longest_idle()) return true;
  const auto now = Clock::now();
  std::shared_ptr<Session> slowest;
  double slowest_rate = 0;
  for (const auto& s : sessions) {
    if (s->state != Session::State::Reading || now - s->request_began < limits.progress_grace) continue;
    const double rate = s->request_rate(now);
    if (!slowest || rate < slowest_rate) {
      slowest = s;
      slowest_rate = rate;
    }
  }
  if (!slowest) return false;
  slowest->close();
  return true;
}

void Transport::Impl::begin_stop() {
  if (stopping.exchange(true) || draining) return;
  error_code ec;
  acceptor.close(ec);
  accept_retry.cancel();
  std::vector<std::shared_ptr<Session>> idle;
  for (const auto& s : sessions)
    if (s->state == Session::State::Idle) idle.push_back(s);
  for (const auto& s : idle) s->close();
  grace_timer.expires_after(limits.shutdown_grace);
  grace_timer.async_wait([self = shared_from_this()](error_code e) {
    if (!e) self->grace_expired();
  });
  maybe_finish();
}

void Transport::Impl::grace_expired() {
  if (sessions.empty() && in_worker == 0) return;
  hl::log::info(kTarget, "Cutting off {} connection(s) still open after the shutdown grace", sessions.size());
  if (grace_over) grace_over();
  std::vector<std::shared_ptr<Session>> open(sessions.begin(), sessions.end());
  for (const auto& s : open) s->close();
  // Workers cut off this way end quickly; should one not, stop all the same.
  final_timer.expires_after(std::chrono::seconds(2));
  final_timer.async_wait([self = shared_from_this()](error_code e) {
    if (e) return;
    hl::log::warn(kTarget, "{} request(s) still running after the shutdown grace; stopping without them",
                  self->in_worker);
    self->io.stop();
  });
}

void Transport::Impl::maybe_finish() {
  if (draining || !stopping || !sessions.empty() || in_worker != 0) return;
  grace_timer.cancel();
  final_timer.cancel();
  io.stop();
}

Transport::Transport(TransportLimits limits, Handler handler, ErrorHandler on_error, Logger logger,
                     GraceOver grace_over)
    : impl_(std::make_shared<Impl>()) {
  impl_->limits = limits;
  impl_->handler = std::move(handler);
  impl_->on_error = std::move(on_error);
  impl_->logger = std::move(logger);
  impl_->grace_over = std::move(grace_over);
  impl_->workers = std::make_unique<asio::thread_pool>(std::max<size_t>(1, limits.workers));
}

Transport::~Transport() {
  // A stop() after the end of listen() left its handler, which holds the Impl, in the queue.
  impl_->draining = true;
  impl_->io.restart();
  impl_->io.poll();
  if (impl_->workers) {
    impl_->workers->stop();
    impl_->workers->join();
  }
  impl_->sessions.clear();
}

int Transport::bind(const std::string& address, int port) {
  error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    errno = EINVAL;
    return -1;
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  // The system's way to hold a port (Windows refuses another program the port, Linux lets an
  // earlier run's TIME_WAIT connections not hold it).
  if (!ec)
    if (std::error_code held = platform::claim_listening_port(static_cast<int>(a.native_handle())))
      ec = error_code(held.value(), boost::system::system_category());
  if (!ec && ip.is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    errno = ec.value();
    error_code ignored;
    a.close(ignored);
    return -1;
  }
  impl_->bound = true;
  return a.local_endpoint(ec).port();
}

bool Transport::listen() {
  Impl& t = *impl_;
  if (!t.bound) return false;
  t.do_accept();
  prefer_quick_wakeups_once();
  t.running = true;
  t.io.run();
  t.running = false;
  // Close what is left and run the aborted operations to their end, which drops the
  // references their handlers hold.
  t.draining = true;
  error_code ec;
  t.acceptor.close(ec);
  t.accept_retry.cancel();
  t.grace_timer.cancel();
  t.final_timer.cancel();
  t.trim_timer.cancel();
  std::vector<std::shared_ptr<Session>> open(t.sessions.begin(), t.sessions.end());
  for (const auto& s : open) s->close();
  t.io.restart();
  t.io.run();
  t.sessions.clear();
  // A handler that does not end after its socket was shut down must not hold the exit: its
  // pool is left to the end of the process.
  auto until = Clock::now() + std::chrono::seconds(2);
  while (t.busy_workers > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (t.busy_workers > 0) {
    hl::log::warn(kTarget, "Leaving {} request handler(s) running at shutdown", t.busy_workers.load());
    (void)t.workers.release();
    return true;
  }
  t.workers->join();
  return true;
}

void Transport::Impl::trim_when_quiet() {
  if (draining || stopping) return;
  trim_timer.expires_after(kTrimQuiet);  // cancels a wait from an earlier large request
  // Weak: a wait left in the queue must not keep the transport alive.
  trim_timer.async_wait([weak = weak_from_this()](error_code e) {
    auto self = weak.lock();
    if (e || !self || self->draining || self->stopping || !self->workers) return;
    asio::post(*self->workers, [] { platform::give_memory_back(); });
  });
}

void Transport::stop() {
  asio::post(impl_->io, [self = impl_] { self->begin_stop(); });
}

bool Transport::is_running() const { return impl_->running; }

bool parse_multipart_form(std::string_view content_type, std::string_view body, httplib::MultipartFormDataMap& out) {
  std::string_view boundary;
  for (size_t i = 0; i + 9 <= content_type.size(); ++i) {
    if (!iequals(content_type.substr(i, 9), "boundary=")) continue;
    boundary = content_type.substr(i + 9);
    boundary = trim(boundary.substr(0, boundary.find(';')));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
    break;
  }
  if (boundary.empty()) return false;
  const std::string delimiter = "--" + std::string(boundary);
  const std::string next_part = "\r\n" + delimiter;
  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return false;
  pos += delimiter.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return true;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    size_t fields_end = body.find("\r\n\r\n", pos);
    if (fields_end == std::string_view::npos) return false;
    std::string_view fields = body.substr(pos, fields_end - pos);
    pos = fields_end + 4;
    size_t end = body.find(next_part, pos);
    if (end == std::string_view::npos) return false;
    httplib::MultipartFormData part;
    part.content = std::string(body.substr(pos, end - pos));
    pos = end + next_part.size();
    bool named = false;
    while (!fields.empty()) {
      size_t eol = fields.find("\r\n");
      std::string_view line = fields.substr(0, eol);
      fields = eol == std::string_view::npos ? std::string_view() : fields.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      } else if (iequals(name, "Content-Disposition")) {
        if (!istarts_with(value, "form-data")) return false;
        // name="x"; filename="y"
        for (size_t p = 0; p < value.size();) {
          size_t semi = value.find(';', p);
          std::string_view param = trim(value.substr(p, semi == std::string_view::npos ? semi : semi - p));
          p = semi == std::string_view::npos ? value.size() : semi + 1;
          size_t eq = param.find('=');
          if (eq == std::string_view::npos) continue;
          std::string_view key = trim(param.substr(0, eq)), v = trim(param.substr(eq + 1));
          if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
          if (iequals(key, "name")) {
            part.name = std::string(v);
            named = true;
          } else if (iequals(key, "filename")) {
            part.filename = std::string(v);
          }
        }
      }
    }
    if (!named) return false;
    std::string key = part.name;
    out.emplace(std::move(key), std::move(part));
  }
}

}  // namespace hl::server::endpoints
