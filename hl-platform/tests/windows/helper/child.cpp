// A helper program for the Windows process and console tests.
//   child grandchild      starts a copy of itself ("sleep") that inherits nothing, prints its
//                         process id on a line and sleeps
//   child sleep           sleeps
//   child watch           takes console control events on the termination watcher, prints the
//                         first one's signal number on a line and ends with 0
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <condition_variable>

#include "hl/platform/termination.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "sleep") == 0) {
    ::Sleep(INFINITE);
    return 0;
  }
  if (std::strcmp(argv[1], "grandchild") == 0) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t line[MAX_PATH + 16];
    std::swprintf(line, MAX_PATH + 16, L"\"%ls\" sleep", self);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) return 3;
    std::printf("%lu\n", pi.dwProcessId);
    std::fflush(stdout);
    ::Sleep(INFINITE);
    return 0;
  }
  if (std::strcmp(argv[1], "watch") == 0) {
    hl::platform::block_termination_signals();
    if (hl::platform::termination_handler_error()) return 4;
    std::mutex mu;
    std::condition_variable cv;
    int got = 0;
    hl::platform::TerminationWatcher watcher([&](int sig) {
      std::lock_guard lk(mu);
      if (got == 0) got = sig;
      cv.notify_all();
    });
    std::printf("ready\n");
    std::fflush(stdout);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return got != 0; });
    std::printf("%d\n", got);
    std::fflush(stdout);
    return 0;
  }
  return 2;
}
