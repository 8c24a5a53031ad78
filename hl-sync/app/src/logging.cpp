// hl-sync's logger and the handler that reports an uncaught exception before the abort.
#include "hl/sync/app/logging.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/models/text.h"
#include "hl/platform/files.h"
#include "hl/platform/known_folders.h"
#include "hl/platform/system.h"
#include "hl/platform/threads.h"
#include "hl/server/config.h"
#include "hl/server/dirs.h"

namespace hl::sync::app::logging {

namespace fs = std::filesystem;

namespace {

// Sends each log record to standard output with a coloured level and to a log file without colour.
// setup_logger finds the folder, picks the level, opens the file and only then replaces the
// installed sinks with a single one that serves both outputs. It also installs the terminate
// handler, which reports through the same logger before it aborts. The profile has to be stored
// before setup runs, because the folder is derived from the stored one.
std::string_view colour_of(log::Level l) {
  switch (l) {
    case log::Level::Error: return "\x1b[31m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Info: return "\x1b[32m";
    // Debug and Trace share this colour.
    default: return "\x1b[37m";
  }
}

// Write failures are dropped: a log line has nowhere else to go.
class ConsoleAndFileSink final : public log::Sink {
 public:
  explicit ConsoleAndFileSink(platform::AppendFile file) : file_(std::move(file)) {}
  void write(const log::Record& r) override {
    // Required by the write call; the count is not looked at. The record is formatted twice so
    // that no escape codes reach the file.
    size_t written = 0;
    (void)console_.write(format_line(r, true) + "\n", written);
    (void)file_.write(format_line(r, false) + "\n", written);
  }

 private:
  platform::AppendFile console_ = platform::AppendFile::standard_output();
  platform::AppendFile file_;
};

std::once_flag installed;

// Reports through the logger what ended the program, then aborts as the default handler would.
[[noreturn]] void report_termination() {
  // Stays as the message when terminate was called without an active exception, or with one that
  // is not derived from std::exception.
  std::string message = "Box<dyn Any>";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
    }
  }
  std::string thread = platform::current_thread_name();
  if (thread.empty()) thread = "<unnamed>";
  const std::vector<std::string> frames = platform::call_stack(64);
  std::string trace;
  for (size_t i = 0; i < frames.size(); ++i) trace += fmt::format("\n  {}: {}", i, frames[i]);
  log::error("panic", "thread '{}' panicked at '{}'{}", thread, message, trace);
  // abort runs no destructors, so the report has to be flushed before it.
  log::flush();
  std::abort();
}

}  // namespace

std::string format_line(const log::Record& r, bool colour) {
  const std::string time = platform::format_local_time(r.time, "%Y-%m-%d %H:%M:%S");
  if (colour) return fmt::format("[{}][{}{}\x1b[0m][{}]: {}", time, colour_of(r.level), log::level_name(r.level), r.target, r.message);
  return fmt::format("[{}][{}][{}]: {}", time, log::level_name(r.level), r.target, r.message);
}

// The environment value replaces the choice in both directions: "WARN" quietens a verbose run, and
// "debug" raises a plain one. An unknown word leaves the level chosen from the flag and the
// profile.
log::Level choose_level(bool verbose, std::string_view profile, const std::optional<std::string>& env) {
  log::Level level = verbose || profile == models::kTestingProfile ? log::Level::Debug : log::Level::Info;
  if (env) {
    const std::string v = models::to_lower_ascii(*env);
    if (v == "error") level = log::Level::Error;
    else if (v == "warn") level = log::Level::Warn;
    else if (v == "info") level = log::Level::Info;
    else if (v == "debug") level = log::Level::Debug;
    else if (v == "trace") level = log::Level::Trace;
  }
  return level;
}

hl::Result<std::optional<fs::path>, std::string> log_dir(std::string_view module) {
  auto base = platform::known_folders()->local_app_data();
  // No local folder is a success with an empty value here; setup_logger turns it into an error.
  if (!base) return std::optional<fs::path>{};
  // Uses the stored profile, not a parameter, so server::set_profile must have run before.
  fs::path dir = *base / server::dirs::profile_dir_name(server::get_profile()) / "Logs" / module;
  // A folder that already exists sets no error.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return hl::err(fmt::format("Unable to create log dir: {}", models::os_error(ec)));
  return std::optional<fs::path>(dir);
}

hl::Result<fs::path, std::string> setup_logger(std::string_view module, std::string_view profile, bool verbose) {
  auto dir = log_dir(module);
  if (!dir) return hl::err(dir.error());
  if (!*dir) return hl::err(std::string("Unable to get log dir to store logs in"));
  // Gives names such as hl-sync_2024-03-01T09-30-00+0100.log. The module becomes part of the time
  // format, so it must not contain a "%".
  const std::string pattern = std::string(module) + (server::dirs::legacy_testing_layout(profile) ? "-testing" : "") +
                              "_%Y-%m-%dT%H-%M-%S%z.log";
  const fs::path path = **dir / platform::format_local_time(std::chrono::system_clock::now(), pattern.c_str());
  // A value that is not UTF-8 names no level, as an unset one.
  const log::Level level = choose_level(verbose, profile, platform::env_text("LOG_LEVEL"));

  // Opened before the once-flag is used up, so a failed open leaves the logger uninstalled and a
  // later call can still succeed.
  auto file = platform::AppendFile::open(path);
  if (!file) return hl::err(models::os_error(file.error()));
  bool first = false;
  // Only the call that runs the lambda sees `first` become true; each later one is refused before
  // it touches the sinks.
  std::call_once(installed, [&] { first = true; });
  if (!first) return hl::err(std::string("attempted to set a logger after the logging system was already initialized"));
  std::set_terminate(report_termination);
  platform::enable_console_colours();
  log::clear_sinks();
  log::add_sink(std::make_shared<ConsoleAndFileSink>(std::move(*file)));
  log::set_max_level(level);
  return path;
}

}  // namespace hl::sync::app::logging
