// The capability lease file.
#include "hl/notify/lease.h"

#include <system_error>

#include <fmt/format.h>

#include "hl/platform/atomic_file.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/platform/known_folders.h"

namespace hl::notify {

namespace fs = std::filesystem;

// Maintains a JSON file stating that hl-notify is running, who owns it, when it last gave a sign
// of life and what it last delivered. LeaseStore keeps the lease and the removed_ flag under one
// mutex; refresh and record_delivery change the lease in memory and then rewrite the whole file
// from render. Once remove has been called, later writes do nothing, so a late refresh cannot
// bring the file back.
std::string CapabilityLease::render() const {
  auto q = [](std::string_view s) {
    std::string out;
    models::append_json_string(out, s);
    return out;
  };
  auto t = [&](std::optional<models::DateTime> v) { return v ? q(models::format_datetime(*v)) : std::string("null"); };
  std::string payload = "null";
  // The payload starts out as null and is printed so until the first delivery. Inside an object, a
  // missing member or one that is not a string is printed as null by itself.
  if (last_payload.is_object()) {
    const models::Json& sender = last_payload.contains("sender") ? last_payload["sender"] : models::Json();
    const models::Json& title = last_payload.contains("title") ? last_payload["title"] : models::Json();
    payload = fmt::format("{{\n      \"sender\": {},\n      \"title\": {}\n    }}",
                          sender.is_string() ? q(sender.get<std::string>()) : "null",
                          title.is_string() ? q(title.get<std::string>()) : "null");
  }
  return fmt::format(
      "{{\n"
      "  \"capability\": \"hl-notify\",\n"
      "  \"schema_version\": 1,\n"
      "  \"desired_state\": \"enabled\",\n"
      "  \"effective_state\": \"running\",\n"
      "  \"owner\": {{\n"
      "    \"process\": \"hl-notify\",\n"
      "    \"pid\": {},\n"
      "    \"hostname\": {}\n"
      "  }},\n"
      "  \"heartbeat\": {{\n"
      "    \"last\": {},\n"
      "    \"expiry_after_seconds\": 120\n"
      "  }},\n"
      "  \"delivery_receipt\": {{\n"
      "    \"last_successful\": {},\n"
      "    \"last_payload\": {}\n"
      "  }}\n"
      "}}",
      pid, q(hostname), t(heartbeat_last), t(last_successful), payload);
}

// The folder is created on each call, so one deleted while the service runs is back at the next
// write.
Result<fs::path, std::string> lease_path() {
  auto local = platform::known_folders()->local_app_data();
  if (!local) return err(std::string("Failed to get local data dir"));
  fs::path dir = *local / models::kProductFolder / "hl-notify";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(models::os_error(ec));
  return dir / "lease.json";
}

// The caller must already hold mu_. After removal this reports success without touching the file.
Result<void, std::string> LeaseStore::write_locked() {
  if (removed_) return {};
  auto path = lease_path();
  if (!path) return err(path.error());
  return platform::write_file_atomic(*path, lease_.render());
}

Result<void, std::string> LeaseStore::write() {
  std::lock_guard lk(mu_);
  return write_locked();
}

Result<void, std::string> LeaseStore::refresh(models::DateTime now) {
  std::lock_guard lk(mu_);
  // Memory changes before the write, so a heartbeat whose write fails is still carried by the next
  // write that succeeds.
  lease_.heartbeat_last = now;
  return write_locked();
}

Result<void, std::string> LeaseStore::record_delivery(models::DateTime now, const std::optional<std::string>& sender,
                                                      const std::string& title) {
  std::lock_guard lk(mu_);
  lease_.last_successful = now;
  lease_.last_payload = models::Json{{"sender", sender ? models::Json(*sender) : models::Json()}, {"title", title}};
  return write_locked();
}

Result<void, std::string> LeaseStore::remove() {
  std::lock_guard lk(mu_);
  // Set before the path lookup and the deletion: even if either fails, no later call writes the
  // lease again.
  removed_ = true;
  auto path = lease_path();
  if (!path) return err(path.error());
  std::error_code ec;
  // A file that does not exist is no error for fs::remove, so removing twice succeeds.
  fs::remove(*path, ec);
  if (ec) return err(models::os_error(ec));
  return {};
}

CapabilityLease LeaseStore::snapshot() const {
  std::lock_guard lk(mu_);
  return lease_;
}

}  // namespace hl::notify
