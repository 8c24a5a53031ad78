// The hl-sync program: its whole body lives in hl-sync-app.
#include "hl/platform/system.h"
#include "hl/sync/app/run.h"

int main(int argc, char** argv) {
  hl::platform::limit_memory_pools(hl::platform::kProgramMemoryPools);
  return hl::sync::app::main(argc, argv);
}
