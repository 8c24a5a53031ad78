// Termination requests on a watcher thread.
#include "hl/platform/termination.h"

#include <signal.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hl::platform {

namespace {

// SIGINT, SIGTERM and SIGHUP.
sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Threads that libraries start before main() (WebKit's allocator starts some) keep the
// signals unblocked, and a request landing there would end the process. So a handler takes
// each request, on whichever thread it lands, and hands it to the waiter through this pipe.
int request_pipe[2] = {-1, -1};  // [1] written by the handler, [0] read by the waiter

extern "C" void forward_request(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(request_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

void block_termination_signals() {
  sigset_t set = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (request_pipe[0] >= 0 || ::pipe2(request_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = forward_request;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

std::error_code termination_handler_error() { return {}; }

void unblock_termination_signals() {
  sigset_t set = termination_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int wait_termination_request() {
  const sigset_t set = termination_signals();
  if (request_pipe[0] < 0) {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    return sig;
  }
  // The one thread of the program that takes them: a pending request runs the handler here.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  unsigned char sig = 0;
  for (;;) {
    ssize_t n = ::read(request_pipe[0], &sig, 1);
    if (n == 1 || (n < 0 && errno != EINTR)) break;
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return sig;
}

void interrupt_termination_wait(std::thread& waiter) {
  if (request_pipe[0] >= 0) forward_request(0);
  else ::pthread_kill(waiter.native_handle(), SIGTERM);
}

std::string signal_name(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name ? name : "?";
}

}  // namespace hl::platform
