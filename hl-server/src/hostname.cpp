/*
 * Gives the computer's name, or "unknown" when it is unavailable or not valid UTF-8.
 */
#include "hl/server/hostname.h"

#include "hl/platform/known_folders.h"
#include "text.h"

namespace hl::server {

std::string get_hostname() {
  auto name = platform::known_folders()->computer_name();
  if (!name || !text::valid_utf8(*name)) return "unknown";
  return *name;
}

}  // namespace hl::server
