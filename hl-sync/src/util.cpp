// Layout of the sync folder and discovery of peer databases.
#include "hl/sync/util.h"

#include <map>
#include <set>

#include "hl/models/debug_text.h"
#include "hl/models/log.h"
#include "fs_text.h"
#include "hl/platform/files.h"
#include "hl/platform/path_text.h"

namespace hl::sync {
namespace {

// Walks the sync folder, turns what it finds into RemoteDb records and reduces them to one
// database per device. list_remote_dbs starts at the root and goes through host and device
// folders, while find_remotes starts one level lower, at a folder that holds device folders. Both
// record links as refused and do not enter them. pick_device_db then splits the records into
// selected and skipped, with pick_largest_db deciding between several files of one device, and
// discover_peers merges both walks before a final selection.
constexpr std::string_view kTarget = "hl_sync::util";

using detail::os_error;
using detail::unicode_name;

bool hidden(const fs::path& name) {
  const auto& native = name.native();
  // Path characters are wide on Windows, so the dot is converted to the path's own character type.
  return !native.empty() && native.front() == fs::path::value_type('.');
}

// Lists a folder; entries that cannot be read are warned about with `what` and passed over.
template <class F>
std::error_code each_entry(const fs::path& dir, std::string_view what, F&& f) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A returned error means the folder could not be opened at all, and f was not called for any
  // entry.
  if (ec) return ec;
  while (it != end) {
    f(*it);
    it.increment(ec);
    if (ec) {
      log::warn(kTarget, "{}: skipping unreadable entry in {}: {}", what, quoted_path(dir), os_error(ec));
      // A failed increment leaves the iterator at its end, so the listing stops here; entries
      // already passed to f stay valid and the caller sees success.
      break;
    }
  }
  return {};
}

// Junctions too, on Windows.
bool is_link(const fs::directory_entry& e) { return platform::is_link(e.path()); }

bool is_dir(const fs::directory_entry& e) {
  std::error_code ec;
  // is_directory follows symbolic links, so the link test is needed to keep a linked folder from
  // passing as a real one. A failed query counts as no folder.
  return !is_link(e) && e.is_directory(ec);
}

bool is_file(const fs::directory_entry& e) {
  std::error_code ec;
  return !is_link(e) && e.is_regular_file(ec);
}

// A link that stands where a folder of the layout would be.
bool is_link_to_dir(const fs::directory_entry& e) {
  std::error_code ec;
  // status follows the link, so a dangling link or a link to a file gives false.
  return is_link(e) && fs::is_directory(e.status(ec));
}

uint64_t length_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  // The error value of file_size is the largest possible number, and passing it on would make an
  // unreadable file win as the biggest.
  return ec ? 0 : uint64_t(n);
}

bool starts_with_path(const fs::path& p, const fs::path& prefix) {
  auto a = p.begin(), b = prefix.begin();
  // Comparison goes by whole path elements: "h/dev1/a.db" starts with "h/dev1" but not with
  // "h/dev". A path shorter than the prefix does not match, and equal paths do.
  for (; b != prefix.end(); ++a, ++b)
    if (a == p.end() || a->native() != b->native()) return false;
  return true;
}

// The folder's own name, also for a path written with a trailing separator.
fs::path own_name(const fs::path& folder) {
  fs::path name = folder.filename();
  // For "a/b/" filename() is empty and the parent is "a/b", which gives "b".
  if (name.empty()) name = folder.parent_path().filename();
  return name;
}

}  // namespace

std::string display_path(const fs::path& p) { return platform::path_text_lossy(p); }

std::string link_refusal(const fs::path& p) {
  return fmt::format("{} is a symbolic link; links in the sync folder are not followed", display_path(p));
}

std::string quoted_path(const fs::path& p) { return models::debug_quoted(display_path(p)); }

bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

// The match is exact and case-sensitive: "x.db" passes, but "x.db.bak" does not, nor does a file
// named just ".db", which has no extension.
bool is_db_file_name(const fs::path& name) { return name.filename().extension() == fs::path(".db"); }

hl::Result<void, std::string> check_path_segment(std::string_view segment, std::string_view what) {
  bool bad = segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string_view::npos ||
             segment.find('\0') != std::string_view::npos;
  if (!bad) return {};
  return hl::err(fmt::format("Refusing {} {} as a folder name: it must be one plain path segment (not empty, \".\" "
                             "or \"..\", without \"/\" or NUL)",
                             what, models::debug_quoted(segment)));
}

