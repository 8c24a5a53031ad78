// The logging facade's registry of sinks and its level gate.
#include "hl/models/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace hl::log {
namespace {

// Filters log messages by one process-wide level and hands those that pass to each registered sink
// in turn. The level is an atomic checked before anything else, so a rejected message takes no
// lock and reads no clock. The sink list is shared under one mutex, which stays held while sinks
// write or flush. That mutex is not recursive, so a sink must not log an enabled message or change
// the list from inside those calls.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Sink>> sinks;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

// Relaxed access is enough because the level guards no other data; another thread may just see a
// change slightly late.
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

class StderrSink final : public Sink {
 public:
  void write(const Record& r) override {
    auto t = std::chrono::system_clock::to_time_t(r.time);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    // The line is built whole and sent in one fwrite, so other stdio writers to stderr cannot
    // split it.
    std::string line = fmt::format("{} [{} {}] {}\n", stamp, level_name(r.level), r.target, r.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush() override { std::fflush(stderr); }
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::shared_ptr<Sink> stderr_sink() { return std::make_shared<StderrSink>(); }

void add_sink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.sinks.push_back(std::move(sink));
}

// Matches by pointer identity, so the caller must keep the pointer it added. A sink added twice
// loses both entries; an unknown one changes nothing.
void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.sinks.erase(std::remove(r.sinks.begin(), r.sinks.end(), sink), r.sinks.end());
}

void clear_sinks() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.sinks.clear();
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }
bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void flush() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  for (auto& s : r.sinks) s->flush();
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  // The time is taken before the lock, so threads waiting here may deliver records slightly out of
  // time order.
  Record rec{level, target, message, std::chrono::system_clock::now()};
  auto& r = registry();
  std::lock_guard lk(r.mu);
  for (auto& s : r.sinks) s->write(rec);
}

}  // namespace hl::log
