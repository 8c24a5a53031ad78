// hl-desk's log file: the level rules, the line format, the file output with its size-based
// rotation, and the set-up at start. Log target "hl_desk_lib::logging".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl/platform/files.h"
#include "hl/models/log.h"
#include "hl/models/result.h"

namespace hl::desk::logging {

namespace fs = std::filesystem;

inline constexpr uint64_t kMaxLogBytes = 33'554'432;
inline constexpr size_t kRotatedCopiesKept = 5;

// Whether `name` is a rotated copy of the log file `log_name` ("hl-desk.<anything>.log").
bool is_rotated_copy(std::string_view name, std::string_view log_name);

// Rotates the file at `path` when it is larger than `limit`: renames it to
// "<stem>.<local %Y-%m-%d_%H-%M-%S>.log" beside it ("-2", "-3", ... before ".log" when that
// name is taken) and removes all but the five newest rotated copies. A missing file is success.
hl::Result<void, std::string> rotate_logs(const fs::path& path, uint64_t limit);

// Levels by target: an entry matches a target equal to its name or below it ("name::..."),
// the longest match wins, and a target that matches none gets `fallback`.
struct LevelTable {
  log::Level fallback = log::Level::Error;
  std::vector<std::pair<std::string, log::Level>> entries;

  log::Level level_for(std::string_view target) const;
  bool passes(const log::Record& record) const;
};

// The table from the environment: hl_desk at debug, hl_desk_lib at trace with HL_TRACE, debug
// with HL_DEBUG, else info; every other target at info with either variable, else error.
// A variable counts when it is set and UTF-8, whatever its value.
LevelTable levels_from_env();

// "[%Y-%m-%d %H:%M:%S][LEVEL][target] message" in local time, without the line feed; with
// `coloured`, the level wrapped in its ANSI colour (only where the output is a terminal).
std::string format_line(const log::Record& record, bool coloured = false);

// The log file, opened for appending, with the count of its bytes kept in memory.
class RotatingLogFile {
 public:
  RotatingLogFile(fs::path path, uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}
  // Takes over an open file.
  RotatingLogFile(platform::AppendFile file, fs::path path, uint64_t max_bytes)
      : written_(file.size_at_open()), file_(std::move(file)), path_(std::move(path)), max_bytes_(max_bytes) {}
  RotatingLogFile(RotatingLogFile&& o) noexcept
      : written_(o.written_), file_(std::move(o.file_)), path_(std::move(o.path_)), max_bytes_(o.max_bytes_) {}
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;
  ~RotatingLogFile();

  hl::Result<size_t, std::string> write(std::string_view text);
  // Rotates when more than max_bytes were counted; a failed reopen leaves the file closed
  // and the next write opens it again.
  hl::Result<void, std::string> flush();
  hl::Result<void, std::string> ensure_open();

  uint64_t written() const { return written_; }
  bool is_open() const { return file_.is_open(); }
  bool is_terminal() const;

 private:
  uint64_t written_ = 0;
  platform::AppendFile file_;
  fs::path path_;
  uint64_t max_bytes_;
};

// Opens `path` for appending (created when missing); its size is the file's size_at_open().
hl::Result<platform::AppendFile, std::string> open_log(const fs::path& path);

// What standard error shows of a failure that repeats, such as writes to a log on a full
// disk: the first one, then at most one line a minute with the count since the last line.
class RepeatedFailure {
 public:
  using Clock = std::chrono::steady_clock;
  // The line to print for a failure at `now` ("<what>: <why>"), or nothing within the minute
  // after the last line printed.
  std::optional<std::string> occurred(std::string_view what, std::string_view why, Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_line_;
  uint64_t unprinted_ = 0;
};

// The file output: records that pass the table and the file's own threshold (info) become
// lines; each line is written and then flushed. Output errors go to standard error.
class FileSink final : public log::Sink {
 public:
  FileSink(LevelTable levels, RotatingLogFile file) : levels_(std::move(levels)), file_(std::move(file)) {}
  void write(const log::Record& record) override;

 private:
  LevelTable levels_;
  RotatingLogFile file_;
  RepeatedFailure write_failures_, rotate_failures_;
};

// Rotation at start, HL_DEBUG=1 when verbose, the levels, the file output, then the line
// "Logging initialized". Failures are printed on standard error and start-up goes on.
void setup_logging(bool verbose);

}  // namespace hl::desk::logging
