// The status report.
#include "hl/sync/app/status.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "hl/models/datetime.h"
#include "hl/models/os_error.h"
#include "hl/sync/app/settings.h"
#include "hl/sync/report.h"
#include "hl/sync/sync.h"
#include "hl/sync/util.h"

namespace hl::sync::app {

namespace {

using models::DateTime;

// Builds the status report from four sources: the local server, the sync folder, the daemon's
// configuration and the saved report of the last pass. status_command gathers the facts, then
// appends the header, the entries and the warnings to one string, which run_status writes out in a
// single step, so nothing is printed when the gathering fails. The server may be unreachable; the
// report then uses the client's host name and an empty bucket list. Each row points into the
// vector of classified entries, which must outlive the rows and not be changed while they are in
// use.
struct Summarised {
  const SyncDirEntry* entry;
  // Three states: no value when the entry has no database, an error when the database could not be
  // summarised, otherwise the summary.
  std::optional<hl::Result<PeerDbSummary, std::string>> summary;
};

std::string size_in_warning(const SyncDirEntry& e) { return e.size ? human_size(*e.size) : "?"; }

std::string folder_label(const SyncDirEntry& e) { return e.hostname ? *e.hostname : display_path(e.path); }

// Looks at folders that share a device id, which can't be judged one entry at a time. Entries
// without an id or a database are left out, and the map makes the warnings come in a stable order
// by id.
void add_device_group_warnings(const std::vector<SyncDirEntry>& entries, std::vector<std::string>& warnings) {
  std::map<std::string, std::vector<const SyncDirEntry*>> groups;  // byte order of the ids
  for (const auto& e : entries)
    if (e.device_id && e.db_path) groups[*e.device_id].push_back(&e);
  for (const auto& [device, group] : groups) {
    if (group.size() > 1) {
      std::string labels;
      for (const auto* e : group) labels += (labels.empty() ? "" : ", ") + folder_label(*e);
      warnings.push_back(fmt::format("device_id {} appears under {} folders: {} — pulling both can truncate history (#683)",
                                     device, group.size(), labels));
    }
    bool has_three = false;
    // Largest known size among the 3-level databases; stays empty if none of them has a known
    // size.
    std::optional<uint64_t> largest;
    for (const auto* e : group)
      if (e->layout == DbLayout::ThreeLevel) {
        has_three = true;
        if (e->size && (!largest || *e->size > *largest)) largest = e->size;
      }
    // Without a 3-level database there is nothing to compare the 2-level ones with.
    if (!has_three) continue;
    for (const auto* e : group) {
      if (e->layout != DbLayout::TwoLevel) continue;
      // Only a 2-level database known to be no bigger than the largest 3-level one is called
      // deletable: 10 bytes against 20 is, 30 against 20 isn't. If a size is unknown on either
      // side, the branch that advises against deleting is taken.
      if (e->size && largest && *e->size <= *largest)
        warnings.push_back(fmt::format("{} ({}) is an orphaned 2-level staging db — device_id {} already has a larger "
                                       "3-level entry; safe to delete (Syncthing will propagate the delete) (#689)",
                                       display_path(e->path), size_in_warning(*e), device));
      else
        warnings.push_back(fmt::format("{} ({}) is a 2-level staging db that is LARGER than its 3-level counterpart for "
                                       "device_id {} — its history may not yet be fully present in the 3-level entry; "
                                       "do NOT delete until the sizes equalise (#689)",
                                       display_path(e->path), size_in_warning(*e), device));
    }
  }
}

}  // namespace

// Fails only when the sync folder can't be determined or classified. Trouble with the server, the
// configuration, the last report or a single database becomes text in the report, since that is
// when a user needs it. host and port are merely printed; the requests go through client.
hl::Result<std::string, std::string> status_command(const client::blocking::HlClient& client, std::string_view host,
                                                    uint16_t port, std::string_view profile) {
  auto folder = sync_dir();
  if (!folder) return hl::err(folder.error());

  auto info = client.get_info();
  // get_info alone decides whether the server counts as reachable; a later failure of get_buckets
  // just leaves the bucket list empty.
  const bool reachable = info.has_value();
  const std::string hostname = reachable ? info->hostname : client.hostname();
  std::optional<std::string> device_id;
  if (reachable) device_id = info->device_id;

  BucketMap buckets;
  if (reachable)
    if (auto got = client.get_buckets()) buckets = std::move(*got);
  // Both calls below add to this one set. It is later searched with sanitize_origin applied to a
  // peer's host name, so that both sides are in the same form.
  std::set<std::string> origins;
  synced_bucket_origins(buckets, origins);
  origin_tags(buckets, origins);
  std::optional<DateTime> local_newest;
  for (const auto& [id, b] : buckets) {
    // The end of the bucket's data is preferred, with the time of its last update as a substitute.
    // Buckets that have neither don't count.
    std::optional<DateTime> t = b.metadata.end ? b.metadata.end : b.last_updated;
    if (t && (!local_newest || *t > *local_newest)) local_newest = t;
  }

  auto entries = classify_sync_dir(*folder, device_id);
  if (!entries) return hl::err(models::os_error(entries.error()));
  std::vector<Summarised> rows;
  // This must be a reference: the row keeps the address of e, and a copy would be gone after each
  // turn of the loop.
  for (const auto& e : *entries) {
    Summarised s{&e, std::nullopt};
    if (e.db_path) s.summary = summarize_peer_db(*e.db_path);
    rows.push_back(std::move(s));
  }

  // The daemon's configuration, looked up without creating anything.
  std::string mode_line;
  bool pull = false;
  // Stays empty when the configuration can't be read, which also holds back the "pull is off"
  // warning below.
  std::string config_text;
  auto config_dir = find_sync_config_dir();
  // Both arms of the conditional need one type, hence the error wrapped in the spelled-out Result.
  // A directory that can't be determined is then reported just like a file that can't be read.
  auto config = config_dir ? read_sync_config(*config_dir)
                           : hl::Result<std::pair<std::optional<SyncConfig>, fs::path>, std::string>(hl::err(config_dir.error()));
  constexpr std::string_view kDerived =
      " — config-derived; see 'Last pass' below for the mode actually used, which wins if --mode was passed explicitly\n";
  if (!config) {
    mode_line = fmt::format("daemon mode: (could not read hl-sync config: {})\n", config.error());
  } else if (!config->first) {
    config_text = display_path(config->second);
    mode_line = fmt::format("daemon mode: push (pull=false, config: {} — not present, default){}", config_text, kDerived);
  } else {
    pull = config->first->pull;
    config_text = display_path(config->second);
    mode_line = fmt::format("daemon mode: {} (pull={}, config: {}){}", pull ? "both" : "push", pull ? "true" : "false",
                            config_text, kDerived);
  }

  std::string out = "hl-sync status\n==============\n";
  out += fmt::format("sync dir: {}\n", display_path(*folder));
  out += fmt::format("profile: {}\n", profile);
  out += fmt::format("local hostname: {}\n", hostname);
  out += device_id ? fmt::format("device_id: {}\n", *device_id) : "device_id: (unknown — could not reach local server)\n";
  out += fmt::format("server: {}:{}  {}\n", host, port, reachable ? "reachable" : "UNREACHABLE");
  out += mode_line;
  out += "\n";

  // Two layers: the outer Result fails when the saved report can't be read, and the inner optional
  // is empty when no pass has saved one yet.
  auto last = SyncReport::load_last();
  if (!last) out += fmt::format("Last pass: (could not read last-sync-report.json: {})\n\n", last.error());
  else if (!*last) out += "Last pass: (none — no pass has been persisted yet)\n\n";
  else out += (*last)->print() + "\n";

  if (rows.empty()) out += "Entries: (none)\n";
  else out += "Entries:\n";
  for (const auto& r : rows) {
    out += format_sync_dir_entry(*r.entry) + "\n";
    // An entry without a database has just its own line.
    if (!r.summary) continue;
    // A failed summary costs only this entry its details; the remaining entries are still listed.
    if (!*r.summary) {
      out += fmt::format("    inspect: {}\n", r.summary->error());
      continue;
    }
    const PeerDbSummary& s = **r.summary;
    if (s.hostname) out += fmt::format("    hostname (buckets): {}\n", *s.hostname);
    out += fmt::format("    buckets: {}  events: {}  newest: {}\n", s.bucket_count, s.event_count,
                       s.newest ? models::format_datetime_offset(*s.newest) : "-");
    if (s.hostname) out += fmt::format("    imported locally: {}\n", origins.count(sanitize_origin(*s.hostname)) ? "yes" : "no");
  }
  out += "\n";

  std::vector<std::string> warnings;
  bool any_peer = false, any_two = false, any_three = false;
  for (const auto& e : *entries) {
    // A peer folder counts even without a database, whereas the two layout flags below need one.
    any_peer = any_peer || e.kind == EntryKind::Peer;
    if (e.db_path && e.layout == DbLayout::TwoLevel) any_two = true;
    if (e.db_path && e.layout == DbLayout::ThreeLevel) any_three = true;
  }
  if (any_peer && !config_text.empty() && !pull)
    warnings.push_back(fmt::format("pull is off in {}; peers below are visible but not imported by the daemon (set pull = "
                                   "true, or run `hl-sync sync`)",
                                   config_text));
  // The braces are meant literally. This text doesn't pass through fmt::format, where they would
  // have to be doubled.
  if (any_two && any_three)
    warnings.push_back("sync folder has both 2-level ({device_id}/*.db) and 3-level ({hostname}/{device_id}/*.db) "
                       "databases; new daemon pushes should use the 3-level host layout (#682 / #685)");
  add_device_group_warnings(*entries, warnings);
  for (const auto& r : rows) {
    if (!r.summary || !*r.summary) continue;
    const SyncDirEntry& e = *r.entry;
    const PeerDbSummary& s = **r.summary;
    // Compared only when both names are known: the one from the folder and the one found in the
    // database's buckets.
    if (e.hostname && s.hostname && *e.hostname != *s.hostname)
      warnings.push_back(fmt::format("folder name '{}' ≠ bucket hostname '{}' ({})", *e.hostname, *s.hostname,
                                     display_path(e.path)));
    if (e.kind == EntryKind::Peer && pull && s.hostname && !origins.count(sanitize_origin(*s.hostname)))
      warnings.push_back(fmt::format("peer {} ({}) has not been imported locally", e.device_id.value_or("?"), *s.hostname));
    // Needs both times. With the server unreachable local_newest is empty, so no claim about
    // publishing is made.
    if (e.kind == EntryKind::OwnStaging && local_newest && s.newest && *s.newest < *local_newest)
      warnings.push_back(fmt::format("own staging newest event ({}) is older than local server newest ({}) — this device "
                                     "may not be publishing",
                                     models::format_datetime_offset(*s.newest), models::format_datetime_offset(*local_newest)));
    // The break below limits this to one warning per database, however many such buckets it holds.
    for (const auto& [name, count] : s.buckets)
      if (is_synced_bucket(name)) {
        warnings.push_back(fmt::format("{} still contains re-exported …-synced-from-… buckets (leftover from before #648){}",
                                       display_path(e.path),
                                       e.kind == EntryKind::OwnStaging
                                           ? "; prune with `hl-sync status --clean-legacy --dry-run`"
                                           : "; only its owning device can prune it"));
        break;
      }
  }
  // One warning covers the whole folder, so the search stops at the first match.
  for (const auto& e : *entries)
    if (e.db_path && e.db_path->filename() == "test.db") {
      warnings.push_back("staging databases are still named test.db — leftover test scaffolding in a directory users "
                         "are told to inspect");
      break;
    }

  if (warnings.empty()) out += "Warnings: none\n";
  else {
    out += "Warnings:\n";
    for (const auto& w : warnings) out += fmt::format("  ! {}\n", w);
  }
  return out;
}

hl::Result<void, std::string> run_status(const client::blocking::HlClient& client, std::string_view host, uint16_t port,
                                         std::string_view profile, std::ostream& out) {
  auto text = status_command(client, host, port, profile);
  if (!text) return hl::err(text.error());
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  // Flushing before the stream is tested brings out errors that buffering would hide until later,
  // such as a full disk behind a redirected output.
  out.flush();
  if (!out) return hl::err(std::string("failed to write the status report to standard output"));
  return {};
}

}  // namespace hl::sync::app
