// Detached threads with a fixed stack size.
#include "thread.h"

#include "hl/models/os_error.h"
#include "hl/platform/threads.h"

namespace hl::datastore {

hl::Result<void, std::string> spawn_detached(std::function<void()> body, const std::string& name) {
  auto started = platform::start_detached_thread(std::move(body), name, kThreadStackSize);
  if (!started) return hl::err(models::os_error_text(started.error()));
  return {};
}

}  // namespace hl::datastore
