// The program's invocation as the shell took it, for the second start's call and the restart.
#include "app.h"
#include "hl/models/log.h"
#include "hl/models/os_error.h"
#include "hl/platform/install.h"
#include "hl/platform/path_text.h"
#include "shell_common.h"

namespace hl::desk::shell {

namespace {

struct Invocation {
  std::string program;
  std::vector<std::string> argv;
};

Invocation& invocation() {
  static Invocation* i = new Invocation();
  return *i;
}

}  // namespace

void set_invocation(int argc, char** argv) {
  auto own = platform::own_executable();
  invocation().program = own && !own->empty() ? platform::path_utf8(*own).value_or(own->string()) : std::string(argv[0]);
  invocation().argv.assign(argv, argv + argc);
}

std::vector<std::string> invocation_args() {
  if (invocation().argv.empty()) return {};
  return {invocation().argv.begin() + 1, invocation().argv.end()};
}

void restart_process() {
  // Listening sockets and files of this run do not reach the new program.
  const std::error_code failed = platform::exec_program(invocation().program, invocation().argv);
  log::error("hl_desk_lib", "Failed to restart {}: {}", invocation().program, models::os_error_text(failed));
}

}  // namespace hl::desk::shell
