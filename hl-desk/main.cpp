// The hl-desk program: hl-desk-lib runs it; the modes with a display come from hl-desk-shell.
#include "hl/desk/cli.h"
#include "hl/desk/run.h"
#include "hl/desk/shell/app.h"
#include "hl/desk/shell/modes.h"
#include "hl/platform/system.h"
#include "hl/platform/termination.h"

int main(int argc, char** argv) {
  hl::platform::limit_memory_pools(hl::platform::kProgramMemoryPools);
  // Before any thread exists (libraries of the window modes may start some at load): the
  // daemon takes termination requests on a thread of its own, the window modes unblock
  // them on the main loop's thread.
  hl::platform::block_termination_signals();
  hl::desk::shell::set_invocation(argc, argv);
  hl::desk::install_window_modes({hl::desk::shell::run_gui, hl::desk::shell::run_mini});
  return hl::desk::main(argc, argv);
}
