// hl-desk's run routine after the command line, and its daemon mode.
#pragma once

#include <functional>

namespace hl::desk {

// The modes that need a display, installed by the program before run(); a build without
// them leaves them empty and run() says so.
struct WindowModes {
  std::function<int()> gui;
  std::function<int()> mini;
};
void install_window_modes(WindowModes modes);

// Everything after the command line: version, logging, then the chosen mode. Returns the
// process's exit status.
int run();

// The daemon road: server, datastore and module manager without any window, until the
// server ends (a termination request ends it). Sets daemon mode (daemon_mode()). Returns the exit status.
int run_daemon();

}  // namespace hl::desk
