// A log sink that keeps the records it is given, for assertions on what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/log.h"

namespace hl::test_support {

class LogCapture : public hl::log::Sink {
 public:
  struct Line {
    hl::log::Level level;
    std::string target, message;
  };
  // Adds a new capture to the process's sinks and lets every record of `level` and above through.
  static std::shared_ptr<LogCapture> install(hl::log::Level level = hl::log::Level::Trace);

  void write(const hl::log::Record& r) override;
  std::vector<Line> lines() const;
  // Whether / how many messages contain `needle`.
  bool contains(std::string_view needle) const;
  size_t count(std::string_view needle) const;
  // "target: message" lines, for failure messages.
  std::string all() const;

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// A LogCapture for one scope; afterwards the level is back at Info.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(hl::log::Level level = hl::log::Level::Trace) : sink_(LogCapture::install(level)) {}
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  LogCapture* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<LogCapture> sink_;
};

}  // namespace hl::test_support
