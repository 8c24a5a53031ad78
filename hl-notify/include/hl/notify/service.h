// The command dispatch and the running service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/models/result.h"
#include "hl/notify/cli.h"
#include "hl/notify/clock.h"
#include "hl/notify/config.h"
#include "hl/notify/delivery.h"

namespace hl::notify {

// An error with the chain of its causes, outermost first.
struct Failure {
  std::string message;
  std::vector<std::string> causes;
  // "Error: <message>" and, with causes, a blank line, "Caused by:" and one indented cause a line.
  std::string report() const;
};

// What a run is given from outside, so that tests can set it.
struct Environment {
  const Clock* clock = nullptr;
  std::shared_ptr<Toaster> toaster;  // unused with --output-only
  int out_fd = 1;
  // Pauses between the service's start-up attempts to reach the server.
  std::vector<std::chrono::milliseconds> startup_waits{std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4), std::chrono::seconds(8)};
};

Result<void, Failure> dispatch_command(const Cli& cli, const Environment& env);

// The service until a termination request. The termination signals must be blocked in every
// thread already (block_termination_signals) when this is called.
Result<void, Failure> run_service(const client::blocking::HlClient& client, const std::string& hostname,
                                  const NotificationConfig& config, Notifier& notifier, const Environment& env);

// This computer's host name, bytes that are not UTF-8 replaced; "unknown" when there is none.
std::string local_hostname();

}  // namespace hl::notify
