// The hl-sync program: its whole body lives in hl-sync-app.
#include "hl/sync/app/run.h"

int main(int argc, char** argv) { return hl::sync::app::main(argc, argv); }
