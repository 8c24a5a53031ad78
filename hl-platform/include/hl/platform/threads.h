// Threads with what std::thread cannot set: a stack size and a name the system shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "hl/models/result.h"

namespace hl::platform {

// Starts `body` on a detached thread with a stack of `stack_bytes`. `name` (empty: none) is
// cut to what the system keeps of a thread name (15 bytes on Linux).
hl::Result<void, std::error_code> start_detached_thread(std::function<void()> body, const std::string& name,
                                                        size_t stack_bytes);

// Lowers the calling thread's scheduling priority below that of the program's other threads,
// for long work that must yield the processor to them (on Linux the thread's nice value rises
// by 10, at most to 19; on Windows THREAD_PRIORITY_BELOW_NORMAL). It is never raised again:
// an unprivileged program could not, so a thread that calls this stays lowered for good.
hl::Result<void, std::error_code> lower_thread_priority();

// Asks that the calling thread run soon after it wakes, ahead of threads that keep a processor
// busy, for a thread that does short pieces of work when asked (the datastore worker, the HTTP
// transport). Its share of the processor stays what its priority gives. On Linux the thread
// gets a time slice of kQuickWakeupSlice: from 6.12 on, the fair scheduler lets a thread with
// a shorter slice than the running one's take the processor when it wakes, where otherwise
// the running thread keeps it to the end of its slice (about 3 ms; a query thread's nice
// value does not shorten that); an older kernel ignores the slice. On Windows nothing
// changes: a thread of normal priority already takes the processor from the lowered ones.
hl::Result<void, std::error_code> prefer_quick_wakeups();
inline constexpr std::chrono::microseconds kQuickWakeupSlice{100};

// The calling thread's name; empty when it has none or the system cannot tell it.
std::string current_thread_name();

// The calling thread's stack, innermost frame first, at most `max_frames` of them: one text a
// frame as the system describes it (with the symbol where it knows one).
std::vector<std::string> call_stack(int max_frames);

// Has `end(value)` called when the calling thread ends (after its other work, in no set order
// among the calling thread's registrations).
void at_thread_exit(void (*end)(void*), void* value);

// The calling thread's own T, made on its first use and destroyed when the thread ends; T is a
// type of the caller's own, so that two callers never share an object. Use this instead of a
// thread_local object with a destructor: mingw-w64's runtime frees a thread's thread_local
// storage before it runs their destructors, which then work on freed memory. A plain pointer
// needs no destructor, and at_thread_exit hands over its value, not its storage.
template <class T>
T& thread_object() {
  thread_local T* object = nullptr;
  if (object == nullptr) {
    object = new T();
    at_thread_exit([](void* p) { delete static_cast<T*>(p); }, object);
  }
  return *object;
}

}  // namespace hl::platform
