// The capability lease: a JSON file that tells other programs on this machine that
// notifications are enabled and running, who runs them, when that was last proved and what
// was last shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "hl/models/datetime.h"
#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::notify {

struct CapabilityLease {
  uint32_t pid = 0;
  std::string hostname;
  models::DateTime heartbeat_last;
  std::optional<models::DateTime> last_successful;
  models::Json last_payload;  // {"sender": ..., "title": ...} or null

  // Pretty-printed, two spaces a level, no final line feed.
  std::string render() const;
};

// <local data>/hourloom/hl-notify/lease.json, its folder created when missing.
Result<std::filesystem::path, std::string> lease_path();

// The lease of a running service behind its lock; every change is followed by a write of
// the whole file (atomically replaced). Writes stop for good once remove() has run.
class LeaseStore {
 public:
  explicit LeaseStore(CapabilityLease lease) : lease_(std::move(lease)) {}

  Result<void, std::string> write();
  Result<void, std::string> refresh(models::DateTime now);
  Result<void, std::string> record_delivery(models::DateTime now, const std::optional<std::string>& sender,
                                            const std::string& title);
  Result<void, std::string> remove();
  CapabilityLease snapshot() const;

 private:
  Result<void, std::string> write_locked();  // REQUIRES: mu_ held
  mutable std::mutex mu_;
  CapabilityLease lease_;
  bool removed_ = false;
};

}  // namespace hl::notify
