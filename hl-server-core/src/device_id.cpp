// The device identifier file: read whole and unchanged, or created with a new v4 UUID.
#include "hl/server/device_id.h"

#include <system_error>

#include <fmt/format.h>

#include "hl/platform/atomic_file.h"
#include "hl/platform/system.h"
#include "hl/platform/files.h"
#include "hl/server/dirs.h"
#include "hl/models/text.h"
#include "hl/models/os_error.h"

namespace hl::server {
namespace fs = std::filesystem;

namespace {

// A v4 UUID from the kernel's secure random source; the error is an errno value.
hl::Result<std::string, int> secure_uuid_v4() {
  unsigned char b[16];
  if (auto r = platform::random_bytes(b); !r) return hl::err(r.error().value());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace

Startup<std::string> device_id_in(const fs::path& folder) {
  const fs::path path = folder / "device_id";
  std::error_code looked;
  (void)fs::status(path, looked);
  if (looked) {
    // Only a missing file makes a new identifier; any other failure to look at it is fatal,
    // so an identifier that exists is never replaced.
    if (looked != std::errc::no_such_file_or_directory)
      return fatal(fmt::format("Unable to read device id file {}: {}", path.string(), models::os_error(looked)));
    auto id = secure_uuid_v4();
    if (!id) return fatal(fmt::format("Unable to create a device id: {}", models::os_error(id.error())));
    // Through a temporary file and a rename, so a crash cannot leave an empty or partial id.
    if (auto w = platform::write_file_atomic(path, *id); !w)
      return fatal(fmt::format("Unable to write device id file {}: {}", path.string(), w.error()));
    return std::move(*id);
  }
  auto content = platform::read_file(path);
  if (!content)
    return fatal(
        fmt::format("Unable to read device id file {}: {}", path.string(), models::os_error(content.error().error)));
  if (!models::valid_utf8(*content))
    return fatal(fmt::format("Unable to read device id file {}: stream did not contain valid UTF-8", path.string()));
  return std::move(*content);
}

Startup<std::string> get_device_id() {
  auto dir = dirs::get_config_dir();
  if (!dir) return hl::unexpected(dir.error());
  if (!*dir) return fatal("Unable to get config dir for the device id: the local application data folder is unknown");
  return device_id_in(**dir);
}

}  // namespace hl::server
