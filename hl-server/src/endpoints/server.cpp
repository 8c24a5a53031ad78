// Server assembly: filters, routes, catchers, /api/0/info, and the dispatcher that the
// transport feeds. Log target "hl_server::endpoints".
#include "hl/server/endpoints/server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "endpoints/apikey.h"
#include "endpoints/assets.h"
#include "endpoints/bucket.h"
#include "endpoints/cors.h"
#include "endpoints/export.h"
#include "endpoints/extension_cors.h"
#include "endpoints/hostcheck.h"
#include "endpoints/import.h"
#include "endpoints/query.h"
#include "endpoints/query_cache.h"
#include "endpoints/router.h"
#include "endpoints/settings.h"
#include "endpoints/util.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/query/interpret.h"
#include "hl/server/hostname.h"
#include "hl/server/version.h"
#include "transport/transport.h"

namespace hl::server::endpoints {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "hl_server::endpoints";

// A worker is held only while a request is handled, but a query may run for its whole time
// budget, so the pool is sized well beyond the core count: watchers' heartbeats must find a
// free worker while long queries run.
size_t worker_threads() { return std::max<size_t>(32, 4 * std::max(1u, std::thread::hardware_concurrency())); }

Outcome server_info(RequestContext& ctx) {
  Info info{get_hostname(), get_version(), ctx.config.testing, get_profile(), ctx.state.device_id};
  return Outcome::success(Response::with(200, "application/json", info.to_json_text()));
}

}  // namespace

// ---- State and identity ----

ServerState::ServerState(datastore::Datastore ds, std::optional<fs::path> assets, std::string id)
    : datastore(std::move(ds)),
      device_id(std::move(id)),
      asset_path(std::move(assets)),
      query_cache(std::make_shared<QueryCache>()) {}

ServerState::~ServerState() = default;

// ---- Server ----

struct Server::Impl {
  std::unique_ptr<ServerState> state;
  HLConfig config;
  FrameworkConfig framework;
  std::optional<std::string> api_key;  // also held by ApiKeyCheck; kept out of the request log
  // Shared with the CorsFilter built in build_server_with_assets, so the filter and the request
  // contexts read the same options.
  std::shared_ptr<const CorsOptions> cors;
  std::vector<std::unique_ptr<Filter>> filters;  // request hooks in this order, response hooks too
  Router router;
  // Declared after the state, filters and router that its callbacks use: members are destroyed in
  // reverse order, so the transport goes before them.
  std::unique_ptr<Transport> http;

