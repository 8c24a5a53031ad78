/*
 * Runs a server within the test process, from construction until stop() or the destructor. The
 * constructor hands state and configuration to build_server, spawns the result as a task and waits
 * up to ten seconds for it to listen. stop() shuts the task down and joins it.
 */
#include "hl/test_support/server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "hl/test_support/net.h"

namespace hl::test_support {

namespace ep = server::endpoints;

InProcessServer::InProcessServer(Options o) {
  if (o.own_folders) {
    scratch_ = std::make_unique<ScratchDir>("hl-server");
    std::filesystem::create_directories(scratch_->path() / "Local");
    std::filesystem::create_directories(scratch_->path() / "Roaming");
    use_known_folders(scratch_->path() / "Local", scratch_->path() / "Roaming");
  }
  o.config.port = o.port ? *o.port : free_port();
  auto state = std::make_unique<ep::ServerState>(datastore::Datastore::spawn_worker(std::move(o.datastore), {}),
                                                 std::nullopt, std::move(o.device_id));
  // Taken before build_server is given the state; stop() clears it once the task is joined.
  state_ = state.get();
  datastore_.emplace(state->datastore);
  auto built = ep::build_server(std::move(state), std::move(o.config));
  if (!built) {
    ADD_FAILURE() << built.error().message;
    // task_ stays empty here, so a later stop() returns a default outcome.
    state_ = nullptr;
    datastore_.reset();
    return;
  }
  task_.emplace(ep::ServerTask::spawn(std::move(*built)));
  EXPECT_TRUE(task_->wait_until_listening(std::chrono::seconds(10)));
  port_ = task_->port();
}

InProcessServer::~InProcessServer() {
  stop();
  // Comes after stop(), so the server's task has ended before the folders change.
  if (scratch_) restore_known_folders();
}

const std::filesystem::path& InProcessServer::folders() const {
  static const std::filesystem::path none;
  return scratch_ ? scratch_->path() : none;
}

ep::ServeOutcome InProcessServer::stop() {
  if (!task_) return {};
  task_->shutdown();
  ep::ServeOutcome outcome = task_->join();
  task_.reset();
  datastore_.reset();
  state_ = nullptr;
  return outcome;
}

}  // namespace hl::test_support
