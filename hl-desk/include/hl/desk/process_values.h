// The process-wide values that every thread of hl-desk reads: the mode flags, the first-run
// flag, the supporter flag, and the desktop shell's handle and tray identifier.
#pragma once

#include <memory>
#include <string>

namespace hl::desk {

// Set once by the start of their mode; a second set stops the program. Unset reads false.
void set_daemon_mode();
bool daemon_mode();
void set_mini_mode();
bool mini_mode();

// Whether the desktop configuration file was missing when it was loaded. Set once, by the
// configuration loader; reading it before stops the program ("FIRST_RUN not initialized").
void set_first_run(bool value);
bool first_run();

// The server's supporter flag; a plain flag, false until written.
void set_supporter(bool value);
bool supporter();

// The desktop shell's application handle; the shell that defines it comes with the window.
struct AppHandle;

// A second handle is dropped without a message; waiters are released either way.
void set_app_handle(std::shared_ptr<AppHandle> handle);
// Waits until set_app_handle has run.
std::shared_ptr<AppHandle> wait_for_app_handle();
// A second identifier stops the program ("failed to set TRAY_ID").
void set_tray_id(std::string id);
// Waits until set_tray_id has run.
std::string wait_for_tray_id();

}  // namespace hl::desk
