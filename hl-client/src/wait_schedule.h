// The pauses between the probes of HlClient::wait_for_start.
#pragma once

#include <algorithm>
#include <chrono>

namespace hl::client::wait_schedule {

using std::chrono::milliseconds;

inline constexpr milliseconds kLimit{10'000};
inline constexpr milliseconds kFirstPause{100};

// Doubles up to 1 s, so a server that comes up late is noticed within a second.
constexpr milliseconds next_pause(milliseconds pause) { return std::min(pause * 2, milliseconds{1000}); }

// A probe waits at least 0.5 s for its answer, longer once the pause is longer.
constexpr milliseconds attempt_timeout(milliseconds pause) { return std::max(pause, milliseconds{500}); }

}  // namespace hl::client::wait_schedule
