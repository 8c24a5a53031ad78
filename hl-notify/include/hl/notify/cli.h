// hl-notify's command line and the program entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hl/models/result.h"
#include "hl/models/version.h"
#include "hl/platform/command_line.h"

namespace hl::notify {

inline constexpr std::string_view kVersion = models::kNotifyVersion;

enum class Command { Start, Checkin, CheckinDetailed };

struct Cli {
  bool verbose = false;
  std::optional<std::filesystem::path> config;
  bool testing = false;
  std::optional<uint16_t> port;
  bool output_only = false;
  std::optional<Command> command;  // absent: Start
  bool command_testing = false;    // the check-in subcommands' own --testing

  bool operator==(const Cli&) const = default;
};

// Help and version (status 0, for standard output) or a usage error (status 2, for standard
// error); the text ends with a line feed.
using CliExit = platform::cli::Exit;

// `args` without the program name. Top-level options stand before the subcommand; after it
// only that subcommand's own options are accepted.
Result<Cli, CliExit> parse_cli(std::span<const std::string_view> args);

// The process entry; returns the exit status.
int main(int argc, char** argv);

}  // namespace hl::notify
