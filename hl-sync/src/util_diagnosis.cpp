// Diagnosis of the sync folder: every entry classified, database summaries, pull hints.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>

#include "hl/platform/files.h"
#include "hl/datastore/schema.h"
#include "hl/datastore/sqlite.h"
#include "hl/sync/util.h"
#include "fs_text.h"

namespace hl::sync {
namespace {

using detail::unicode_name;

// Sorts what lies in a sync folder into peer databases, this device's own staging files and things
// pull cannot use, and turns the result into text. classify_sync_dir starts from list_remote_dbs,
// then walks the folder itself to add what that listing left out; both steps append to one
// Classifier and the rows leave it sorted by path. pull_hints runs that classification, compares
// it with the files a pull chose and prints rows through format_sync_dir_entry. An empty optional
// means unknown or not applicable throughout, and an entry without db_path is kept out of the
// hints about databases. summarize_peer_db stands apart and reads one database without writing to
// it.
std::optional<uint64_t> length_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return uint64_t(n);
}

// Gathers rows from both steps of classify_sync_dir. It holds the device id by reference, so the
// caller's optional must outlive it.
struct Classifier {
  const std::optional<std::string>& device_id;
  std::vector<SyncDirEntry> out;

  // A database file met by the folder's own walk. A file whose folder name is not Unicode
  // names no device, so it is never this device's own.
  void db_file(const fs::path& path, DbLayout layout, std::optional<std::string> host, std::optional<std::string> dev) {
    SyncDirEntry e;
    e.size = length_of(path);
    e.path = path;
    e.db_path = path;
    e.hostname = std::move(host);
    e.layout = layout;
    // Compared before dev is moved into the entry on the next line; afterwards dev no longer holds
    // the id. Without a device_id nothing counts as own and the file becomes a Peer.
    bool own = device_id && dev && *dev == *device_id;
    e.device_id = std::move(dev);
    if (own) {
      e.kind = EntryKind::OwnStaging;
      e.reason = "own device_id, excluded from pull";
    } else {
      e.kind = EntryKind::Peer;
    }
    out.push_back(std::move(e));
  }
};

// Lists a folder whole or fails.
hl::Result<std::vector<fs::directory_entry>, std::error_code> list_all(const fs::path& dir) {
  std::vector<fs::directory_entry> v;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return hl::unexpected(ec);
  while (it != end) {
    v.push_back(*it);
    it.increment(ec);
    // A failed increment turns the iterator into the end, so without this check a half-read folder
    // would pass for a complete one.
    if (ec) return hl::unexpected(ec);
  }
  return v;
}

}  // namespace

std::string_view kind_label(EntryKind k) {
  switch (k) {
    case EntryKind::Peer: return "peer";
    case EntryKind::OwnStaging: return "own-staging";
    case EntryKind::Unrecognised: return "unrecognised";
  }
  // Reached by a value outside the enumerators, which a cast could produce; the switch returns for
  // the three named ones.
  return "unrecognised";
}

std::string_view layout_label(std::optional<DbLayout> l) {
  if (!l) return "-";
  return *l == DbLayout::TwoLevel ? "2-level" : "3-level";
}

