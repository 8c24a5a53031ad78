// One sync pass, the staging and peer databases it opens, and the bucket listing.
#include "fs_text.h"
#include "hl/platform/files.h"
#include "hl/datastore/schema.h"
#include "hl/datastore/sqlite.h"
#include "hl/models/debug_text.h"
#include "hl/models/log.h"
#include "hl/platform/install.h"
#include "hl/sync/sync.h"
#include "hl/sync/util.h"

namespace hl::sync {
namespace {

// Runs one sync pass between the local server, the peer databases under the sync folder and this
// device's own staging database, and also lists the buckets of all three. A pass secures the
// staging database first, then pulls each readable peer into the server, then pushes the server's
// buckets into staging. Staging files are put in place by renames that never replace a file, and
// paths that are links are refused. One unreadable peer does not end a pass, but a pass in which
// no peer could be used because of failures does. Stray staging copies are renamed away only after
// a push has succeeded and the databases are closed.
constexpr std::string_view kTarget = "hl_sync::sync";
using detail::os_error;

// Any error from the status query reads as absent, not only a missing file. The query follows
// links, so a link whose target is gone is absent as well.
bool present(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// A file whose size cannot be read counts as 0 bytes, so it ranks lowest when copies are compared
// by size.
uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : uint64_t(n);
}

// Appends to the file name itself without a separator: "sync.db" with "-wal" gives "sync.db-wal",
// the name SQLite derives for the write-ahead log.
fs::path with_suffix(fs::path p, std::string_view suffix) { return p += suffix; }

void warn_both_exist(const fs::path& legacy, const fs::path& target) {
  log::warn(kTarget,
            "Both {} and {} exist; using sync.db and leaving test.db and its sidecars untouched for manual inspection",
            display_path(legacy), display_path(target));
  // The sizes serve only as a hint for the second warning; neither file is changed, whichever is
  // larger.
  uint64_t ls = size_or_zero(legacy), ts = size_or_zero(target);
  if (ls > ts)
    log::warn(kTarget,
              "test.db is larger than sync.db ({} vs {} bytes); if sync.db is a placeholder, checkpoint and reconcile "
              "test.db manually before deleting it",
              ls, ts);
}

// Moves test.db (and its sidecars) to sync.db unless sync.db exists. Renames never replace
// a file: a target that another process created meanwhile counts as "both exist".
hl::Result<void, std::string> migrate_legacy(const fs::path& dir) {
  fs::path legacy = dir / "test.db", target = dir / "sync.db";
  static constexpr std::string_view kSuffixes[] = {"-wal", "-shm"};
  bool has_legacy = present(legacy), has_target = present(target);
  if (has_legacy && has_target) {
    warn_both_exist(legacy, target);
    return {};
  }
  if (has_legacy) {
    // The sidecars go first and test.db last. If a run stops in between, test.db is still there,
    // so the next run enters this branch again, skips the sidecars already moved and finishes the
    // job.
    for (auto suffix : kSuffixes) {
      fs::path ls = with_suffix(legacy, suffix), ts = with_suffix(target, suffix);
      if (!present(ls) || present(ts)) continue;
      std::error_code ec = platform::rename_no_replace(ls, ts);
      if (!ec || ec == std::errc::file_exists) continue;
      // The rename failed for a reason other than an existing target. If the source is still there
      // the error is real and ends the migration before test.db is touched; if it is gone, another
      // run has moved it and this one can go on.
      if (present(ls)) return hl::err(os_error(ec));
      log::info(kTarget, "Legacy sidecar {} was already moved by a concurrent run", display_path(ls));
    }
    std::error_code ec = platform::rename_no_replace(legacy, target);
    if (!ec) {
      log::info(kTarget, "Renamed legacy staging database {} to {}", display_path(legacy), display_path(target));
    } else if (ec == std::errc::file_exists) {
      // has_target was false above, so sync.db appeared between that check and the rename. It
      // wins, just as if it had been there from the start.
      warn_both_exist(legacy, target);
    } else if (present(legacy)) {
      return hl::err(os_error(ec));
    } else {
      log::info(kTarget, "Legacy staging database {} was already renamed by a concurrent run", display_path(legacy));
    }
    return {};
  }
  // Here test.db is absent, so a "-wal" or "-shm" named after it has no database beside it. It is
  // only reported, never attached to sync.db, whose contents it need not match.
  if (has_target)
    for (auto suffix : kSuffixes) {
      fs::path ls = with_suffix(legacy, suffix);
      if (present(ls))
        log::warn(kTarget, "Found orphaned {} while {} exists; leaving it untouched for manual inspection",
                  display_path(ls), display_path(target));
    }
  return {};
}

constexpr std::string_view kSidecars[] = {"-wal", "-shm"};

// Junctions too, on Windows.
bool is_link_path(const fs::path& p) { return platform::is_link(p); }

// Stops at the first link found. Callers run it before they create or move anything at these
// paths, so that a link cannot redirect the writes elsewhere.
hl::Result<void, std::string> refuse_links(std::initializer_list<fs::path> paths) {
  for (const fs::path& p : paths)
    if (is_link_path(p)) return hl::err(fmt::format("Refusing to write this device's staging database: {}", link_refusal(p)));
  return {};
}

// Moves a database file and its sidecars, sidecars first, never replacing a file. When a
// rename fails, the sidecars already moved go back: a write-ahead log must never lie beside
// a database it does not belong to.
std::error_code move_db(const fs::path& from, const fs::path& to) {
  std::vector<std::string_view> moved;
  // Renames back whatever `moved` lists. Its own errors are dropped, because the caller reports
  // the failure that led here.
  auto undo = [&] {
    for (auto suffix : moved) (void)platform::rename_no_replace(with_suffix(to, suffix), with_suffix(from, suffix));
  };
  for (auto suffix : kSidecars) {
    if (!present(with_suffix(from, suffix))) continue;
    if (auto ec = platform::rename_no_replace(with_suffix(from, suffix), with_suffix(to, suffix))) {
      undo();
      return ec;
    }
    moved.push_back(suffix);
  }
  // The database itself moves last, once its sidecars are in place. If this rename fails, for
  // example because `to` exists, the sidecars return to `from`.
  auto ec = platform::rename_no_replace(from, to);
  if (ec) undo();
  return ec;
}

// This device's staging databases that lie elsewhere than <root>/<host>/<device id>/: the one
// that the daemon of earlier versions wrote at <root>/<device id>/sync.db, and those under
// other host folders (the computer was renamed). Links are never looked through.
std::vector<fs::path> stray_staging_dbs(const fs::path& root, const std::string& host, const std::string& device_id) {
  std::vector<fs::path> out;
  auto consider = [&](const fs::path& dir) {
    fs::path db = dir / "sync.db";
    std::error_code ec;
    // symlink_status examines the entry itself rather than its target, so only a real file named
    // sync.db is collected.
    if (!is_link_path(dir) && !is_link_path(db) && fs::is_regular_file(fs::symlink_status(db, ec))) out.push_back(db);
  };
  consider(root / device_id);
  std::error_code ec;
  // Errors go to `ec` and end the loop. A root that does not exist yet therefore yields no strays
  // instead of an exception.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    std::error_code sec;
    // The folder of the current host is left out because it holds the proper position, not a
    // stray. Names starting with a dot, links and plain files are passed over too.
    if (name == host || name.native().starts_with(fs::path::value_type('.')) || is_link_path(it->path()) || !it->is_directory(sec)) continue;
    consider(it->path() / device_id);
  }
  // Directory iteration has no fixed order; sorting gives the later choice and the log messages
  // the same order on each run.
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

// Brings this device's staging database into its one position before the pass opens it: when
// none is there yet, the largest stray copy is moved there, with its history.
void adopt_stray_staging(const fs::path& dir, const std::vector<fs::path>& strays, std::vector<fs::path>& left) {
  // Starts with all strays, so that each early return below reports them as still remaining. Only
  // a successful move takes one out.
  left = strays;
  // A test.db blocks the adoption as well: migrate_legacy will rename it to sync.db later, and an
  // adopted copy would occupy that name.
  if (strays.empty() || present(dir / "sync.db") || present(dir / "test.db")) return;
  std::vector<std::pair<fs::path, uint64_t>> candidates;
  for (const auto& p : strays) candidates.emplace_back(p, size_or_zero(p));
  // The candidates are built in the order of `strays`, so the index is valid for both. The
  // fallback 0 is valid too, since an empty list has already returned.
  size_t pick = pick_largest_db(candidates).value_or(0);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) ec = move_db(strays[pick], dir / "sync.db");
  // A failed move is not fatal. The copy stays in `left`, and open_staging_db goes on to create a
  // new database at the proper position.
  if (ec) {
    log::warn(kTarget, "Could not move staging database {} to {}: {}", display_path(strays[pick]),
              display_path(dir / "sync.db"), os_error(ec));
    return;
  }
  log::info(kTarget, "Moved this device's staging database {} to {}", display_path(strays[pick]),
            display_path(dir / "sync.db"));
  // The moved file no longer exists at its old path, so retire_stray_staging must not be handed
  // it.
  left.erase(left.begin() + long(pick));
}

// After a push has brought the staging database up to date, the stray copies would only
// offer peers an older history of this device: each is renamed out of the database names.
void retire_stray_staging(const std::vector<fs::path>& strays, const fs::path& target) {
  for (const auto& p : strays) {
    // The sidecars follow the new name: "sync.db" becomes "sync.db.superseded" and its log
    // "sync.db.superseded-wal", so they still belong together. If that name is already taken, the
    // move fails and the stray stays where it is.
    fs::path to = with_suffix(p, ".superseded");
    if (auto ec = move_db(p, to))
      log::warn(kTarget, "Could not retire the older staging database {}: {}", display_path(p), os_error(ec));
    else
      log::info(kTarget, "Renamed the older staging database {} to {}; this device's staging database is {}",
                display_path(p), display_path(to), display_path(target));
  }
}

// This device's staging database at <root>/<host>/<device id>/sync.db, with the stray copies
// that remain elsewhere in `strays`.
hl::Result<datastore::Datastore, std::string> open_own_staging(const std::string& host, const fs::path& root,
                                                               const std::string& device_id,
                                                               std::vector<fs::path>& strays) {
  // Both names become path components below, so they are checked before any path is built from
  // them.
  if (auto ok = check_path_segment(host, "host name"); !ok) return hl::err(ok.error());
  if (auto ok = check_path_segment(device_id, "device id"); !ok) return hl::err(ok.error());
  const fs::path host_dir = root / host;
  // Must come before the adoption, which creates the device folder and moves files into it.
  if (auto r = refuse_links({host_dir, host_dir / device_id}); !r) return hl::err(r.error());
  adopt_stray_staging(host_dir / device_id, stray_staging_dbs(root, host, device_id), strays);
  return open_staging_db(host_dir, device_id);
}

std::string quoted_list(const std::vector<fs::path>& paths) {
  std::string s = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) s += ", ";
    s += quoted_path(paths[i]);
  }
  return s + "]";
}

}  // namespace

