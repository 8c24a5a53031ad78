// Small services of the operating system, named after the need.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "hl/models/result.h"

namespace hl::platform {

// Fills `out` from the system's secure random source.
hl::Result<void, std::error_code> random_bytes(std::span<unsigned char> out);

// `when` in the local time zone (the TZ variable, else the system's), formatted with strftime.
std::string format_local_time(std::chrono::system_clock::time_point when, const char* format);

// The time zone this process was told to use instead of the system's: the TZ variable's value
// without a leading ':' (possibly empty), nullopt when TZ is not set.
std::optional<std::string> time_zone_setting();

// strtod of `text` in the "C" locale, whatever locale the process has: "." is the decimal point.
double c_locale_strtod(const std::string& text);

// Sets (replacing) or removes a variable of this process's environment. Call before other
// threads read the environment.
hl::Result<void, std::error_code> set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// The value of an environment variable that is set, as the system keeps it (nullopt when unset).
std::optional<std::string> env_value(const std::string& name);
// The value of an environment variable that is set and valid UTF-8 (nullopt otherwise).
std::optional<std::string> env_text(const std::string& name);

// Writes to a pipe or socket whose reading end is gone fail (EPIPE) instead of ending the
// process.
void ignore_broken_pipes();

// Lets colour sequences written to the standard output's console take effect (Windows:
// virtual-terminal processing; a terminal on Linux always reads them). Nothing when standard
// output is not a console.
void enable_console_colours();

// This process's id.
int process_id();

// Hands memory the allocator keeps but no longer uses back to the system.
void give_memory_back();

// The machine's physical memory in bytes; 0 when the system does not say.
uint64_t physical_memory_bytes();

// The processors the calling thread may run on (at least 1): fewer than the machine has when
// the process was confined to some of them. Where the system does not say, the machine's count.
size_t usable_processor_count();

// Lets the allocator keep at most `pools` separate pools of memory for this process's threads.
// Each pool keeps the peak of the threads that used it, so a server with many request threads
// would otherwise hold many peaks. Call at the start of main, before other threads exist.
void limit_memory_pools(int pools);

// Blocks of at least `bytes` get memory of their own from the system, which goes back to it
// when they are freed. Without this the allocator raises that bound after each large free (up
// to 32 MiB), and a large list freed by a thread of a pool other than the first stays with
// that pool until the program ends, out of reach of give_memory_back. Call at the start of
// main, before other threads exist.
void map_large_blocks_apart(size_t bytes);

// What the programs ask for: enough pools that a few long requests at once do not wait for each
// other to allocate, few enough that their peaks, handed back after large requests, stay few.
inline constexpr int kProgramMemoryPools = 8;
// The bound of map_large_blocks_apart the servers ask for: event lists of more than about
// 15,000 events (a day of window events) have memory of their own.
inline constexpr size_t kProgramLargeBlockBytes = size_t{1} << 20;

}  // namespace hl::platform
