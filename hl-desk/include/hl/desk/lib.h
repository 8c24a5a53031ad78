// hl-desk's core: the parsed command line, profiles, the process-wide values that every
// thread reads, the run routine with its modes, and the database shutdown of every exit path.
// Log target "hl_desk_lib".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hl/datastore/datastore.h"
#include "hl/models/fatal.h"
#include "hl/models/once_cell.h"
#include "hl/models/product.h"
#include "hl/models/result.h"

namespace hl::desk {

inline constexpr std::string_view kLog = "hl_desk_lib";

// The parsed command line with the resolved profile.
struct CliArgs {
  bool testing = false;  // the resolved profile is "testing"
  bool verbose = false;
  std::optional<uint16_t> port;
  bool daemon = false;
  bool mini = false;
  std::string profile = std::string(models::kDefaultProfile);

  bool operator==(const CliArgs&) const = default;
};

// ---- Profiles ----

// One error message, or success.
hl::Result<void, std::string> validate_profile_name(std::string_view name);
// `--profile`, then `--testing`, then HL_PROFILE (set, UTF-8, not empty), then "default".
// Names from `--profile` and HL_PROFILE are validated; the error is the message alone.
hl::Result<std::string, std::string> resolve_profile(const std::optional<std::string>& profile, bool testing);
// HL_PROFILE when it is set, UTF-8 and a valid name; otherwise "default".
std::string current_profile();
// Sets HL_PROFILE for this process and every child started afterwards.
void export_profile_env(std::string_view profile);

// ---- Stops ----

// stop_program for hl-desk: "hl-desk: <message>" on standard error, status 1, at once.
[[noreturn]] void stop(std::string_view message);

// ---- Process-wide values ----

// Stores the record once; a second call stops the program ("CLI args already set").
void set_cli_args(CliArgs args);
// The stored record; the default record is stored first when nothing was stored.
const CliArgs& cli_args();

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

// A value published once by one thread and waited for by others. A publication before the
// wait and one during the wait both release the waiter; spurious wake-ups do no harm.
template <class T>
class Rendezvous {
 public:
  // Stores `value` unless one is stored (then `value` is dropped); releases every waiter.
  // True when this call stored it.
  bool publish(T value) {
    bool stored = cell_.set(std::move(value));
    {
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    return stored;
  }
  // Blocks until a value is published.
  const T& wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
    return *cell_.get();
  }
  const T* get() const { return cell_.get(); }

 private:
  OnceCell<T> cell_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ready_ = false;
};

// The desktop shell's application handle; the shell that defines it comes with the window.
struct AppHandle;

// HANDLE: a second handle is dropped without a message; waiters are released either way.
void set_app_handle(std::shared_ptr<AppHandle> handle);
// Waits until set_app_handle has run.
std::shared_ptr<AppHandle> wait_for_app_handle();
// TRAY_ID: a second identifier stops the program ("failed to set TRAY_ID").
void set_tray_id(std::string id);
// Waits until set_tray_id has run.
std::string wait_for_tray_id();

// ---- Run ----

// Everything after the command line: version, logging, then the chosen mode. Returns the
// process's exit status.
int run();

// The daemon road: server, datastore and module manager without any window, until the
// server ends (a termination request ends it). Sets DAEMON_MODE. Returns the exit status.
int run_daemon();

// ---- Database shutdown ----

inline constexpr std::chrono::seconds kDatabaseShutdownLimit{5};

// Closes the datastore on a thread of its own and waits at most 5 s; true when the close
// finished in time. After a time-out the closing thread keeps running, unjoined.
bool shutdown_database(const datastore::Datastore& datastore);
// The same around any close operation and limit. A close that throws counts as a closing
// thread that ended without finishing.
bool shutdown_with(std::function<void()> close, std::chrono::milliseconds limit);

}  // namespace hl::desk
