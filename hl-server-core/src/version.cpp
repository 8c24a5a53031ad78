/*
 * Keeps one version text for the whole process behind a shared mutex. Readers receive a copy,
 * which stays valid after a later set_version; before the first one they get
 * models::kServerVersionUnset.
 */
#include "hl/server/version.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "hl/models/version.h"

namespace hl::server {
namespace {

struct VersionText {
  std::shared_mutex mu;
  std::optional<std::string> text;
};

VersionText& stored() {
  static VersionText* v = new VersionText();  // read by any thread until exit
  return *v;
}

}  // namespace

void set_version(std::string_view version) {
  auto& v = stored();
  std::unique_lock lk(v.mu);
  // Replaces whatever an earlier call stored.
  v.text = std::string(version);
}

std::string get_version() {
  auto& v = stored();
  std::shared_lock lk(v.mu);
  return v.text ? *v.text : std::string(models::kServerVersionUnset);
}

}  // namespace hl::server
