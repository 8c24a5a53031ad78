// The bounded close of the datastore.
#include "hl/desk/database_shutdown.h"

#include <system_error>
#include <thread>

#include "hl/desk/log_target.h"
#include "hl/desk/stop.h"
#include "hl/models/channel.h"
#include "hl/models/log.h"

namespace hl::desk {

// Closes the datastore without letting a stuck close hold up the exit. The close runs on a
// detached thread that signals a channel when done, while the caller waits up to a limit. True
// means it finished; a timeout, or a close that threw and so dropped the sender, is logged and
// gives false.
bool shutdown_with(std::function<void()> close, std::chrono::milliseconds limit) {
  struct Done {};
  auto [done_tx, done_rx] = make_channel<Done>();
  std::thread closer;
  try {
    closer = std::thread([close = std::move(close), tx = std::move(done_tx)]() mutable {
      try {
        close();
        tx.send(Done{});  // a receiver that gave up is ignored
      } catch (...) {
        // Ended without finishing: the waiter sees the sending half closed.
      }
    });
  } catch (const std::system_error&) {
    stop("failed to spawn thread");
  }
  closer.detach();
  Done done;
  switch (done_rx.recv_for(limit, done)) {
    case RecvStatus::Ok: return true;
    case RecvStatus::Timeout:
      log::error(kLog, "Database shutdown did not finish: timed out waiting on channel; pending writes may be lost");
      return false;
    case RecvStatus::Disconnected:
      log::error(kLog,
                 "Database shutdown did not finish: channel is empty and sending half is closed; pending writes "
                 "may be lost");
      return false;
  }
  return false;
}

bool shutdown_database(const datastore::Datastore& datastore) {
  // The thread can outlive this call after a timeout, so it holds its own copy of the datastore
  // object, not the caller's reference.
  return shutdown_with([ds = datastore] { ds.close(); }, kDatabaseShutdownLimit);
}

}  // namespace hl::desk
