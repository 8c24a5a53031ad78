// Waiting for a condition in tests.
#pragma once

#include <chrono>
#include <functional>

namespace hl::test_support {

// True once `pred` holds, polling every few milliseconds for at most `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace hl::test_support