// Returns one row per finding, or the error of the first folder that could not be listed: one
// unreadable host or device folder fails the whole classification instead of leaving a gap in it.
hl::Result<std::vector<SyncDirEntry>, std::error_code> classify_sync_dir(const fs::path& folder,
                                                                         const std::optional<std::string>& device_id) {
  auto listed = list_remote_dbs(folder);
  if (!listed) return hl::unexpected(listed.error());
  std::set<fs::path> selected;
  // The same choice that pull_hints' reader sees as kept: a listed peer absent from this set lost
  // to another database of its device and gets the duplicate reason below.
  for (const auto& r : pick_device_db(*listed).selected) selected.insert(r.path);
  std::set<fs::path> known;
  std::set<std::string> hosts;
  for (const auto& r : *listed) {
    known.insert(r.path);
    // Host folders the listing already went through. The walk below adds just the databases lying
    // directly in them, so their device folders do not appear twice.
    hosts.insert(r.hostname);
  }
  Classifier c{device_id, {}};
  for (const auto& r : *listed) {
    SyncDirEntry e;
    e.size = r.size;
    e.path = r.path;
    e.db_path = r.path;
    e.hostname = r.hostname;
    e.device_id = r.device_id;
    e.layout = DbLayout::ThreeLevel;
    if (r.refused) {
      e.kind = EntryKind::Unrecognised;
      e.reason = *r.refused;
      // Clearing db_path keeps a refused file out of the duplicate groups in pull_hints, while
      // path still tells the user where it lies.
      e.db_path.reset();
    } else if (device_id && *device_id == r.device_id) {
      e.kind = EntryKind::OwnStaging;
      e.reason = "own device_id, excluded from pull";
    } else {
      // A duplicate that lost the selection stays a Peer and keeps its db_path; the reason alone
      // marks it, and pull_hints can still list it as not selected.
      e.kind = EntryKind::Peer;
      if (!selected.count(r.path))
        e.reason = fmt::format("duplicate device_id {}; pull keeps the largest db only (#683)", r.device_id);
    }
    c.out.push_back(std::move(e));
  }

  // Used at both successful exits. It moves the rows out, so c.out must not be used after the
  // call.
  auto sort_out = [&] {
    std::sort(c.out.begin(), c.out.end(), [](const SyncDirEntry& a, const SyncDirEntry& b) {
      return path_less(a.path, b.path);
    });
    return std::move(c.out);
  };
  std::error_code ec;
  (void)fs::status(folder, ec);
  // When the folder's own status cannot be read, as when it is missing, the walk is skipped and
  // the listed rows are returned instead of an error.
  if (ec) return sort_out();
  auto top = list_all(folder);
  if (!top) return hl::unexpected(top.error());
  for (const auto& entry : *top) {
    const fs::path& p = entry.path();
    fs::path name = p.filename();
    std::error_code sec;
    // A link at the top is listed with its refusal by the walk above; none is entered here.
    if (platform::is_link(entry.path())) continue;
    // A failed status is neither a regular file nor a directory, so such an entry drops out below
    // without a row.
    auto st = entry.status(sec);
    if (fs::is_regular_file(st)) {
      SyncDirEntry e;
      e.path = p;
      e.kind = EntryKind::Unrecognised;
      if (is_db_file_name(p)) {
        e.reason = "database at sync root; expected {device_id}/*.db or {hostname}/{device_id}/*.db";
        // No device_id is set here, since no folder names one. That keeps the file out of the
        // device groups in pull_hints, although it has a db_path.
        e.db_path = p;
        e.size = length_of(p);
      } else {
        e.reason = "not a database";
      }
      c.out.push_back(std::move(e));
      continue;
    }
    if (!fs::is_directory(st)) continue;
    // Tested after the regular files, so a dot file at the root still gets a row while a dot
    // folder is passed over whole.
    if (!name.native().empty() && name.native()[0] == '.') continue;
    auto uname = unicode_name(name);
    auto children = list_all(p);
    if (!children) return hl::unexpected(children.error());
    // The folder is a known host, yet a database directly inside it reads as the two-level layout,
    // where the same folder name is the device id.
    if (uname && hosts.count(*uname)) {
      for (const auto& child : *children) {
        std::error_code cec;
        if (fs::is_regular_file(child.status(cec)) && is_db_file_name(child.path()) && !known.count(child.path()))
          c.db_file(child.path(), DbLayout::TwoLevel, std::nullopt, uname);
      }
      continue;
    }
    // An unknown folder may follow either layout or both: databases directly inside make its name
    // a device id, and subfolders make it a host name.
    std::vector<fs::path> subdirs, dbs;
    for (const auto& child : *children) {
      std::error_code cec;
      if (platform::is_link(child.path())) continue;
      if (child.is_directory(cec))
        subdirs.push_back(child.path());
      else if (is_db_file_name(child.path()))
        dbs.push_back(child.path());
    }
    for (const auto& db : dbs) c.db_file(db, DbLayout::TwoLevel, std::nullopt, uname);
    for (const auto& sub : subdirs) {
      auto inner = list_all(sub);
      if (!inner) return hl::unexpected(inner.error());
      auto dev = unicode_name(sub.filename());
      bool any = false;
      for (const auto& f : *inner)
        if (is_db_file_name(f.path())) {
          any = true;
          c.db_file(f.path(), DbLayout::ThreeLevel, uname, dev);
        }
      if (!any) {
        SyncDirEntry e;
        e.path = sub;
        e.kind = EntryKind::Unrecognised;
        e.layout = DbLayout::ThreeLevel;
        e.reason = "hostname/device_id folder with no .db";
        e.hostname = uname;
        e.device_id = dev;
        c.out.push_back(std::move(e));
      }
    }
    // A folder with an empty subfolder does not get here; the subfolder already has its own row
    // above.
    if (dbs.empty() && subdirs.empty()) {
      SyncDirEntry e;
      e.path = p;
      e.kind = EntryKind::Unrecognised;
      e.reason = "directory with no database";
      e.device_id = uname;
      c.out.push_back(std::move(e));
    }
  }
  return sort_out();
}

// Divides by 1024 until the value drops below it: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
// TB is the last unit, so 5 * 2^50 bytes print as "5120.0 TB".
std::string human_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = double(bytes) / 1024.0;
  size_t u = 0;
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

// One line, or two when the entry has a reason. An unknown size or layout prints as "-".
std::string format_sync_dir_entry(const SyncDirEntry& e) {
  std::string size = e.size ? human_size(*e.size) : "-";
  std::string line =
      fmt::format("  [{:<12} {}] {}  {}", kind_label(e.kind), layout_label(e.layout), display_path(e.path), size);
  if (e.reason) line += fmt::format("\n    not pulled: {}", *e.reason);
  return line;
}

