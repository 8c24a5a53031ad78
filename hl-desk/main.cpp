// The hl-desk program: hl-desk-lib runs it; the modes with a display come from the shell
// modules beside it (shell_module.h), which use the program's code, so it exports its symbols.
#include <cstdlib>

#include "hl/desk/cli.h"
#include "hl/desk/shell_module.h"
#include "hl/desk/update.h"
#include "hl/platform/system.h"
#include "hl/platform/termination.h"

int main(int argc, char** argv) {
  hl::platform::limit_memory_pools(hl::platform::kProgramMemoryPools);
  hl::platform::map_large_blocks_apart(hl::platform::kProgramLargeBlockBytes);
  // Before any thread exists (the shell's libraries may start some when they are loaded): the
  // daemon takes termination requests on a thread of its own, the window modes unblock
  // them on the main loop's thread.
  hl::platform::block_termination_signals();
#ifdef HL_UPDATE_SETTINGS_FROM_ENV
  // Only in the end-to-end test's build of the program: the feed, key and authority it serves.
  hl::desk::set_update_config_source([](hl::updater::UpdaterConfig c) {
    if (auto v = hl::platform::env_value("HL_E2E_UPDATE_ENDPOINT")) c.endpoint = *v;
    if (auto v = hl::platform::env_value("HL_E2E_UPDATE_PUBKEY")) c.pubkey = *v;
    if (auto v = hl::platform::env_value("HL_E2E_UPDATE_CA")) c.policy.ca_file = *v;
    return c;
  });
#endif
  hl::desk::set_program_arguments(argc, argv);
  return hl::desk::main(argc, argv);
}
