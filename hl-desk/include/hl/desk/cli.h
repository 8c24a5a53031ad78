// hl-desk's command line: its record, its parser and the program entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hl/models/result.h"
#include "hl/platform/command_line.h"

namespace hl::desk {

inline constexpr std::string_view kProgramName = "hl-desk";

// The six values as given, before the profile is resolved.
struct CommandLine {
  bool testing = false;
  std::optional<std::string> profile;
  bool verbose = false;
  std::optional<uint16_t> port;
  bool daemon = false;
  bool mini = false;

  bool operator==(const CommandLine&) const = default;
};

// Parsing that ends the process: help or version (status 0, text for standard output) or a
// usage error (status 2, text for standard error). The text ends with a line feed.
using CommandLineExit = hl::platform::cli::Exit;

// `args` without the program name.
hl::Result<CommandLine, CommandLineExit> parse_command_line(std::span<const std::string_view> args);

std::string help_text();

// The process entry: parse, resolve and export the profile, store the record, run.
// Returns the exit status.
int main(int argc, char** argv);

}  // namespace hl::desk