hl::Result<PeerDbSummary, std::string> summarize_peer_db(const fs::path& path) {
  namespace sq = datastore::sqlite;
  std::error_code ec;
  // The immutable open of an existing file creates nothing; a missing file fails as a
  // plain read-only open would.
  if (!fs::exists(path, ec))
    return hl::err(fmt::format("failed to open {} read-only: unable to open database file", display_path(path)));
  auto conn = datastore::open_read_only_immutable(path);
  if (!conn) return hl::err(fmt::format("failed to open {} read-only: {}", display_path(path), conn.error().text()));
  // The left join keeps buckets without events: COUNT(events.id) skips the joined null and gives
  // 0, and MAX gives null, which is read as no end time below.
  auto st = conn->prepare(
      "SELECT buckets.name, buckets.hostname,\n"
      "                    COUNT(events.id),\n"
      "                    MAX(events.endtime)\n"
      "             FROM buckets\n"
      "             LEFT JOIN events ON events.bucketrow = buckets.id\n"
      "             GROUP BY buckets.id");
  if (!st) return hl::err(fmt::format("schema query failed on {}: {}", display_path(path), st.error().text()));
  PeerDbSummary s;
  std::optional<int64_t> newest;
  for (;;) {
    // Two levels of result: an error from the step itself, and a false value once the rows are
    // used up.
    auto row = st->step();
    if (!row) return hl::err(row.error().text());
    if (!*row) break;
    auto name = st->column_text_strict(0);
    auto host = st->column_text_strict(1);
    auto count = st->column_int64_strict(2);
    if (!name || !host || !count) return hl::err(std::string("Invalid column type in bucket summary row"));
    std::optional<int64_t> end;
    if (!st->column_is_null(3)) {
      end = st->column_int64_strict(3);
      if (!end) return hl::err(std::string("Invalid column type in bucket summary row"));
    }
    s.buckets.emplace_back(std::string(*name), *count);
    // Peer files hold any numbers: a sum past the 64-bit range saturates.
    if (__builtin_add_overflow(s.event_count, *count, &s.event_count))
      s.event_count = *count > 0 ? INT64_MAX : INT64_MIN;
    // The first bucket that names a real host decides; empty names and "unknown" are passed over,
    // and hostname stays unset if nothing else is found.
    if (!s.hostname && !host->empty() && *host != "unknown") s.hostname = std::string(*host);
    if (end && (!newest || *end > *newest)) newest = end;
  }
  s.bucket_count = s.buckets.size();
  if (newest) {
    // Splits the end time into seconds and a remainder: 1'500'000'000 gives 1 and 500'000'000.
    // Division truncates towards zero, so a negative time can leave a negative remainder, which
    // does not fit the unsigned argument; newest then stays unset.
    int64_t secs = *newest / 1'000'000'000, rem = *newest % 1'000'000'000;
    if (rem >= 0) s.newest = models::DateTime::from_parts(secs, uint32_t(rem));
  }
  return s;
}

// Never fails towards the caller: a folder that cannot be classified yields a single line with the
// error. With chosen files it lists the peers left over, with none it lists every entry, and
// either way the devices found more than once follow.
std::vector<std::string> pull_hints(const fs::path& folder, const std::optional<std::string>& device_id,
                                    const std::vector<fs::path>& chosen) {
  auto entries = classify_sync_dir(folder, device_id);
  if (!entries) return {fmt::format("Could not scan sync dir {}: {}", display_path(folder), detail::os_error(entries.error()))};
  std::vector<std::string> lines;
  std::set<fs::path> picked(chosen.begin(), chosen.end());
  if (!chosen.empty()) {
    // Pointers into entries, which is not changed again before the function returns.
    std::vector<const SyncDirEntry*> left;
    for (const auto& e : *entries)
      if (e.kind == EntryKind::Peer && e.db_path && !picked.count(*e.db_path) &&
          (device_id || e.layout != DbLayout::TwoLevel))
        left.push_back(&e);
    if (!left.empty()) {
      lines.push_back(fmt::format("Found {} peer db(s) that pull did not select:", left.size()));
      for (const auto* e : left) lines.push_back(format_sync_dir_entry(*e));
    }
  } else {
    lines.push_back(fmt::format("Found 0 remote db files to pull from {}. Zero peers in a configured sync dir is usually "
                                "a layout or setup problem, not a no-op.",
                                display_path(folder)));
    if (entries->empty())
      lines.push_back("  (sync directory is empty aside from what this process creates)");
    else
      for (const auto& e : *entries) lines.push_back(format_sync_dir_entry(e));
  }
  // Own staging files are grouped too, since kind is not tested. The map orders the lines by
  // device id, so the output is stable.
  std::map<std::string, std::vector<const SyncDirEntry*>> by_device;
  for (const auto& e : *entries)
    if (e.device_id && e.db_path) by_device[*e.device_id].push_back(&e);
  for (const auto& [dev, group] : by_device) {
    if (group.size() < 2) continue;
    std::vector<std::string> names;
    // A two-level entry has no hostname, so its path stands in for it.
    for (const auto* e : group) names.push_back(e->hostname ? *e->hostname : display_path(e->path));
    lines.push_back(fmt::format("device_id {} appears under {} folders: {} \u2014 pulling both can truncate history (see "
                                "#683)",
                                dev, group.size(), fmt::join(names, ", ")));
  }
  return lines;
}

}  // namespace hl::sync
