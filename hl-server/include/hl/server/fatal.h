// A start-up failure that leaves nothing to run.
//
// Functions that the Parts say "stop the program" return it instead; the program's entry
// point logs `message` and exits. Nothing else is done with it.
#pragma once

#include <string>

#include "hl/models/result.h"

namespace hl::server {

struct Fatal {
  std::string message;
};

template <class T>
using Startup = hl::Result<T, Fatal>;

inline hl::unexpected<Fatal> fatal(std::string message) { return hl::unexpected<Fatal>(Fatal{std::move(message)}); }

}  // namespace hl::server