hl::Result<std::vector<RemoteDb>, std::error_code> list_remote_dbs(const fs::path& folder) {
  std::vector<RemoteDb> out;
  std::error_code ec;
  (void)fs::status(folder, ec);
  // A status error gives an empty list rather than a failure, so pull_all then reports that there
  // are no databases.
  if (ec) return out;
  auto refuse = [&](std::string host, std::string dev, const fs::path& p) {
    out.push_back(RemoteDb{std::move(host), std::move(dev), p, 0, link_refusal(p)});
  };
  auto err = each_entry(folder, "list_remote_dbs", [&](const fs::directory_entry& host) {
    if (hidden(host.path().filename())) return;
    auto host_name = unicode_name(host.path().filename());
    if (!host_name) return;
    // A linked host folder is recorded with an empty device id, because its device folders are not
    // read.
    if (is_link_to_dir(host)) return refuse(*host_name, "", host.path());
    if (!is_dir(host)) return;
    auto host_err = each_entry(host.path(), "list_remote_dbs", [&](const fs::directory_entry& dev) {
      if (hidden(dev.path().filename())) return;
      auto dev_name = unicode_name(dev.path().filename());
      if (!dev_name) return;
      if (is_link_to_dir(dev)) return refuse(*host_name, *dev_name, dev.path());
      if (!is_dir(dev)) return;
      auto dev_err = each_entry(dev.path(), "list_remote_dbs", [&](const fs::directory_entry& file) {
        if (!is_db_file_name(file.path())) return;
        if (is_link(file)) return refuse(*host_name, *dev_name, file.path());
        if (!is_file(file)) return;
        std::error_code sec;
        uint64_t size = file.file_size(sec);
        out.push_back(RemoteDb{*host_name, *dev_name, file.path(), sec ? 0 : size});
      });
      // An unreadable device or host folder costs only its own entries; just a failure to open the
      // root folder is returned as an error.
      if (dev_err)
        log::warn(kTarget, "list_remote_dbs: cannot read device dir {}: {}", quoted_path(dev.path()), os_error(dev_err));
    });
    if (host_err)
      log::warn(kTarget, "list_remote_dbs: cannot read host dir {}: {}", quoted_path(host.path()), os_error(host_err));
  });
  if (err) return hl::unexpected(err);
  return out;
}

hl::Result<PeerSelection, std::error_code> find_remotes(const fs::path& folder, std::string_view device_id,
                                                        const std::optional<fs::path>& limit) {
  std::vector<fs::path> paths;
  std::vector<fs::path> links;  // device folders and files that are links, never entered or read
  auto err = each_entry(folder, "find_remotes", [&](const fs::directory_entry& dev) {
    if (hidden(dev.path().filename())) return;
    // Appending an empty element adds the trailing separator, so parent_path() in keep yields the
    // device folder here just as it does for a file inside one.
    if (is_link_to_dir(dev)) return links.push_back(dev.path() / "");
    if (!is_dir(dev)) return;
    auto sub = each_entry(dev.path(), "find_remotes", [&](const fs::directory_entry& file) {
      if (!is_db_file_name(file.path())) return;
      if (is_link(file))
        links.push_back(file.path());
      else
        paths.push_back(file.path());
    });
    if (sub) log::warn(kTarget, "find_remotes: skipping unreadable host dir {}: {}", quoted_path(dev.path()), os_error(sub));
  });
  if (err) return hl::unexpected(err);

  // A folder name that is not Unicode leaves the host name empty in the records, but its databases
  // are still listed.
  std::optional<std::string> host = unicode_name(own_name(folder));
  std::vector<RemoteDb> records;
  auto keep = [&](const fs::path& p, bool link) {
    // Only a device folder named exactly by this device's id is its own; a folder whose
    // name is not Unicode never is (it cannot be any device's id) and is left out below.
    // A linked device folder is written with a trailing separator: its name is the parent's.
    auto dev = unicode_name(p.parent_path().filename());
    if (!dev) return;
    if (*dev == device_id) return;
    // The limit may be a single file or a folder. A linked device folder is shorter than a file
    // path inside it, so such a limit leaves it out.
    if (limit && !starts_with_path(p, *limit)) return;
    fs::path shown = link && p.filename().empty() ? p.parent_path() : p;
    if (link)
      records.push_back(RemoteDb{host.value_or(""), *dev, shown, 0, link_refusal(shown)});
    else
      records.push_back(RemoteDb{host.value_or(""), *dev, p, length_or_zero(p)});
  };
  for (const fs::path& p : paths) keep(p, false);
  for (const fs::path& p : links) keep(p, true);
  return pick_device_db(std::move(records));
}

hl::Result<std::vector<fs::path>, std::error_code> find_remote_paths(const fs::path& folder,
                                                                     std::string_view device_id) {
  auto sel = find_remotes(folder, device_id, std::nullopt);
  if (!sel) return hl::unexpected(sel.error());
  std::vector<fs::path> out;
  for (const auto& r : sel->selected) out.push_back(r.path);
  return out;
}

