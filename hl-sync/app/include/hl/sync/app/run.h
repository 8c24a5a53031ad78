// Start-up and dispatch of hl-sync: profile, logging, sync folder, port and key, the one
// client of the run, then the chosen command. Log target "hl_sync".
#pragma once

#include <string>
#include <string_view>

#include "hl/client/blocking.h"
#include "hl/models/result.h"
#include "hl/sync/app/cli.h"

namespace hl::sync::app {

inline constexpr std::string_view kLog = "hl_sync";

// What ends a run with status 1: printed as "Error: " and `debug`.
struct RunError {
  std::string debug;
  // A message error: its debug form is the text in double quotes.
  static RunError text(std::string_view message);
};

// The daemon's direction: --mode, else both when the tool's config.toml says pull = true,
// else push (the file is written from its template when missing).
hl::Result<SyncMode, RunError> daemon_mode(const std::optional<SyncMode>& explicit_mode);
// One pass, then a 300 s pause that a termination request ends; until a request or a failed pass.
hl::Result<void, RunError> daemon_loop(const client::blocking::HlClient& client, const DaemonArgs& args, SyncMode mode);

// The program: the exit status.
int main(int argc, char** argv);

}  // namespace hl::sync::app
