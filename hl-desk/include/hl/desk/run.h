// hl-desk's run routine after the command line, and its daemon mode.
#pragma once

namespace hl::desk {

// Everything after the command line: version, logging, then the chosen mode (the modes with
// a display from their shell modules, shell_module.h). Returns the process's exit status.
int run();

// The daemon road: server, datastore and module manager without any window, until the
// server ends (a termination request ends it). Sets daemon mode (daemon_mode()). Returns the exit status.
int run_daemon();

}  // namespace hl::desk
