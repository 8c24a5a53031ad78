// Desktop notifications ("toasts"). On Linux: libnotify, on the D-Bus session; on Windows:
// balloons of a notification-area icon.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "hl/models/result.h"

namespace hl::platform {

// A desktop notification facility. The error is the system's text.
class Toaster {
 public:
  virtual ~Toaster() = default;
  virtual hl::Result<void, std::string> show(const std::string& summary, const std::string& body) = 0;
};

// The system's toasts for the application `app_name`, each shown for `timeout`. The connection
// is made at the first toast; a failed toast drops it, so that the next one asks again (a
// notification server may have started meanwhile). Bodies are escaped when the notification
// server reads markup in them. Toasts may come from any thread.
std::unique_ptr<Toaster> make_system_toaster(std::string app_name, std::chrono::milliseconds timeout);

}  // namespace hl::platform
