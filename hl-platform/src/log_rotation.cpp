// Rotation of log files by size, on the platform's refusing rename and file removal (which on
// Windows work while another program has the file open).
#include "hl/platform/log_rotation.h"

#include <algorithm>

#include "hl/models/os_error.h"
#include "hl/platform/files.h"
#include "hl/platform/install.h"

namespace hl::platform {

namespace fs = std::filesystem;

namespace {

// Tries base.log, then base-2.log up to base-1000.log. Only a taken name moves the search on;
// another error ends it, since a new number would not cure it.
tl::expected<void, std::string> rename_to_unused(const fs::path& from, const fs::path& folder, const std::string& base) {
  for (int n = 1; n <= 1000; ++n) {
    fs::path to = folder / (n == 1 ? base + ".log" : base + "-" + std::to_string(n) + ".log");
    const std::error_code e = rename_no_replace(from, to);
    if (!e) return {};
    if (e == std::errc::file_exists) continue;
    return tl::unexpected(models::os_error(e));
  }
  return tl::unexpected(std::string("no free name for the rotated log file"));
}

}  // namespace

// For the log "app.log" the stem is "app.", so "app.2.log" matches and "apple.log" does not. The
// length test keeps the dot of the stem and the dot of ".log" from being the same character.
bool is_rotated_copy(std::string_view name, std::string_view log_name) {
  std::string stem = fs::path(std::string(log_name)).stem().string() + ".";
  return name != log_name && name.size() >= stem.size() + 4 && name.substr(0, stem.size()) == stem &&
         name.substr(name.size() - 4) == ".log";
}

tl::expected<RotationOutcome, std::string> rotate_log_if_large(const fs::path& path, uint64_t limit, size_t keep,
                                                               Pruning pruning) {
  RotationOutcome outcome;
  std::error_code size_ec;
  const uint64_t size = fs::file_size(path, size_ec);
  if (size_ec) {
    // A log that does not exist yet is the normal first start, reported as not rotated.
    if (size_ec == std::errc::no_such_file_or_directory) return outcome;
    return tl::unexpected(models::os_error(size_ec));
  }
  if (size <= limit) return outcome;

  const std::string stamp = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M-%S");
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string log_name = path.filename().string();
  if (auto r = rename_to_unused(path, folder, path.stem().string() + "." + stamp); !r) return tl::unexpected(r.error());
  // An error returned after this point concerns the pruning; the log itself has already been
  // moved.
  outcome.rotated = true;

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return tl::unexpected(models::os_error(ec));
  std::vector<std::pair<fs::file_time_type, fs::path>> copies;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_rotated_copy(name, log_name)) continue;
    // A folder or link that happens to carry such a name is not ours to delete.
    std::error_code tec;
    // is_regular_file follows links, so a link to a regular file needs the second test.
    if (pruning == Pruning::RegularFilesWarn && (!it->is_regular_file(tec) || it->is_symlink(tec))) continue;
    auto mtime = fs::last_write_time(it->path(), tec);
    // A copy whose time cannot be read is neither deleted nor counted towards keep.
    if (tec) continue;
    copies.emplace_back(mtime, it->path());
  }
  // Newest first, so the entries from index keep onwards are the oldest: with keep 2 and five
  // copies, indexes 2, 3 and 4 go. The copy just made takes part too, so keep 0 removes it as
  // well.
  std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = keep; i < copies.size(); ++i) {
    if (auto removed = remove_file(copies[i].second); !removed) {
      if (pruning == Pruning::StopAtFirstFailure) return tl::unexpected(models::os_error(removed.error()));
      outcome.warnings.push_back("Failed to delete old log file " + copies[i].second.string() + ": " +
                                 models::os_error(removed.error()));
    }
  }
  return outcome;
}

}  // namespace hl::platform
