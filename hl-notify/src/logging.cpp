// hl-notify's logger.
#include "hl/notify/logging.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/platform/files.h"
#include "hl/platform/known_folders.h"
#include "hl/platform/log_rotation.h"
#include "text.h"

namespace hl::notify::logging {

namespace fs = std::filesystem;

namespace {

// Sends the program's log to standard error and to a file in the local data folder. init_logger
// creates the folder, rotates a log that has grown too large, opens the file and installs one
// LineSink, which lays out each record with format_line. Rotation has to come before the file is
// opened, and its warnings are kept until the sink exists, so that they reach the new log.
constexpr std::string_view kTarget = "hl_notify::logging";

// Every line goes to standard error, then to the file, each in one write.
class LineSink final : public log::Sink {
 public:
  explicit LineSink(platform::AppendFile file) : file_(std::move(file)) {}
  void write(const log::Record& record) override {
    std::string line = format_line(record) + "\n";
    // The results of both writes are dropped: a failure on standard error does not keep the line
    // from the file, and the code that logs never learns of it.
    size_t written = 0;
    (void)stderr_.write(line, written);
    (void)file_.write(line, written);
  }

 private:
  platform::AppendFile stderr_ = platform::AppendFile::standard_error();
  platform::AppendFile file_;
};

std::once_flag installed;

}  // namespace

std::string format_line(const log::Record& r) {
  return fmt::format("[{} {} {}] {}", platform::format_local_time(r.time, "%Y-%m-%d %H:%M:%S"), log::level_name(r.level),
                     r.target, r.message);
}

Result<fs::path, std::string> init_logger(bool verbose) {
  auto local = platform::known_folders()->local_app_data();
  if (!local) return err(std::string("Failed to get local data dir"));
  const fs::path dir = *local / models::kProductFolder / "Logs" / "hl-notify";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(models::os_error(ec));
  const fs::path path = dir / "hl-notify.log";
  auto rotated = platform::rotate_log_if_large(path, kMaxLogBytes, kRotatedLogsKept);
  if (!rotated) return err(rotated.error());

  auto file = platform::AppendFile::open(path);
  if (!file) return err(models::os_error(file.error()));
  bool first = false;
  // Claimed only after the folder, the rotation and the open have succeeded, so a call that failed
  // earlier leaves the flag unset and a later one can still install the logger.
  std::call_once(installed, [&] { first = true; });
  if (!first) {
    file->close();
    return err(std::string("Failed to initialize logger: attempted to set a logger after the logging system was already initialized"));
  }
  // Sinks added earlier are dropped, which leaves LineSink as the only one.
  log::clear_sinks();
  log::add_sink(std::make_shared<LineSink>(std::move(*file)));
  log::set_max_level(verbose ? log::Level::Debug : log::Level::Info);
  for (const std::string& w : rotated->warnings) log::warn(kTarget, "{}", w);
  log::info(kTarget, "Logging initialized (log file: {})", path.string());
  return path;
}

}  // namespace hl::notify::logging
