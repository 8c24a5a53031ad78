// The log file of hl-desk: levels per target, lines (coloured on a terminal), rotation by size with five
// copies kept, and the set-up at start.
#include "hl/desk/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "hl/desk/dirs.h"
#include "hl/desk/stop.h"
#include "hl/platform/log_rotation.h"
#include "hl/models/os_error.h"
#include "hl/platform/install.h"
#include "hl/platform/system.h"

namespace hl::desk::logging {

namespace {

// Filters log records, formats them and appends them to a file that is rotated when it grows past
// a limit. setup_logging rotates an oversized file, works out the levels, opens the file and
// registers a FileSink. From then on each record passes the level checks, becomes one line, is
// written through RotatingLogFile and is followed by a flush, which does the rotation. Trouble in
// the sink goes to stderr, thinned out by RepeatedFailure.
constexpr std::string_view kTarget = "hl_desk_lib::logging";

std::string local_time(std::chrono::system_clock::time_point when, const char* format) {
  return platform::format_local_time(when, format);
}

// Gives the number of the terminal colour code that format_line puts into its escape sequence;
// "0", the reset code, covers a value outside the enumeration.
std::string_view colour(log::Level level) {
  switch (level) {
    case log::Level::Error: return "31";
    case log::Level::Warn: return "33";
    case log::Level::Info: return "32";
    case log::Level::Debug: return "34";
    case log::Level::Trace: return "94";
  }
  return "0";
}

}  // namespace

bool is_rotated_copy(std::string_view name, std::string_view log_name) {
  return platform::is_rotated_copy(name, log_name);
}

hl::Result<void, std::string> rotate_logs(const fs::path& path, uint64_t limit) {
  auto outcome = platform::rotate_log_if_large(path, limit, kRotatedCopiesKept, platform::Pruning::StopAtFirstFailure);
  if (!outcome) return hl::err(outcome.error());
  return {};
}

// ---- Levels and lines ----

log::Level LevelTable::level_for(std::string_view target) const {
  // The longest matching entry decides, and the fallback applies when none matches. An entry
  // matches its exact name or a path below it: `hl_desk_lib::logging` matches `hl_desk_lib` but
  // not `hl_desk`, because `_l` follows there instead of `::`.
  log::Level level = fallback;
  size_t best = 0;
  for (const auto& [name, lvl] : entries) {
    bool match = target == name ||
                 (target.size() > name.size() + 2 && target.substr(0, name.size()) == name &&
                  target.substr(name.size(), 2) == "::");
    // With `>=`, the later of two entries of equal length wins.
    if (match && name.size() >= best) {
      best = name.size();
      level = lvl;
    }
  }
  return level;
}

bool LevelTable::passes(const log::Record& record) const {
  // More severe levels have smaller numbers, so a threshold of Info lets Warn and Error pass.
  return static_cast<int>(record.level) <= static_cast<int>(level_for(record.target));
}

LevelTable levels_from_env() {
  const bool trace = platform::env_text("HL_TRACE").has_value();
  const bool debug = platform::env_text("HL_DEBUG").has_value();
  LevelTable t;
  // Only the presence of the variables counts, not their text, and HL_TRACE outranks HL_DEBUG.
  // With HL_DEBUG alone, other targets rise from Error to Info and `hl_desk_lib` is set to Debug.
  t.fallback = trace || debug ? log::Level::Info : log::Level::Error;
  const log::Level own = trace ? log::Level::Trace : debug ? log::Level::Debug : log::Level::Info;
  t.entries = {{"hl_desk", log::Level::Debug}, {"hl_desk_lib", own}};
  return t;
}

std::string format_line(const log::Record& r, bool coloured) {
  const std::string time = local_time(r.time, "%Y-%m-%d %H:%M:%S");
  if (!coloured) return fmt::format("[{}][{}][{}] {}", time, log::level_name(r.level), r.target, r.message);
  return fmt::format("[{}][\x1b[{}m{}\x1b[0m][{}] {}", time, colour(r.level), log::level_name(r.level), r.target,
                     r.message);
}

// ---- The file ----

hl::Result<platform::AppendFile, std::string> open_log(const fs::path& path) {
  auto file = platform::AppendFile::open(path);
  if (!file) return hl::err(models::os_error(file.error()));
  return std::move(*file);
}

RotatingLogFile::~RotatingLogFile() = default;

hl::Result<void, std::string> RotatingLogFile::ensure_open() {
  if (file_.is_open()) return {};
  auto opened = open_log(path_);
  if (!opened) return hl::err(std::move(opened.error()));
  file_ = std::move(*opened);
  // Counting starts at the size found on opening, so text from earlier runs counts towards the
  // limit.
  written_ = file_.size_at_open();
  return {};
}

hl::Result<size_t, std::string> RotatingLogFile::write(std::string_view text) {
  if (auto r = ensure_open(); !r) return hl::err(std::move(r.error()));
  size_t done = 0;
  auto w = file_.write(text, done);
  // Added before the error check: bytes that reached the file in a write that then failed still
  // count.
  written_ += done;
  if (!w) return hl::err(models::os_error(w.error()));
  return done;
}

bool RotatingLogFile::is_terminal() const { return file_.is_terminal(); }

hl::Result<void, std::string> RotatingLogFile::flush() {
  if (auto r = ensure_open(); !r) return r;
  // The limit is tested after the write, so a line is never split between files. With a limit of
  // 100 bytes, 90 written and a line of 20, the file reaches 110 and is then rotated; at exactly
  // 100 it stays.
  if (written_ <= max_bytes_) return {};
  file_.close();
  auto rotated = rotate_logs(path_, max_bytes_);
  // The file is reopened even when the rotation failed, so logging goes on. The count is then
  // taken from the real size, and if that is still over the limit the next flush tries again.
  if (auto r = ensure_open(); !r) return r;
  return rotated;
}

std::optional<std::string> RepeatedFailure::occurred(std::string_view what, std::string_view why,
                                                     Clock::time_point now) {
  // Failures at 0, 10, 20 and 65 seconds print the first and the last, and the last adds "2 more".
  // Suppressed ones are counted but appear only if another failure follows.
  if (last_line_ && now - *last_line_ < std::chrono::minutes(1)) {
    ++unprinted_;
    return std::nullopt;
  }
  std::string line = fmt::format("{}: {}", what, why);
  if (unprinted_ > 0) line += fmt::format(" ({} more since the last such line)", unprinted_);
  last_line_ = now;
  unprinted_ = 0;
  return line;
}

void FileSink::write(const log::Record& record) {
  // The cap at Info holds whatever the table says, so a Debug entry there does not bring debug
  // lines into the file.
  if (record.level > log::Level::Info || !levels_.passes(record)) return;
  std::string line = format_line(record, file_.is_terminal());
  line += '\n';
  // Goes to stderr because a log call from inside a sink would lead back to the sink. Writing and
  // rotating have separate counters, so one kind of failure does not silence the other.
  auto report = [](RepeatedFailure& failures, std::string_view what, const std::string& why) {
    if (auto text = failures.occurred(what, why, RepeatedFailure::Clock::now()))
      std::fprintf(stderr, "%s\n", text->c_str());
  };
  if (auto w = file_.write(line); !w) report(write_failures_, "Failed to write log line", w.error());
  if (auto f = file_.flush(); !f) report(rotate_failures_, "Failed to rotate log", f.error());
}

// ---- Set-up ----

void setup_logging(bool verbose) {
  auto path = dirs::desk_log_file_path();
  if (!path) stop(path.error().message);
  if (auto r = rotate_logs(*path, kMaxLogBytes); !r) std::fprintf(stderr, "Failed to rotate log: %s\n", r.error().c_str());

  // Must come before levels_from_env, which reads this variable.
  if (verbose) (void)platform::set_env("HL_DEBUG", "1");
  LevelTable levels = levels_from_env();

  auto failed = [](const std::string& why) { std::fprintf(stderr, "Failed to initialize logging: %s\n", why.c_str()); };
  path = dirs::desk_log_file_path();
  if (!path) stop(path.error().message);
  if (!path->has_parent_path()) stop("Failed to get log dir");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  // From here on a failure is reported and the program runs without this log file; only an
  // unusable path stops it.
  if (ec) return failed(models::os_error(ec));
  auto opened = open_log(*path);
  if (!opened) return failed(opened.error());

  static std::atomic<bool> installed{false};
  // Claimed after the file has opened, so a failed attempt leaves a later call free to try. A
  // second successful call closes its own file and leaves the first sink in place.
  if (installed.exchange(true)) {
    opened->close();
    return failed("attempted to set a logger after the logging system was already initialized");
  }
  // Nothing below info ever reaches the file, so records below it are not even formatted.
  log::set_max_level(log::Level::Info);
  log::add_sink(std::make_shared<FileSink>(
      std::move(levels), RotatingLogFile(std::move(*opened), *path, kMaxLogBytes)));
  // Passes with every setting of the variables, since `hl_desk_lib` is never set below Info.
  log::info(kTarget, "Logging initialized");
}

}  // namespace hl::desk::logging
