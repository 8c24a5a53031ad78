// The process-wide values, the stored command line and the immediate stop.
#include "hl/desk/process_values.h"

#include <atomic>

#include "hl/desk/cli.h"
#include "hl/desk/cli_args.h"
#include "hl/desk/rendezvous.h"
#include "hl/desk/stop.h"
#include "hl/models/fatal.h"
#include "hl/models/once_cell.h"

namespace hl::desk {

// Holds values that are set during start and read from anywhere in the process, all in one
// ProcessValues object behind values(). The command line, the mode flags and the first-run flag
// are set once, and a second set stops the program. The supporter flag may change at any time, and
// the app handle and tray id are passed from the thread that publishes them to those that wait.
void stop(std::string_view message) { stop_program(kProgramName, message); }

namespace {

// Never destroyed: threads read them until the process ends.
struct ProcessValues {
  OnceCell<CliArgs> cli_args;
  OnceCell<bool> daemon_mode;
  OnceCell<bool> mini_mode;
  OnceCell<bool> first_run;
  std::atomic<bool> supporter{false};
  Rendezvous<std::shared_ptr<AppHandle>> handle;
  Rendezvous<std::string> tray_id;
};

ProcessValues& values() {
  // Created on first use; the language makes that safe when several threads arrive together.
  static ProcessValues* v = new ProcessValues();
  return *v;
}

}  // namespace

void set_cli_args(CliArgs args) {
  if (!values().cli_args.set(std::move(args))) stop("CLI args already set");
}

const CliArgs& cli_args() {
  // When nothing was stored, the first read puts default arguments in place.
  return values().cli_args.get_or_init([] { return CliArgs{}; });
}

void set_daemon_mode() {
  if (!values().daemon_mode.set(true)) stop("DAEMON_MODE already set");
}
// Not set reads as false, so only a daemon start has to call the setter.
bool daemon_mode() {
  const bool* v = values().daemon_mode.get();
  return v && *v;
}
void set_mini_mode() {
  if (!values().mini_mode.set(true)) stop("MINI_MODE already set");
}
bool mini_mode() {
  const bool* v = values().mini_mode.get();
  return v && *v;
}

void set_first_run(bool value) {
  if (!values().first_run.set(value)) stop("FIRST_RUN already set");
}
bool first_run() {
  const bool* v = values().first_run.get();
  // Unlike the mode flags this has no default: reading it too early is a programming error. The
  // dereference below relies on stop() not returning.
  if (!v) stop("FIRST_RUN not initialized");
  return *v;
}

void set_supporter(bool value) { values().supporter.store(value); }
bool supporter() { return values().supporter.load(); }

void set_app_handle(std::shared_ptr<AppHandle> handle) { values().handle.publish(std::move(handle)); }
std::shared_ptr<AppHandle> wait_for_app_handle() { return values().handle.wait(); }
void set_tray_id(std::string id) {
  if (!values().tray_id.publish(std::move(id))) stop("failed to set TRAY_ID");
}
std::string wait_for_tray_id() { return values().tray_id.wait(); }

}  // namespace hl::desk