  std::atomic<bool> launched{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> ended{false};
  // 0 means not bound yet; wait_until_listening relies on that. The value stays set after the
  // server has ended.
  std::atomic<uint16_t> port{0};
  mutable std::mutex mu;
  // Signals changes of `port` and `ended` only. Whether the transport is running has no signal and
  // is polled instead.
  mutable std::condition_variable cv;

  // Splits the target at the first "?": "/a?x=1" gives path "/a" and query "x=1"; without a "?"
  // the whole target is the path. `headers` and `raw` point into `hreq`, so the result must not
  // outlive it.
  Request view(const httplib::Request& hreq) const {
    Request req;
    req.method = hreq.method;
    std::string_view target = hreq.target.empty() ? std::string_view(hreq.path) : std::string_view(hreq.target);
    size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.segments = split_segments(req.path);
    req.headers = &hreq.headers;
    req.raw = &hreq;
    return req;
  }

  // Consumes `res`: a plain body is moved out, so the response must not be read afterwards.
  static void write(Response& res, httplib::Response& out) {
    out.status = res.status;
    for (auto& [name, value] : res.headers) out.set_header(name, value);
    if (res.stream) {
      // The providers run after this function has returned and `res` is gone, so each holds its
      // own share of the stream.
      auto stream = res.stream;
      auto provide = [stream](size_t, httplib::DataSink& sink) {
        char buf[65536];
        auto n = stream->read(buf, sizeof buf);
        if (!n) return false;
        if (*n == 0) {
          sink.done();
          return true;
        }
        return sink.write(buf, *n);
      };
      // With a known length the client has been promised that many bytes, so a read that fails or
      // ends early returns false and aborts the transfer. In the chunked case a read of 0 is the
      // regular end and is reported through sink.done().
      if (auto len = stream->length())
        out.set_content_provider(*len, res.content_type, [stream](size_t, size_t, httplib::DataSink& sink) {
          char buf[65536];
          auto n = stream->read(buf, sizeof buf);
          return n && *n > 0 && sink.write(buf, *n);
        });
      else
        out.set_chunked_content_provider(res.content_type, provide);
    } else if (!res.content_type.empty()) {
      out.set_content(std::move(res.body), res.content_type);
    } else if (!res.body.empty()) {
      out.body = std::move(res.body);
    }
  }

  // Every request: filters' request hooks, routing, filters' response hooks.
  void handle(const httplib::Request& hreq, httplib::Response& hres) {
    Response res;
    try {
      Request req = view(hreq);
      RequestLocal local;
      // Runs before the context is routed, so the router sees whatever path and method the filters
      // left in `req`.
      for (auto& f : filters) f->on_request(req, local);
      RequestContext ctx{req, local, *state, config, *cors, nullptr, {}};
      res = router.dispatch(ctx);
      for (auto& f : filters) f->on_response(req, local, res);
    } catch (const std::exception& e) {
      hl::log::error(kTarget, "Request {} {} failed: {}", hreq.method, hreq.path, e.what());
      // Replaces the whole response, since a response hook that threw may have left it half
      // changed.
      res = Response::with(500, "application/json", "{\"message\":\"Internal Server Error\"}");
    }
    write(res, hres);
  }

  // Errors the transport answers before the dispatcher runs (a body over the limit, a
  // malformed request line): the default error page, passed through the filters. A request
  // that a filter refuses gets that refusal instead, as it would have before its body was read.
  void framework_error(const httplib::Request& hreq, httplib::Response& hres) {
    try {
      Request req = view(hreq);
      // Copies, because the filters change `req` in place; the comparison below needs the values
      // from before.
      const std::string path = req.path, method = req.method;
      RequestLocal local;
      for (auto& f : filters) f->on_request(req, local);
      Response res;
      // Request::reroute changes the path and sets the method to GET, so a difference in either
      // one means a filter refused. An empty method means no request line was parsed, and then the
      // error page is used whatever the filters did.
      if (!method.empty() && (req.path != path || req.method != method)) {
        RequestContext ctx{req, local, *state, config, *cors, nullptr, {}};
        res = router.dispatch(ctx);
      } else {
        // `hres.status` is the status the transport had already chosen for this error.
        res = default_error_page(hres.status, req);
      }
      for (auto& f : filters) f->on_response(req, local, res);
      write(res, hres);
    } catch (const std::exception& e) {
      hl::log::error(kTarget, "Error answer for {} failed: {}", hreq.path, e.what());
    }
  }

  // Reads `framework` and `api_key` and copies them into the limits and the logger, so both must
  // be set before the call.
  void configure_http() {
    TransportLimits limits;
    limits.workers = worker_threads();
    limits.max_body_bytes = framework.json_limit;
    const bool development = framework.development;
    auto logger = [development, key = api_key](const httplib::Request& req, const httplib::Response& res) {
      // Checked first so that no address is assembled for requests that will not be logged.
      if (!development || !hl::log::enabled(hl::log::Level::Debug)) return;
      Request view;
      std::string_view target = req.target.empty() ? std::string_view(req.path) : std::string_view(req.target);
      size_t q = target.find('?');
      view.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) view.query = std::string(target.substr(q + 1));
      hl::log::debug("hl_server::framework", "{} {} => {}", req.method, loggable_uri(view, key), res.status);
    };
    // The callbacks capture `this`, which works only because Impl sits on the heap: moving a
    // Server moves the pointer and leaves Impl at its address.
    http = std::make_unique<Transport>(
        limits, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); },
        [this](const httplib::Request& req, httplib::Response& res) { framework_error(req, res); },
        std::move(logger), [] { query::stop_running_queries(); });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
// Defined here, as are the moves, because destroying a unique_ptr<Impl> needs the complete Impl
// type.
Server::~Server() = default;

