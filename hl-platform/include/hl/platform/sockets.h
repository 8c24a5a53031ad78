// The few calls on a connected socket that the HTTP transport makes itself, beside its
// event library: a timed wait, a read, a send that never blocks and never raises a signal,
// and the shutdown that makes another thread's writes fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <system_error>

#include "hl/models/result.h"

namespace hl::platform {

// Waits at most `timeout` until a read would not block (bytes, the peer's end, or an error to
// report); false when the time ran out or the wait failed.
bool wait_readable(int socket, std::chrono::milliseconds timeout);
// Waits at most `timeout` until the socket takes more bytes; false when the time ran out, the
// wait failed, or the connection failed or was hung up.
bool wait_writable(int socket, std::chrono::milliseconds timeout);

// Reads what is there, at most buffer.size() bytes; 0 at the peer's end. Interrupted reads are
// retried.
hl::Result<size_t, std::error_code> receive_some(int socket, std::span<char> buffer);
// Sends what the socket takes now without waiting: how much of `bytes` went out, 0 when it
// takes nothing now (the socket must be in non-blocking mode). A peer that has gone is an error
// (EPIPE), never a signal. Interrupted sends are retried.
hl::Result<size_t, std::error_code> send_some(int socket, std::string_view bytes);

// Shuts the connection down both ways: reads and writes on it, also another thread's, fail.
void shut_down_socket(int socket);

}  // namespace hl::platform
