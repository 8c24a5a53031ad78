// The second start of window mode, the same in every shell: the running instance takes the
// call, writes the lock file and says so; a watcher of the runtime folder sees the lock file
// and shows the program (the main window; on Windows the dashboard in the browser).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "hl/platform/instance_socket.h"

namespace hl::desk::shell {

struct InstanceClaim {
  int listener = -1;              // this start is the running instance: the call's listener
  std::optional<int> exit_code;   // this start ends here: it handed over, or it could not
};
// Claims the one instance of window mode, or hands this start's working folder and arguments
// to the running one.
InstanceClaim claim_or_hand_over();

// "single_instance.lock", or "single_instance-<profile>.lock" for another profile.
std::string lock_file_name();
// The running instance's side of a call that arrived.
void on_second_start(const platform::InstanceCall& call);
// Never returns: watches the runtime folder and calls `show` on the main thread each time the
// lock file `name` appears or is written (and removes it).
void watch_runtime_dir(std::string name, std::function<void()> show);

}  // namespace hl::desk::shell
