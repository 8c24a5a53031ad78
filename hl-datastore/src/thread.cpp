// Detached threads with a fixed stack size.
#include "thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace hl::datastore {

namespace {
struct Start {
  std::function<void()> body;
  std::string name;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}
}  // namespace

hl::Result<void, std::string> spawn_detached(std::function<void()> body, const std::string& name) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return hl::err(std::string(std::strerror(rc)));
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<Start>(Start{std::move(body), name});
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return hl::err(std::string(std::strerror(rc)));
  start.release();  // the thread owns it now
  return {};
}

}  // namespace hl::datastore
