// Start-up failures that leave nothing to run, and the stop that ends a program at once.
//
// Functions that cannot go on return `Startup<T>` with a `Fatal`; the program's entry point
// logs the message and exits (or calls stop_program). Nothing else is done with it.
#pragma once

#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl {

struct Fatal {
  std::string message;
};

template <class T>
using Startup = hl::Result<T, Fatal>;

inline hl::unexpected<Fatal> fatal(std::string message) { return hl::unexpected<Fatal>(Fatal{std::move(message)}); }

// Ends the process at once with "<program>: <message>" on standard error and status 1: a
// start-up failure or a broken invariant that leaves nothing to run. No exit sequence runs
// (no destructors, no atexit handlers).
[[noreturn]] void stop_program(std::string_view program, std::string_view message);

}  // namespace hl
