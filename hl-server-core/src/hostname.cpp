/*
 * Takes the computer name from the platform layer, or "unknown" if it is absent or not valid
 * UTF-8.
 */
#include "hl/server/hostname.h"

#include "hl/platform/known_folders.h"
#include "hl/models/text.h"

namespace hl::server {

std::string get_hostname() {
  auto name = platform::known_folders()->computer_name();
  if (!name || !models::valid_utf8(*name)) return "unknown";
  return *name;
}

}  // namespace hl::server
