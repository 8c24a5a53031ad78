// hl-desk's configuration, lock-file and log folders per profile.
#include "hl/desk/dirs.h"

#include "hl/desk/profile.h"
#include "hl/platform/known_folders.h"
#include "hl/server/dirs.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"

namespace hl::desk::dirs {

std::string profile_dir_name() {
  std::string profile = current_profile();
  // Unlike the server, which keeps the testing profile's folder apart unless an older layout
  // put its files into the default folder, the desk's own files share the default folder.
  if (profile == models::kTestingProfile) return std::string(models::kProductFolder);
  return models::product_folder_name(profile);
}

namespace {
// The configuration folder, or nullopt when L is unknown.
Startup<std::optional<fs::path>> config_dir() {
  std::string product = profile_dir_name();
  auto local = server::dirs::local_app_data_dir();
  if (!local) return std::optional<fs::path>();
  auto dir = server::dirs::ensure_dir(*local, product, kDeskFolder);
  if (!dir) return hl::unexpected(dir.error());
  return std::optional<fs::path>(std::move(*dir));
}
}  // namespace

Startup<fs::path> config_file_path() {
  auto dir = config_dir();
  if (!dir) return hl::unexpected(dir.error());
  if (!*dir) return fatal("Failed to get config dir");
  return **dir / kConfigFile;
}

Startup<fs::path> runtime_dir() {
  auto dir = config_dir();
  if (!dir) return hl::unexpected(dir.error());
  if (!*dir) return fs::path(".");
  return std::move(**dir);
}

Startup<fs::path> desk_log_file_path() {
  std::string product = profile_dir_name();
  auto local = platform::known_folders()->local_app_data();
  if (!local) return fatal("Failed to get log dir");
  fs::path folder = *local / product / kLogsFolder / kDeskFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fatal("Unable to create log dir: " + models::os_error(ec));
  return folder / kLogFile;
}

}  // namespace hl::desk::dirs
