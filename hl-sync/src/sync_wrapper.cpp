// The simple sync commands, each one or more passes of sync_run.
#include "hl/sync/sync_wrapper.h"

#include "fs_text.h"
#include "hl/models/log.h"
#include "hl/sync/util.h"

namespace hl::sync {
namespace {
// Pushes to and pulls from a sync folder laid out as host, then device, then database file. Each
// pull ends in pull_one_db, which runs a single pass for one file: pull_from_hosts picks that file
// for a named host, while pull_all takes one per device and carries on past peers that fail.
// Errors come back as text, and pull_all also gathers the outcome of every peer into one
// SyncReport.
constexpr std::string_view kTarget = "hl_sync::sync_wrapper";
}

hl::Result<SyncReport, std::string> push_local(const client::blocking::HlClient& client, const fs::path& sync_dir) {
  // The host name comes from the system; it names a folder, so it must be one plain name.
  if (auto ok = check_path_segment(client.hostname(), "host name"); !ok) return hl::err(ok.error());
  PassOptions options;
  // The check above has to come first: joining an absolute name would replace sync_dir altogether,
  // and ".." would climb out of it.
  options.sync_dir = sync_dir / client.hostname();
  options.staging_root = sync_dir;
  return sync_run(client, options, SyncMode::Push);
}

hl::Result<SyncReport, std::string> pull_one_db(const client::blocking::HlClient& client, const fs::path& sync_dir,
                                                std::string_view host, const fs::path& db) {
  // The wait is made on each call, so in pull_all a failed wait counts as that peer's failure and
  // the loop moves on.
  if (auto w = client.wait_for_start(); !w) return hl::err(w.error().text());
  if (auto ok = check_path_segment(host, "host name"); !ok) return hl::err(ok.error());
  PassOptions options;
  options.sync_dir = sync_dir / std::string(host);
  options.sync_db = db;
  return sync_run(client, options, SyncMode::Pull);
}

hl::Result<SyncReport, std::string> pull_from_hosts(std::string_view host, const client::blocking::HlClient& client,
                                                    const fs::path& sync_dir) {
  if (auto ok = check_path_segment(host, "host name"); !ok) return hl::err(ok.error());
  fs::path host_dir = sync_dir / std::string(host);
  // Only files two levels below the host folder can be found by the pass that pulls them.
  std::vector<std::pair<fs::path, uint64_t>> candidates;
  std::error_code ec;
  fs::directory_iterator devices(host_dir, ec), end;
  // A missing host folder counts as an empty one, so the caller gets the "No db found" message and
  // not a system error.
  if (ec == std::errc::no_such_file_or_directory) devices = end, ec.clear();
  if (ec) return hl::err(detail::os_error(ec));
  for (; !ec && devices != end; devices.increment(ec)) {
    std::error_code dec;
    if (!devices->is_directory(dec)) continue;
    fs::directory_iterator files(devices->path(), dec);
    // Unlike in list_remote_dbs, an unreadable device folder ends the whole search, so a choice is
    // not made from a partial listing.
    if (dec) return hl::err(detail::os_error(dec));
    for (; !dec && files != end; files.increment(dec)) {
      std::error_code fec;
      if (!files->is_regular_file(fec) || !is_db_file_name(files->path())) continue;
      uint64_t size = files->file_size(fec);
      // On error file_size returns the largest value its type can hold, which would win the pick,
      // so zero is stored instead.
      candidates.emplace_back(files->path(), fec ? 0 : size);
    }
    if (dec) return hl::err(detail::os_error(dec));
  }
  if (ec) return hl::err(detail::os_error(ec));
  if (candidates.size() > 1) log::warn(kTarget, "More than one db found in sync folder for host, choosing best db");
  auto pick = pick_largest_db(candidates);
  if (!pick) return hl::err(fmt::format("No db found in sync folder {}", display_path(host_dir)));
  return pull_one_db(client, sync_dir, host, candidates[*pick].first);
}

hl::Result<SyncReport, std::string> pull_all(const client::blocking::HlClient& client, const fs::path& sync_dir) {
  auto listed = list_remote_dbs(sync_dir);
  if (!listed) return hl::err(detail::os_error(listed.error()));
  PeerSelection sel = pick_device_db(std::move(*listed));
  SyncReport report = SyncReport::begin(SyncMode::Pull);
  // Peers that were refused or dropped as duplicates enter the report before any pull, so they
  // show even when nothing is selected.
  for (const auto& [r, reason] : sel.skipped)
    report.peers.push_back(PeerReport{r.device_id, r.hostname, display_path(r.path), PeerOutcome::skipped(reason), {}});
  std::vector<fs::path> paths;
  for (const auto& r : sel.selected) paths.push_back(r.path);
  report.add_warnings(pull_hints(sync_dir, std::nullopt, paths));
  if (sel.selected.empty()) {
    log::info(kTarget, "No remote databases found in {}", display_path(sync_dir));
    report.finished = DateTime::now();
    return report;
  }
  std::string list = "[";
  for (size_t i = 0; i < paths.size(); ++i) list += (i ? ", " : "") + quoted_path(paths[i]);
  log::info(kTarget, "Pulling {} remote database(s): {}]", sel.selected.size(), list);
  size_t attempts = 0, successes = 0;
  std::optional<std::string> last_error;
  for (const auto& r : sel.selected) {
    ++attempts;
    auto pulled = pull_one_db(client, sync_dir, r.hostname, r.path);
    if (pulled) {
      report.merge(*pulled);
      ++successes;
      continue;
    }
    log::warn(kTarget, "Skipping peer '{}' ({}): {}", r.hostname, display_path(r.path), pulled.error());
    report.peers.push_back(
        PeerReport{r.device_id, r.hostname, display_path(r.path), PeerOutcome::failed(pulled.error()), {}});
    last_error = pulled.error();
  }
  report.finished = DateTime::now();
  // One success is enough for a normal return: with 3 peers, 2 failures still give the report,
  // which lists both, while 3 failures give an error.
  if (attempts > 0 && successes == 0) {
    // The error return carries only text, so the report is persisted before it is dropped.
    report.persist();
    return hl::err(fmt::format("all {} peers failed; last error: {}", attempts, last_error.value_or("unknown")));
  }
  return report;
}

}  // namespace hl::sync
