// One running instance per user: an abstract Unix socket whose name is made of an
// application id and the user id. The first instance listens on it; a later start connects,
// hands over its arguments and working folder, waits for the acknowledgement and ends.
// Only peers of this user are listened to (SO_PEERCRED). Every descriptor is close-on-exec;
// an abstract name disappears with the process that holds it, so nothing is left behind.
// Windows: a named pipe of the application id, the user and the logon session, which only the
// user may open; the listener slot holds the pipe, and accept_instance_call waits for a caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace hl::platform {

// What a later start hands over.
struct InstanceCall {
  std::string cwd;
  std::vector<std::string> args;
};

// "<app id>-<uid>", with "-<hash of XDG_RUNTIME_DIR>" when that is set: the socket's
// abstract name, without the leading NUL.
std::string instance_socket_name(const std::string& app_id);

// Either the listener of the first instance or the fact that another one answered.
struct InstanceClaim {
  int listener = -1;       // >= 0: this process is the first instance and listens here
  bool handed_over = false;  // another instance took the call and acknowledged it
};

// Listens on the name, or, when an instance listens already, hands `call` to it and waits at
// most `ack_timeout` for its answer. An instance that does not answer in time is an error
// (ETIMEDOUT), so is any other failure.
tl::expected<InstanceClaim, std::error_code> claim_instance(const std::string& app_id, const InstanceCall& call,
                                                           std::chrono::milliseconds ack_timeout);

// Takes one waiting connection from the listener: reads the call of a peer of this user and
// acknowledges it. nullopt (after closing it) for a peer of another user, a malformed call, or
// one that is not complete within `read_timeout`.
std::optional<InstanceCall> accept_instance_call(int listener, std::chrono::milliseconds read_timeout);

}  // namespace hl::platform
