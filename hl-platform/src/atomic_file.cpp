// Atomic whole-file replacement: exclusive temporary file, flush, rename, flush of the folder.
#include "hl/platform/atomic_file.h"

#include <random>

#include <fmt/format.h>

#include "hl/models/os_error.h"
#include "hl/platform/files.h"

namespace hl::platform {
namespace {

// Replaces a file in one step, so that a reader finds the old contents or the new and not a
// half-written mix. The new text goes to a randomly named hidden file in the target's own folder,
// and only a complete one is renamed over the target. On failure the caller gets one line naming
// the step, the path and the system's error.
std::string error_text(std::string_view step, const std::filesystem::path& p, std::error_code e) {
  return fmt::format("{} {}: {}", step, p.string(), models::os_error_text(e));
}

std::string random_suffix() {
  // One generator per thread, so callers need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

Result<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp;
  // Exclusive creation: a planted file or link under the temporary name is never written through.
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
    auto written = write_file(tmp, contents);
    if (written) break;
    const FileFailure& f = written.error();
    if (f.step == FileStep::Open) {
      // A taken name gets a fresh suffix; the sixteenth collision is reported.
      if (f.error == std::errc::file_exists && attempt + 1 < 16) continue;
      return err(error_text("Failed to create", tmp, f.error));
    }
    std::error_code ec;
    // Past the open step the temporary file is this call's own, so it is removed.
    std::filesystem::remove(tmp, ec);
    return err(error_text(f.step == FileStep::Write  ? "Failed to write"
                          : f.step == FileStep::Sync ? "Failed to sync"
                                                      : "Failed to close",
                          tmp, f.error));
  }
  if (auto r = replace_by_rename(tmp, path); !r) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return err(error_text("Failed to rename onto", path, r.error()));
  }
  sync_folder(dir);
  return {};
}

}  // namespace hl::platform
