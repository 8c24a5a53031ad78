// The immediate stop of a program.
#include "hl/models/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace hl {

void stop_program(std::string_view program, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(), static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace hl
