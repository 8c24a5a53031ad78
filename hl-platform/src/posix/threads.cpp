// Linux: pthread attributes for the stack and detached state, pthread_setname_np /
// pthread_getname_np, backtrace(3), a nice value per thread (setpriority on the thread id), a
// time slice per thread (sched_setattr).
#include "hl/platform/threads.h"

#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

namespace {

// The kernel's struct sched_attr (first version, 48 bytes), which glibc 2.36 does not declare.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // ns: for the fair policy, the time slice asked for (0: the default)
  uint64_t deadline;
  uint64_t period;
};

}  // namespace

hl::Result<void, std::error_code> prefer_quick_wakeups() {
  // sched_setattr sets the nice value too: the thread's own is passed on unchanged. A thread
  // under a real-time or other policy is left as it is.
  const auto tid = static_cast<id_t>(::gettid());
  const int policy = ::sched_getscheduler(0);
  if (policy == -1) return hl::err(system_error(errno));
  if (policy != SCHED_OTHER) return {};
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return hl::err(system_error(errno));
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = nice;
  attr.runtime = static_cast<uint64_t>(std::chrono::nanoseconds(kQuickWakeupSlice).count());
  if (::syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return hl::err(system_error(errno));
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
