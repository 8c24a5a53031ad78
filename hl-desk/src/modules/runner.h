// The module threads: each owns one child process, captures its output into bounded tails and
// reports the start and the end of the run to the manager thread. hl-notify's thread also
// reads its notification lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/desk/module_table.h"
#include "hl/platform/process.h"

namespace hl::desk::manager {

inline constexpr size_t kTailLimit = 65536;
inline constexpr size_t kReadChunk = 8192;

// What a module thread is started with; it owns all of it.
struct Launch {
  Sender<ModuleMessage> sender;
  std::string name;
  fs::path path;
  std::optional<std::vector<std::string>> args;  // configured list; nullopt: the default rule
  uint16_t port = models::kDefaultPort;
};

// Held around the creation of every module child, so that no two are created at once.
std::mutex& spawn_lock();

// The generic rule: the configured list as it is (empty gives nothing), else "--port <port>"
// unless the port is 5600.
std::vector<std::string> module_command_args(const std::optional<std::vector<std::string>>& args, uint16_t port);
// hl-notify's: "--output-only", "--port <port>" unless 5600, then the configured arguments.
std::vector<std::string> notify_command_args(const std::optional<std::vector<std::string>>& args, uint16_t port);

// Reads `pipe` to its end and returns its last `limit` bytes; closes it.
std::string read_pipe_tail(platform::OutputPipe pipe, size_t limit);

// The notification that one hl-notify output line holds, if any; logs what it finds.
std::optional<msg::Notification> parse_notify_line(std::string_view line);

// Starts a detached thread that runs run_module. A thread that cannot be created stops
// the program ("failed to spawn thread").
void spawn_module_thread(Launch launch);
// The same for run_notify_module.
void spawn_notify_thread(Launch launch);

void run_module(Launch launch);
void run_notify_module(Launch launch);

}  // namespace hl::desk::manager
