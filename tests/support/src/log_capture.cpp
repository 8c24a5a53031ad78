/*
 * Collects log records under a mutex, so threads may log while a test asserts. The searches work
 * on the snapshot that lines() returns, and the scoped form takes its sink out again when it ends.
 */
#include "hl/test_support/log_capture.h"

namespace hl::test_support {

std::shared_ptr<LogCapture> LogCapture::install(hl::log::Level level) {
  auto s = std::make_shared<LogCapture>();
  hl::log::set_max_level(level);
  hl::log::add_sink(s);
  return s;
}

void LogCapture::write(const hl::log::Record& r) {
  std::lock_guard lk(mu_);
  // The texts are copied into owned strings, so a kept line doesn't depend on the record's
  // lifetime.
  lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

bool LogCapture::contains(std::string_view needle) const { return count(needle) > 0; }

size_t LogCapture::count(std::string_view needle) const {
  size_t n = 0;
  // Adds at most 1 per message, however often needle occurs in it; the target isn't searched.
  for (const auto& l : lines()) n += l.message.find(needle) != std::string::npos;
  return n;
}

std::string LogCapture::all() const {
  std::string out;
  for (const auto& l : lines()) out += l.target + ": " + l.message + "\n";
  return out;
}

ScopedLogCapture::~ScopedLogCapture() {
  hl::log::remove_sink(sink_);
  hl::log::set_max_level(hl::log::Level::Info);
}

}  // namespace hl::test_support