ServeOutcome Server::launch() {
  Impl& s = *impl_;
  // The exchange lets exactly one caller through, even with concurrent calls. A second call
  // returns without touching `ended`, so it cannot disturb the run in progress.
  if (s.launched.exchange(true)) return {ServeOutcome::Kind::TaskFailed, "the server was already launched"};
  // Returns after this point go through finish(): shutdown() and wait_until_listening() watch
  // `ended` and would otherwise keep waiting. It is set under the mutex so that a waiter cannot
  // miss the change between testing its condition and going to sleep.
  auto finish = [&](ServeOutcome o) {
    {
      std::lock_guard lk(s.mu);
      s.ended = true;
    }
    s.cv.notify_all();
    return o;
  };
  // Filters may still add routes here, so this must precede listening; afterwards workers read the
  // router without a lock.
  for (auto& f : s.filters) f->on_ignite(s.router);
  if (s.stop_requested) return finish({});

  const int port = s.http->bind(s.framework.address, s.framework.port);
  if (port <= 0)
    return finish({ServeOutcome::Kind::ServerError,
                   fmt::format("could not bind {}:{}: {}", s.framework.address, s.framework.port,
                               std::strerror(errno))});
  {
    std::lock_guard lk(s.mu);
    // Publishes the port bind() returned rather than the configured one.
    s.port = static_cast<uint16_t>(port);
  }
  s.cv.notify_all();
  if (s.stop_requested) return finish({});
  query::allow_queries();
  // Blocks while the server runs. A false return counts as an error only if nobody asked for a
  // stop.
  if (!s.http->listen() && !s.stop_requested)
    return finish({ServeOutcome::Kind::ServerError, "the server stopped listening unexpectedly"});
  return finish({});
}

void Server::shutdown() {
  Impl& s = *impl_;
  // Set before `launched` is read, while launch() sets `launched` before reading this flag.
  // Whichever order the threads run in, either the loop below sees the launch or launch() sees the
  // request. Before any launch this returns at once, and a later launch() ends without listening.
  s.stop_requested = true;
  // launch() looks at the flag just before it starts listening; until the framework reports
  // that it listens, its stop() would be lost, so wait for one or the other.
  while (s.launched && !s.ended) {
    if (s.http->is_running()) {
      s.http->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

uint16_t Server::port() const { return impl_->port; }

// Waits in two stages, first for the port and then for the transport to run. Each has its own
// timeout, so 500 ms may take up to about a second in all.
bool Server::wait_until_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return impl_->port != 0 || impl_->ended; });
  // Either the time ran out or launch() ended without binding.
  if (impl_->port == 0) return false;
  // The mutex must be free while polling, because finish() needs it to set `ended`, which is one
  // of the loop's exits.
  lk.unlock();
  // Bound is not yet listening; the framework reports that on its own.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->http->is_running() && !impl_->ended && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return impl_->http->is_running();
}

// ---- Assembly ----

Startup<Server> build_server(std::unique_ptr<ServerState> state, HLConfig config) {
  return build_server_with_assets(std::move(state), std::move(config), builtin_assets());
}

