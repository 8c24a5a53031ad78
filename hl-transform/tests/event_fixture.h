// Small builders for transform tests: events on a nanosecond time line and a log capture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hl/models/event.h"
#include "hl/models/json.h"
#include "hl/models/log.h"

namespace hl::transform::test_events {

inline constexpr int64_t kSec = 1'000'000'000;

// An event from `start` to `start + dur`, both in nanoseconds since the epoch.
inline models::Event ev(int64_t start, int64_t dur, models::Json data = models::Json::object(),
                        std::optional<int64_t> id = std::nullopt) {
  models::Event e;
  e.id = id;
  e.timestamp = models::DateTime::from_unix_nanos(start);
  e.duration = models::Duration::from_nanos(dur);
  e.data = std::move(data);
  return e;
}

// The same in whole seconds.
inline models::Event evs(int64_t start_s, int64_t dur_s, models::Json data = models::Json::object(),
                         std::optional<int64_t> id = std::nullopt) {
  return ev(start_s * kSec, dur_s * kSec, std::move(data), id);
}

inline int64_t start_ns(const models::Event& e) { return *e.timestamp.unix_nanos(); }
inline int64_t dur_ns(const models::Event& e) { return *e.duration.total_nanos(); }

// (start, duration) of every event, in nanoseconds: compact expectations for whole lists.
using Span = std::pair<int64_t, int64_t>;
inline std::vector<Span> spans(const std::vector<models::Event>& events) {
  std::vector<Span> out;
  for (const auto& e : events) out.emplace_back(start_ns(e), dur_ns(e));
  return out;
}
inline Span span_s(int64_t start_s, int64_t dur_s) { return {start_s * kSec, dur_s * kSec}; }

inline std::vector<std::optional<int64_t>> ids(const std::vector<models::Event>& events) {
  std::vector<std::optional<int64_t>> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// Records every log line written while it lives, at every level.
class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  LogCapture() : sink_(std::make_shared<Sink>()), saved_level_(log::max_level()) {
    log::add_sink(sink_);
    log::set_max_level(log::Level::Trace);
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::set_max_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<Line>& lines() const { return sink_->lines; }
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines) {
      if (l.target == target) out.push_back(l.message);
    }
    return out;
  }
  void clear() { sink_->lines.clear(); }

 private:
  struct Sink : log::Sink {
    std::vector<Line> lines;
    void write(const log::Record& r) override {
      lines.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
  };
  std::shared_ptr<Sink> sink_;
  log::Level saved_level_;
};

}  // namespace hl::transform::test_events
