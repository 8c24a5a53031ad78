// The per-client lock file: an exclusive, non-blocking flock on a file that is never deleted.
#include "hl/client/single_instance.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "hl/models/debug_text.h"
#include "hl/models/log.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"
#include "hl/platform/known_folders.h"

namespace hl::client {

namespace {

// Lets one holder at a time own a given name, by keeping a lock on a file of that name in the
// client's lock folder. create() finds the folder, opens the file and tries the lock, and turns a
// failure at each step into a SingleInstanceError, whose two text forms are also built here. The
// lock lasts as long as the file stays open, so a move hands it on and release() ends it by
// closing the file.
constexpr std::string_view kLogTarget = "hl_client::single_instance";

}  // namespace

std::string SingleInstanceError::text() const {
  switch (kind_) {
    case Kind::AlreadyRunning: return "Another instance is already running";
    case Kind::Io: return "IO error: " + models::os_error(cause_);
    case Kind::LockDirCreation: return "Failed to create lock directory";
  }
  return {};
}

std::string SingleInstanceError::debug_string() const {
  switch (kind_) {
    case Kind::AlreadyRunning: return "AlreadyRunning";
    case Kind::Io:
      return fmt::format("Io(Os {{ code: {}, message: {} }})", cause_.value(),
                         models::debug_quoted(models::os_error_text(cause_)));
    case Kind::LockDirCreation: return "LockDirCreation";
  }
  return {};
}

std::optional<std::filesystem::path> SingleInstance::lock_dir() {
  // From the environment itself, never from a layer installed with set_known_folders.
  std::optional<std::filesystem::path> base = platform::SystemKnownFolders().local_app_data();
  if (!base) return std::nullopt;
  return *base / models::kProductFolder / "client_locks";
}

Result<SingleInstance, SingleInstanceError> SingleInstance::create(std::string_view name) {
  std::optional<std::filesystem::path> dir = lock_dir();
  if (!dir) return err(SingleInstanceError::lock_dir_creation());
  std::error_code ec;
  // A folder that is there already leaves `ec` clear, so the second and later starts pass this
  // step too.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return err(SingleInstanceError::lock_dir_creation());

  std::filesystem::path path = *dir / std::string(name);
  log::debug(kLogTarget, "SingleInstance lockfile: {}", models::debug_quoted(path.string()));

  // O_NOFOLLOW: a symbolic link at the lock path is never followed, so the lock cannot be
  // redirected onto some other file.
  platform::LockFile::Options options;
  options.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  options.follow_links = false;
  auto file = platform::LockFile::open(path, options);
  if (!file) {
    // With links not followed, a link at the path makes the open fail with this code. It is
    // reported as a running instance, not as an IO error.
    if (file.error() == std::errc::too_many_symbolic_link_levels) {
      log::error(kLogTarget, "Another instance is already running");
      return err(SingleInstanceError::already_running());
    }
    return err(SingleInstanceError::io(file.error()));
  }
  // Two layers of result: an error means that locking itself failed, while a plain false means
  // that another holder has the lock.
  auto taken = file->try_lock();
  if (!taken) return err(SingleInstanceError::io(taken.error()));
  if (!*taken) {
    log::error(kLogTarget, "Another instance is already running");
    return err(SingleInstanceError::already_running());
  }
  return SingleInstance(std::move(*file), std::move(path));
}

// The flag starts as true because create() gets here only after it has taken the lock.
SingleInstance::SingleInstance(platform::LockFile file, std::filesystem::path path)
    : file_(std::move(file)), locked_(std::make_shared<std::atomic<bool>>(true)), path_(std::move(path)) {}

// Moving `locked_` leaves the source with a null pointer, so the source's destructor finds nothing
// to release.
SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : file_(std::move(other.file_)), locked_(std::move(other.locked_)), path_(std::move(other.path_)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  // Without this check, assigning an object to itself would give up its own lock.
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    locked_ = std::move(other.locked_);
    path_ = std::move(other.path_);
  }
  return *this;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  // The exchange hands true to one call only, so a repeated release does not close the file twice.
  // The null check covers moved-from objects.
  if (!locked_ || !locked_->exchange(false)) return;
  // Closing the lock file ends the lock; the file stays.
  file_.close();
}

}  // namespace hl::client
