// The real server running in the test process, on a loopback port of its own, over an
// in-memory or file datastore (target hl-test-server).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "hl/datastore/datastore.h"
#include "hl/server/config.h"
#include "hl/server/endpoints/server.h"
#include "hl/test_support/scratch.h"

namespace hl::test_support {

class InProcessServer {
 public:
  struct Options {
    server::HLConfig config = server::HLConfig::defaults_for("default");
    std::optional<uint16_t> port;  // replaces config.port; none: a free port
    datastore::DatastoreMethod datastore = datastore::DatastoreMethod::memory();
    std::string device_id = "dev-1";
    // A scratch folder with Local and Roaming below it, installed as the known folders while
    // the server lives. Off for tests that install folders of their own.
    bool own_folders = true;
  };

  // Starts the server and waits until it listens (a failure is a failed test).
  explicit InProcessServer(Options options);
  InProcessServer() : InProcessServer(Options{}) {}
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  // Whether it started and listens.
  bool started() const { return task_.has_value(); }
  uint16_t port() const { return port_; }
  // Owned by the running server; valid until stop().
  server::endpoints::ServerState& state() const { return *state_; }
  // A handle on the server's datastore, for storing and reading around the API.
  datastore::Datastore& datastore() { return *datastore_; }
  // The scratch folder of `own_folders` (with Local and Roaming below it).
  const std::filesystem::path& folders() const;

  // Shuts down and joins; how the serving ended (Finished when it never started).
  server::endpoints::ServeOutcome stop();

 private:
  std::unique_ptr<ScratchDir> scratch_;
  std::optional<server::endpoints::ServerTask> task_;
  server::endpoints::ServerState* state_ = nullptr;
  std::optional<datastore::Datastore> datastore_;
  uint16_t port_ = 0;
};

}  // namespace hl::test_support
