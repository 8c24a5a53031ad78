// The command line of hl-sync: global options, subcommands and their value parsers.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hl/models/datetime.h"
#include "hl/models/result.h"
#include "hl/models/version.h"
#include "hl/platform/command_line.h"
#include "hl/sync/report.h"

namespace hl::sync::app {

namespace fs = std::filesystem;

struct DaemonArgs {
  std::optional<models::DateTime> start_date;
  std::optional<std::vector<std::string>> buckets;
  std::optional<SyncMode> mode;
  std::optional<fs::path> sync_db;
};

struct SyncArgs {
  std::optional<std::vector<std::string>> host;
  std::optional<models::DateTime> start_date;
  std::optional<std::vector<std::string>> buckets;
  std::optional<SyncMode> mode;
  std::optional<fs::path> sync_db;

  // Any of the options that choose one engine pass over the host-based form.
  bool advanced() const { return mode || start_date || buckets || sync_db; }
};

struct ListArgs {};

struct StatusArgs {
  bool clean_legacy = false;
  bool dry_run = false;
};

struct DedupeArgs {
  std::optional<std::vector<std::string>> bucket;
  bool dry_run = false;
};

using Command = std::variant<DaemonArgs, SyncArgs, ListArgs, StatusArgs, DedupeArgs>;

struct Opts {
  std::string host = "127.0.0.1";
  std::optional<uint16_t> port;
  std::optional<fs::path> config;
  std::optional<std::string> profile;
  bool testing = false;
  std::optional<fs::path> sync_dir;
  bool verbose = false;
  std::optional<Command> command;  // none: the daemon without options
};

inline constexpr std::string_view kProgram = "hl-sync";
inline constexpr std::string_view kVersion = models::kSyncVersion;

// Help and version (status 0) and refusals (status 2) come back as the parser's exit.
hl::Result<Opts, platform::cli::Exit> parse_command_line(std::span<const std::string_view> args);

// Value parsers of the options.
platform::cli::Parsed<std::vector<std::string>> parse_list(std::string_view value);
// YYYY-MM-DD, a day that exists; the start of that day in UTC.
platform::cli::Parsed<models::DateTime> parse_start_date(std::string_view value);

}  // namespace hl::sync::app
