// Linux: pthread attributes for the stack and detached state, pthread_setname_np /
// pthread_getname_np, backtrace(3), a nice value per thread (setpriority on the thread id).
#include "hl/platform/threads.h"

#include <execinfo.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace hl::platform {

namespace {

constexpr size_t kSystemNameBytes = 15;

struct Start {
  std::function<void()> body;
  std::string name;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, kSystemNameBytes).c_str());
  start->body();
  return nullptr;
}

std::error_code system_error(int rc) { return {rc, std::system_category()}; }

constexpr int kLowerNiceBy = 10;
constexpr int kLowestNice = 19;

}  // namespace

hl::Result<void, std::error_code> start_detached_thread(std::function<void()> body, const std::string& name,
                                                        size_t stack_bytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return hl::err(system_error(rc));
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<Start>(Start{std::move(body), name});
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return hl::err(system_error(rc));
  start.release();  // the thread owns it now
  return {};
}

hl::Result<void, std::error_code> lower_thread_priority() {
  // A Linux thread has a nice value of its own: PRIO_PROCESS with a thread id sets only that.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return hl::err(system_error(errno));
  if (::setpriority(PRIO_PROCESS, tid, std::min(current + kLowerNiceBy, kLowestNice)) != 0)
    return hl::err(system_error(errno));
  return {};
}

std::string current_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

std::vector<std::string> call_stack(int max_frames) {
  if (max_frames <= 0) return {};
  // One frame more: this function's own, which is left out.
  std::vector<void*> frames(static_cast<size_t>(max_frames) + 1);
  const int n = ::backtrace(frames.data(), max_frames + 1);
  std::vector<std::string> lines;
  if (n <= 1) return lines;
  if (char** symbols = ::backtrace_symbols(frames.data() + 1, n - 1)) {
    for (int i = 0; i < n - 1; ++i) lines.emplace_back(symbols[i]);
    std::free(symbols);
  }
  return lines;
}

namespace {

// glibc runs thread_local destructors while the storage is still the thread's.
struct ThreadExitCalls {
  std::vector<std::pair<void (*)(void*), void*>> calls;
  ~ThreadExitCalls() {
    for (auto& [end, value] : calls) end(value);
  }
};

}  // namespace

void at_thread_exit(void (*end)(void*), void* value) {
  thread_local ThreadExitCalls exit_calls;
  exit_calls.calls.emplace_back(end, value);
}

}  // namespace hl::platform