hl::Result<datastore::Datastore, std::string> open_staging_db(const fs::path& folder, std::string_view device_id) {
  if (auto ok = check_path_segment(device_id, "device id"); !ok) return hl::err(ok.error());
  fs::path dir = folder / std::string(device_id);
  if (auto r = refuse_links({folder, dir}); !r) return hl::err(r.error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return hl::err(os_error(ec));
  fs::create_directories(dir, ec);
  if (ec) return hl::err(os_error(ec));
  if (auto r = refuse_links({dir / "sync.db", dir / "sync.db-wal", dir / "sync.db-shm", dir / "sync.db-journal",
                             dir / "test.db", dir / "test.db-wal", dir / "test.db-shm"});
      !r)
    return hl::err(r.error());
  if (auto m = migrate_legacy(dir); !m) return hl::err(m.error());
  fs::path target = dir / "sync.db";
  if (!present(target)) log::info(kTarget, "Creating new database file: {}", display_path(target));
  if (!detail::unicode_name(target))
    return hl::err(fmt::format("Sync database path is not valid UTF-8: {}", display_path(target)));
  return datastore::Datastore(target, false);
}

// Reads the version over a short-lived connection of its own and opens the real read-only
// datastore only when the version is supported. A file that cannot be read gives an internal
// error, an unsupported version gives old_db_version; open_peer_db tells the two apart by that
// kind.
hl::Result<datastore::Datastore, DatastoreError> check_peer_db_version(const fs::path& path) {
  int64_t version = 0;
  {
    auto conn = datastore::open_read_only_immutable(path);
    if (!conn)
      return hl::err(DatastoreError::internal(
          fmt::format("read-only open failed for {}: {}", display_path(path), conn.error().text())));
    auto st = conn->prepare("PRAGMA user_version");
    // Carries a prepare error over into the step result, so that the single check below covers a
    // failed prepare, a failed step and a missing row.
    hl::Result<bool, datastore::sqlite::Error> row = st ? st->step() : hl::Result<bool, datastore::sqlite::Error>(
                                                                          hl::unexpected(st.error()));
    if (!row || !*row)
      return hl::err(DatastoreError::internal(fmt::format("user_version read failed for {}: {}", display_path(path),
                                                          row ? std::string("no row") : row.error().text())));
    version = st->column_int64(0);
    st = {};
    // SQLite reports 0 when user_version was never set, so 0 says nothing about the schema and the
    // version is inferred from the schema instead.
    if (version == 0) version = datastore::infer_schema_version(*conn);
  }
  // Both ends are included: 4, 5 and 6 pass, while 3 and 7 are refused.
  if (version < 4 || version > 6)
    return hl::err(DatastoreError::old_db_version(fmt::format(
        "Tried to open a database with an incompatible database version! Database has version {} while the supported "
        "versions are 4..=6",
        version)));
  return datastore::Datastore::new_with_options(datastore::DatastoreMethod::file_read_only(path), {});
}

// Sorts the result into three cases: an open datastore, a refusal for an incompatible version, or
// a failure. Only the refusal is logged here; reporting a failure is left to the caller.
PeerOpen open_peer_db(const fs::path& path) {
  if (!detail::unicode_name(path))
    return PeerFailed{fmt::format("Sync database path is not valid UTF-8: {}", display_path(path))};
  auto ds = check_peer_db_version(path);
  if (ds) return std::move(*ds);
  if (ds.error().kind() == DatastoreError::Kind::OldDbVersion) {
    log::warn(kTarget, "Skipping peer db {}: {}", display_path(path), ds.error().text());
    return PeerRefused{ds.error().text()};
  }
  return PeerFailed{fmt::format("Failed to open remote db {}: {}", display_path(path), ds.error().debug_string())};
}

// Errors up to the definition of `fail` return without a report. Later ones go through `fail`,
// which persists the report before closing the databases. On success the report is returned
// without being persisted here.
hl::Result<SyncReport, std::string> sync_run(const client::blocking::HlClient& client, const PassOptions& options,
                                             SyncMode mode, const TransferLimits& limits) {
  SyncReport report = SyncReport::begin(mode);
  auto info = client.get_info();
  if (!info) return hl::err(info.error().text());
  const std::string& device_id = info->device_id;

  // One device, one staging database: <sync folder>/<host name>/<device id>/sync.db, whichever
  // command pushes. Every reader finds that position: the pull of the simple commands walks
  // only host folders, the daemon's pull both layouts.
  std::optional<datastore::Datastore> staging;
  std::vector<fs::path> strays;
  fs::path staging_db;
  // Staging is opened before any peer is read, so a pass that could not push ends before it
  // imports anything. In pull mode `strays` stays empty and there is nothing to retire at the end.
  if (mode != SyncMode::Pull) {
    const fs::path root = options.staging_root.value_or(options.sync_dir);
    auto s = open_own_staging(client.hostname(), root, device_id, strays);
    if (!s) return hl::err(s.error());
    staging = std::move(*s);
    staging_db = root / client.hostname() / device_id / "sync.db";
  } else {
    std::error_code ec;
    fs::create_directories(options.sync_dir, ec);
    if (ec) return hl::err(os_error(ec));
  }

  auto found = discover_peers(options.sync_dir, device_id, options.sync_db);
  if (!found) return hl::err(os_error(found.error()));
  std::vector<fs::path> selected_paths;
  for (const auto& r : found->selected) selected_paths.push_back(r.path);
  if (!found->selected.empty())
    log::info(kTarget, "Found {} remote db files: {}", found->selected.size(), quoted_list(selected_paths));

  ServerAccess local(client);
  std::vector<std::pair<RemoteDb, datastore::Datastore>> opened;
  auto close_all = [&] {
    for (auto& [r, ds] : opened) ds.close();
    if (staging) staging->close();
  };
  auto fail = [&](std::string error) -> hl::Result<SyncReport, std::string> {
    report.finished = DateTime::now();
    report.persist();
    close_all();
    return hl::err(std::move(error));
  };
  auto peer_report = [](const RemoteDb& r, PeerOutcome outcome) {
    return PeerReport{r.device_id, r.hostname, display_path(r.path), std::move(outcome), {}};
  };

  if (mode != SyncMode::Push) {
    report.add_warnings(pull_hints(options.sync_dir, device_id, selected_paths));
    for (const auto& [r, reason] : found->skipped) report.peers.push_back(peer_report(r, PeerOutcome::skipped(reason)));

    // Counts only peers that failed to open. Refused ones are reported as skipped and left out:
    // with two failures and one refusal the message says "all 2", and with refusals alone the pass
    // goes on.
    size_t open_failures = 0;
    std::string last_open_failure;
    for (const auto& r : found->selected) {
      PeerOpen p = open_peer_db(r.path);
      if (auto* f = std::get_if<PeerFailed>(&p)) {
        log::warn(kTarget, "Skipping unreadable peer db {}: {}", display_path(r.path), f->error);
        ++open_failures;
        last_open_failure = f->error;
        report.peers.push_back(peer_report(r, PeerOutcome::failed(f->error)));
      } else if (auto* refused = std::get_if<PeerRefused>(&p)) {
        report.peers.push_back(
            peer_report(r, PeerOutcome::skipped("incompatible database version: " + refused->message)));
      } else {
        opened.emplace_back(r, std::get<datastore::Datastore>(std::move(p)));
      }
    }
    if (opened.empty() && open_failures > 0)
      return fail(fmt::format("all {} discovered peers failed to open; last error: {}", open_failures,
                              last_open_failure));

    if (!opened.empty()) {
      std::vector<std::string> names(opened.size(), "Datastore()");
      log::info(kTarget, "Found {} remote datastores: [{}]", opened.size(), fmt::join(names, ", "));
    }
    log::info(kTarget, "Pulling...");
    size_t attempted = 0, imported = 0;
    std::string last_failure;
    for (auto& [r, ds] : opened) {
      ++attempted;
      DatastoreAccess peer(ds);
      // No device id is passed, so a peer bucket whose hostname is "unknown" makes this peer fail
      // rather than being imported under a made-up origin.
      auto pulled = sync_datastores(peer, local, false, std::nullopt, options, limits);
      if (pulled) {
        PeerReport pr = peer_report(r, PeerOutcome::imported());
        pr.buckets = std::move(*pulled);
        report.peers.push_back(std::move(pr));
        ++imported;
      } else {
        log::warn(kTarget, "Skipping peer {}: {}", r.hostname, pulled.error());
        last_failure = pulled.error();
        report.peers.push_back(peer_report(r, PeerOutcome::failed(pulled.error())));
      }
    }
    // One imported peer is enough to continue. If none succeeded, the pass ends here, and in a
    // mode that does both the push is not attempted.
    if (attempted > 0 && imported == 0)
      return fail(fmt::format("all {} peers failed; last error: {}", attempted, last_failure));
  }

  if (staging) {
    log::info(kTarget, "Pushing...");
    DatastoreAccess stage(*staging);
    // Here the device id is known and replaces an "unknown" hostname. Buckets that count as
    // already synced are left out by sync_datastores, so what was just pulled from peers is not
    // pushed on as this device's own.
    auto pushed = sync_datastores(local, stage, true, device_id, options, limits);
    if (!pushed) {
      // Must precede `fail`, which persists the report as it stands at that moment.
      report.add_push_failure(pushed.error());
      return fail(pushed.error());
    }
    report.pushed = std::move(*pushed);
  }

  // The databases are closed before the strays are renamed. Any failed push has returned by now,
  // so the older copies lose their names only once staging is up to date.
  close_all();
  retire_stray_staging(strays, staging_db);
  report.finished = DateTime::now();
  return report;
}

hl::Result<void, std::string> print_buckets(const AccessMethod& access) {
  auto buckets = access.get_buckets();
  if (!buckets) return hl::err(buckets.error());
  log::info(kTarget, "Buckets in {}:", access.describe());
  for (const auto& [id, b] : *buckets) {
    log::info(kTarget, " - {}", id);
    // The count costs one query per bucket, so it is skipped when its line would not be logged.
    if (log::enabled(log::Level::Info)) {
      auto n = access.get_event_count(id, std::nullopt, std::nullopt);
      if (!n) return hl::err(n.error());
      log::info(kTarget, "   eventcount: {}", *n);
    }
  }
  return {};
}

// Listing is not purely a read: opening the staging database may create it, migrate a test.db or
// adopt a stray copy. The strays that remain are not retired, since nothing has been pushed.
hl::Result<void, std::string> list_command(const client::blocking::HlClient& client, const fs::path& sync_dir) {
  auto info = client.get_info();
  if (!info) return hl::err(info.error().text());
  std::vector<fs::path> strays;
  auto staging = open_own_staging(client.hostname(), sync_dir, info->device_id, strays);
  if (!staging) return hl::err(staging.error());
  auto remotes = find_remote_paths(sync_dir, info->device_id);
  if (!remotes) return hl::err(os_error(remotes.error()));
  log::info(kTarget, "Found remotes: {}", quoted_list(*remotes));
  std::vector<datastore::Datastore> peers;
  for (const auto& path : *remotes) {
    PeerOpen p = open_peer_db(path);
    // Stricter than sync_run: one peer that fails to open ends the listing, before any bucket is
    // printed. A refused peer is passed over, as open_peer_db has already logged it.
    if (auto* f = std::get_if<PeerFailed>(&p)) return hl::err(f->error);
    if (std::holds_alternative<PeerRefused>(p)) continue;
    peers.push_back(std::get<datastore::Datastore>(std::move(p)));
  }
  if (auto r = print_buckets(ServerAccess(client)); !r) return r;
  if (auto r = print_buckets(DatastoreAccess(*staging)); !r) return r;
  for (const auto& ds : peers)
    if (auto r = print_buckets(DatastoreAccess(ds)); !r) return r;
  return {};
}

}  // namespace hl::sync
