// The HTTP server: shared state, assembly (build_server), the identity answer and launching.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "hl/datastore/datastore.h"
#include "hl/server/endpoints/bucket_write_locks.h"
#include "hl/models/duration.h"
#include "hl/models/info.h"
#include "hl/query/datatype.h"
#include "hl/server/config.h"
#include "hl/server/embedded_assets.h"
#include "hl/models/fatal.h"

namespace hl::server::endpoints {

class QueryCache;  // the query endpoint's result cache

// What every request handler borrows. Built once per server start; owned by the server.
class ServerState {
 public:
  ServerState(datastore::Datastore datastore, std::optional<std::filesystem::path> asset_path, std::string device_id);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;
  ~ServerState();

  datastore::Datastore datastore;
  std::string device_id;
  std::optional<std::filesystem::path> asset_path;  // searched before the built-in dashboard table
  // Time budget of one query request; build_server sets it from query_timeout_secs.
  std::optional<models::Duration> query_time_budget = models::Duration::from_secs(300);
  // What one query run may hold; build_server sets it from query_memory_mib.
  uint64_t query_memory_bytes = query::kDefaultQueryMemoryBytes;
  // What all running queries may hold together; build_server sets it from
  // query_memory_total_mib. None: no common bound.
  std::unique_ptr<query::MemoryBudget> query_memory_budget;
  std::shared_ptr<QueryCache> query_cache;
  bool query_cache_enabled = true;
  std::mutex query_flush_lock;   // guards no data: serialises the query endpoint's flush check
  BucketWriteLocks event_write_locks;  // held by the event-changing endpoints
};

// The server's identity as /api/0/info answers it.
using Info = models::Info;

// How a launched server ended.
struct ServeOutcome {
  enum class Kind {
    Finished,     // shut down normally
    ServerError,  // the framework failed, e.g. the address could not be bound
    TaskFailed,   // the serving task itself failed or was abandoned
  };
  Kind kind = Kind::Finished;
  std::string message;
};

// An assembled server. Not started until launch().
class Server {
 public:
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Runs the filters' start hooks, binds the configured address and port (port 0: any free
  // one) and serves on the calling thread until shutdown(). Call once.
  ServeOutcome launch();
  // Ends launch() from any thread; safe before launch() starts listening.
  void shutdown();
  // The port being served, once listening; 0 before.
  uint16_t port() const;
  // Waits until the server listens (true) or launch() ended or the time passed (false).
  bool wait_until_listening(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  friend Startup<Server> build_server_with_assets(std::unique_ptr<ServerState>, HLConfig,
                                                  std::span<const EmbeddedAsset>);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Turns the state and the configuration into a configured, unstarted server. A configuration
// that cannot be served (CORS set-up, address, a custom static folder) is fatal.
Startup<Server> build_server(std::unique_ptr<ServerState> state, HLConfig config);
// The same with another built-in dashboard table (tests).
Startup<Server> build_server_with_assets(std::unique_ptr<ServerState> state, HLConfig config,
                                         std::span<const EmbeddedAsset> assets);

// A server launched on a thread of its own.
class ServerTask {
 public:
  static ServerTask spawn(Server server);
  ServerTask(ServerTask&&) noexcept = default;
  ServerTask& operator=(ServerTask&&) noexcept = default;
  // An unjoined task is shut down and joined.
  ~ServerTask();

  void shutdown();
  uint16_t port() const;
  bool wait_until_listening(std::chrono::milliseconds timeout) const;
  // Waits for the end and tells how it ended.
  ServeOutcome join();

 private:
  struct Shared;
  ServerTask() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace hl::server::endpoints
