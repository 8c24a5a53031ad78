// The module manager's table: one record per module found on disk, the shared record that
// the manager lock guards, the messages that module threads send to the manager thread and
// the messages that the manager sends to the tray-only mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hl/models/channel.h"
#include "hl/models/product.h"
#include "hl/platform/process.h"

namespace hl::desk::manager {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kLog = "hl_desk_lib::manager";
inline constexpr std::string_view kNotifyModule = "hl-notify";

// What the manager thread last learnt of a module's process. Never back to Unreported.
enum class RunState { Unreported, Running, Stopped };

struct Module {
  fs::path path;  // the executable discovery found; never changed
  RunState run_state = RunState::Unreported;
  std::optional<uint32_t> pid;  // set with `process` on Started, cleared on a Stopped that is not stale
  // The running child, through which a stop signals it; set and cleared with `pid`.
  std::shared_ptr<const platform::ProcessHandle> process;
  std::optional<Clock::time_point> started_at;  // when the manager thread learnt of the start
  uint32_t restart_count = 0;                   // crash restarts since the last run of 60 s or more
  uint64_t generation = 0;                      // moved on by every start that goes ahead
  bool pending_shutdown = false;                // a stop was asked for, or the restarts gave up
  // The arguments it is started with; nullopt: the default rule (--port unless 5600).
  std::optional<std::vector<std::string>> args;
};

using ModuleTable = std::map<std::string, Module>;

// "{"hl-a": Module { path: "/x/hl-a", run_state: Running, pid: Some(12), ... }}", the
// eight fields in declaration order (the process handle is not one of them).
std::string debug_text(const ModuleTable& modules);

namespace msg {
struct Started {
  std::string name;
  std::optional<std::vector<std::string>> args;  // as configured; never the added --port pair
  uint32_t pid = 0;
  std::shared_ptr<const platform::ProcessHandle> process;  // null only in tests
};
struct Stopped {
  std::string name;
  uint32_t pid = 0;
  uint32_t exit_code = 0;  // 0 is success
  std::string stdout_tail, stderr_tail;  // raw bytes, at most 65,536 each
};
struct Init {};
struct Notification {
  std::string title, message;
};
}  // namespace msg

using ModuleMessage = std::variant<msg::Started, msg::Stopped, msg::Init, msg::Notification>;

// The run state of every module, by name.
using RunStateSnapshot = std::map<std::string, RunState>;

namespace mini {
struct ModulesChanged {
  std::shared_ptr<const RunStateSnapshot> states;
};
struct Notify {
  std::string title, body;
};
}  // namespace mini

using MiniMessage = std::variant<mini::ModulesChanged, mini::Notify>;

struct ManagerContext;

// The record behind the manager lock.
struct ManagerState {
  Sender<ModuleMessage> sender;  // cloned for each module thread; keeps the channel open
  ModuleTable modules;
  uint16_t port = models::kDefaultPort;  // handed to modules by the default argument rule
  bool notify_enabled = false;  // mirror of the hl-notify switch
  // The manager's mode, channels and clocks, fixed at its start.
  std::shared_ptr<const ManagerContext> context;
};

// A copy of every module's run state. REQUIRES: the manager lock held.
RunStateSnapshot module_states(const ManagerState& state);

}  // namespace hl::desk::manager