std::optional<size_t> pick_largest_db(const std::vector<std::pair<fs::path, uint64_t>>& candidates) {
  // A "test.db" is passed over when a "sync.db" from the same folder is also a candidate, whatever
  // their sizes. That "sync.db" is itself eligible, so a list that is not empty always yields a
  // choice.
  auto eligible = [&](size_t i) {
    const fs::path& p = candidates[i].first;
    if (p.filename() != "test.db") return true;
    for (const auto& [q, size] : candidates)
      if (q.filename() == "sync.db" && q.parent_path().compare(p.parent_path()) == 0) return false;
    return true;
  };
  std::optional<size_t> choice;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!eligible(i)) continue;
    if (!choice) {
      choice = i;
      continue;
    }
    const auto& [path, size] = candidates[i];
    const auto& [best_path, best_size] = candidates[*choice];
    // On equal sizes the lower path wins, so the result does not depend on listing order. With
    // c/x.db at 30 bytes, b/x.db at 30 and a/x.db at 10, the choice moves from c to b and stays
    // there.
    if (size > best_size || (size == best_size && path.compare(best_path) <= 0)) choice = i;
  }
  return choice;
}

PeerSelection pick_device_db(std::vector<RemoteDb> records) {
  std::map<std::string, std::vector<RemoteDb>> groups;
  PeerSelection sel;
  for (auto& r : records) {
    if (r.refused) {
      // The reason is copied out before the record that holds it is moved away.
      std::string reason = *r.refused;
      sel.skipped.emplace_back(std::move(r), std::move(reason));
    } else {
      // Grouping is by device id alone, so the same id under two host folders competes for one
      // place.
      groups[r.device_id].push_back(std::move(r));
    }
  }
  for (auto& [dev, group] : groups) {
    std::vector<std::pair<fs::path, uint64_t>> cands;
    for (const auto& r : group) cands.emplace_back(r.path, r.size);
    size_t pick = pick_largest_db(cands).value_or(0);
    // This is a copy, because the log text and skip reasons below still need the chosen path and
    // size.
    RemoteDb chosen = group[pick];
    if (group.size() > 1) {
      std::string others = "[";
      bool first = true;
      for (size_t i = 0; i < group.size(); ++i) {
        if (i == pick) continue;
        if (!first) others += ", ";
        first = false;
        others += models::debug_quoted(fmt::format("{} ({} bytes)", display_path(group[i].path), group[i].size));
      }
      others += "]";
      log::warn(kTarget, "device_id {} appears under {} folders; using largest {} ({} bytes), skipping: {}", dev,
                group.size(), display_path(chosen.path), chosen.size, others);
      // The losers are moved out only now, after the log text has read their paths and sizes.
      for (size_t i = 0; i < group.size(); ++i)
        if (i != pick)
          sel.skipped.emplace_back(std::move(group[i]),
                                   fmt::format("duplicate device_id {}; kept larger {}", dev, display_path(chosen.path)));
    }
    sel.selected.push_back(std::move(chosen));
  }
  // Groups come out in device id order; sorting by host name first gives callers a fixed order
  // that does not depend on how the folder was listed.
  std::sort(sel.selected.begin(), sel.selected.end(), [](const RemoteDb& a, const RemoteDb& b) {
    if (a.hostname != b.hostname) return a.hostname < b.hostname;
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    return path_less(a.path, b.path);
  });
  std::sort(sel.skipped.begin(), sel.skipped.end(),
            [](const auto& a, const auto& b) { return path_less(a.first.path, b.first.path); });
  return sel;
}

hl::Result<PeerSelection, std::error_code> discover_peers(const fs::path& folder, std::string_view device_id,
                                                          const std::optional<fs::path>& sync_db) {
  // With a given database only the two-level search runs, so folder must then be the one that
  // holds the device folders.
  if (sync_db) return find_remotes(folder, device_id, sync_db);
  auto three = list_remote_dbs(folder);
  if (!three) return hl::unexpected(three.error());
  std::vector<RemoteDb> all;
  // list_remote_dbs does not know this device's id, so its own databases are removed here;
  // find_remotes does that itself.
  for (auto& r : *three)
    if (r.device_id != device_id) all.push_back(std::move(r));
  auto two = find_remotes(folder, device_id, std::nullopt);
  if (!two) return hl::unexpected(two.error());
  for (auto& r : two->selected) all.push_back(std::move(r));
  // Skipped records go back in too: refused ones are skipped again for their stored reason, while
  // duplicates compete anew against the files from the other walk.
  for (auto& [r, reason] : two->skipped) all.push_back(std::move(r));
  return pick_device_db(std::move(all));
}

}  // namespace hl::sync