// Checks the configuration and wires everything, but binds nothing; that is left to launch(). A
// bad CORS or framework configuration, or a custom static folder that is not a directory, returns
// an error instead of a server.
Startup<Server> build_server_with_assets(std::unique_ptr<ServerState> state, HLConfig config,
                                         std::span<const EmbeddedAsset> assets) {
  hl::log::info(kTarget, "Starting hl-server-ng at {}:{}", config.address, config.port);

  auto cors = build_cors(config);
  if (!cors) return hl::unexpected(cors.error());
  auto extension_scope = ExtensionCorsScope::create(config);
  HostCheck host_check = HostCheck::for_address(config.address);
  std::optional<std::string> api_key;
  if (config.auth.api_key) {
    // An empty key leaves `api_key` unset, so the filter and the log both treat it as no key.
    if (config.auth.api_key->empty())
      hl::log::warn("hl_server::endpoints::apikey",
                    "api_key is set to an empty string \u2014 authentication is disabled. Set a non-empty key to "
                    "enable auth.");
    else
      api_key = *config.auth.api_key;
  }
  auto framework = server_framework_config(config);
  if (!framework) return hl::unexpected(framework.error());

  auto impl = std::make_unique<Server::Impl>();
  impl->framework = *framework;
  // A copy, since the original is moved into ApiKeyCheck below.
  impl->api_key = api_key;
  impl->cors = std::make_shared<const CorsOptions>(std::move(*cors));
  // The order here is the order of the hooks: a later filter sees the request as the earlier ones
  // left it, so the key check comes after the host check.
  impl->filters.push_back(std::make_unique<SecurityHeaders>());
  impl->filters.push_back(std::make_unique<CorsFilter>(impl->cors));
  impl->filters.push_back(std::move(extension_scope));
  impl->filters.push_back(std::make_unique<HostCheck>(host_check));
  impl->filters.push_back(std::make_unique<ApiKeyCheck>(std::move(api_key)));

  // Clamped before the cast, because a value above the int64 maximum would turn negative.
  state->query_time_budget = models::Duration::from_secs(
      static_cast<int64_t>(std::min<uint64_t>(config.query_timeout_secs, std::numeric_limits<int64_t>::max())));
  // MiB to bytes, saturating: 1024 becomes 1073741824, while values above 2^44 - 1 would lose
  // their top bits in the shift and become UINT64_MAX instead.
  state->query_memory_bytes = config.query_memory_mib > UINT64_MAX >> 20 ? UINT64_MAX : config.query_memory_mib << 20;
  state->query_memory_budget = std::make_unique<query::MemoryBudget>(query_memory_total_bytes(config));
  state->query_cache_enabled = config.query_cache;
  impl->state = std::move(state);
  // `config` is moved from here on; the code below reads `impl->config`.
  impl->config = std::move(config);

  Router& r = impl->router;
  mount_dashboard(r, assets);
  r.add({"server_info", "GET", "/api/0/info", "/", std::nullopt, std::nullopt, server_info});
  mount_bucket_routes(r);
  mount_query_routes(r);
  mount_import_routes(r);
  mount_export_routes(r);
  mount_settings_routes(r);
  r.add(cors_catch_all_options_route());
  // Only these three statuses get the API's message format here; error_answer() picks another
  // catcher or the default page for the rest.
  for (int status : {400, 404, 422})
    r.add_catcher("/api", status, [](int st, RequestContext& ctx) { return catcher_message(st, ctx).to_response(ctx.request); });

  for (const auto& [name, folder] : impl->config.custom_static) {
    hl::log::info(kTarget, "Serving /pages/{} custom static directory from {}", name, folder);
    std::error_code ec;
    // The error_code overload does not throw; a missing or unreadable folder simply yields false
    // and stops the startup.
    if (!fs::is_directory(folder, ec)) {
      std::string message = fmt::format("FileServer path '{}' is not a directory.", folder);
      hl::log::error(kTarget, "{}", message);
      return fatal(message);
    }
    mount_static_folder(r, name, folder);
  }

  impl->configure_http();
  return Server(std::move(impl));
}

// ---- Task ----

struct ServerTask::Shared {
  // Lives in the shared block, so its address stays valid for the thread even when the ServerTask
  // is moved.
  Server server;
  std::mutex mu;
  std::optional<ServeOutcome> outcome;
  explicit Shared(Server s) : server(std::move(s)) {}
};

ServerTask ServerTask::spawn(Server server) {
  ServerTask t;
  t.shared_ = std::make_shared<Shared>(std::move(server));
  t.thread_ = std::thread([shared = t.shared_] {
    ServeOutcome o;
    // An exception leaving a thread function would terminate the process, so each kind is turned
    // into an outcome that join() can return.
    try {
      o = shared->server.launch();
    } catch (const std::exception& e) {
      o = {ServeOutcome::Kind::TaskFailed, e.what()};
    } catch (...) {
      o = {ServeOutcome::Kind::TaskFailed, "unknown failure of the server task"};
    }
    std::lock_guard lk(shared->mu);
    shared->outcome = std::move(o);
  });
  return t;
}

ServerTask::~ServerTask() {
  // False after join() or once the thread has been moved away; then there is nothing to stop.
  // Otherwise the destructor blocks until launch() returns.
  if (thread_.joinable()) {
    shared_->server.shutdown();
    thread_.join();
  }
}

void ServerTask::shutdown() { shared_->server.shutdown(); }
uint16_t ServerTask::port() const { return shared_->server.port(); }
bool ServerTask::wait_until_listening(std::chrono::milliseconds timeout) const {
  return shared_->server.wait_until_listening(timeout);
}

ServeOutcome ServerTask::join() {
  // Only waits and does not request a stop, so without a shutdown() it blocks as long as the
  // server runs. A repeated call skips the wait and returns a copy of the same outcome.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(shared_->mu);
  if (!shared_->outcome) return {ServeOutcome::Kind::TaskFailed, "the server task was abandoned"};
  return *shared_->outcome;
}

}  // namespace hl::server::endpoints
