// Folder names, the testing layout, recovery markers, and the resolution of a module folder
// with the reconciliation and migration of its misplaced Roaming twin.
#include "hl/models/debug_text.h"
#include "hl/server/dirs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "dirs_internal.h"
#include "dirs_migration.h"
#include "hl/platform/descriptors.h"
#include "hl/platform/file_lock.h"
#include "hl/platform/files.h"
#include "hl/platform/install.h"
#include "hl/platform/system.h"
#include "hl/datastore/sqlite.h"
#include "hl/models/json.h"
#include "hl/models/log.h"
#include "hl/platform/known_folders.h"
#include "hl/server/config.h"
#include "hl/models/text.h"
#include "hl/models/os_error.h"
#include "hl/models/product.h"

namespace hl::server::dirs {

using internal::kTarget;
using internal::listing;
using internal::name_text;

namespace {

// Joins a module folder's name and a tag into a marker's name, as in
// "hl-server-ng.recovery-pending-local-wins". Markers lie beside the folder, not in it, so
// renaming the folder leaves them in place.
constexpr std::string_view kMarkerInfix = ".recovery-pending-";
constexpr std::string_view kLocalWins = "local-wins";
constexpr std::string_view kDataFoldersDocs = "https://hourloom.app/docs/data-folders";

// Set once a migration of the default product folder put a database in place.
std::atomic<bool> RECOVERY_RECORDED{false};

// Holds one decision per target folder for the life of the process, so the folder in use does not
// change halfway through a run. `mu` guards `entries`.
struct ReconciledCache {
  std::mutex mu;
  std::vector<std::pair<fs::path, fs::path>> entries;  // (target, folder in use)
};
// Never deleted, so threads still running at exit can use it.
ReconciledCache& reconciled_cache() {
  static ReconciledCache* c = new ReconciledCache();
  return *c;
}

// "a/b/" and "a/b" name the same folder.
fs::path strip_trailing(fs::path p) {
  while (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Trailing separators go first, since otherwise the suffix would be attached to an empty last
// component. "x/hl-server-ng/" with ".migration-lock" gives "x/hl-server-ng.migration-lock".
fs::path sibling(const fs::path& p, std::string_view suffix) {
  fs::path s = strip_trailing(p);
  return s.parent_path() / (name_text(s) + std::string(suffix));
}

bool is_folder(const fs::path& p) {  // links to folders count
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Does not follow links, so a dangling link counts as existing and its name as taken.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Neither a folder nor a link.
bool is_plain_entry(const fs::directory_entry& e) {
  std::error_code ec;
  auto st = e.symlink_status(ec);
  return !ec && st.type() != fs::file_type::directory && st.type() != fs::file_type::symlink;
}

// The patterns are sought anywhere in the lowercased name, so "Sqlite-Testing.db" matches. Only
// the folder's direct entries are looked at, and a folder that cannot be read counts as holding
// none.
bool holds_testing_files(const fs::path& folder) {
  static constexpr std::string_view kPatterns[] = {"peewee-sqlite-testing", "sqlite-testing", "settings-testing",
                                                   "config-testing",        "-testing.db",    "-testing.toml",
                                                   "-testing.json",         "_testing_"};
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_plain_entry(*it)) continue;
    std::string name = models::to_lower_ascii(name_text(it->path()));
    for (auto pat : kPatterns)
      if (name.find(pat) != std::string::npos) return true;
  }
  return false;
}

std::string io_error(const std::error_code& ec) { return models::os_error(ec); }

std::string exists_debug(const hl::Result<bool, std::string>& r) {
  if (!r) return "Err(" + r.error() + ")";
  return *r ? "Ok(true)" : "Ok(false)";
}

std::string rank_debug(const hl::Result<HistoryRank, std::string>& r) {
  if (!r) return "Err(" + r.error() + ")";
  return "Ok(" + r->debug_string() + ")";
}

// A missing file is a plain false here; an error means the answer is unknown, for example for lack
// of permission. choose_module_dir relies on that difference.
hl::Result<bool, std::string> try_exists(const fs::path& p) {
  std::error_code ec;
  bool e = fs::exists(p, ec);
  if (ec) return hl::err(io_error(ec));
  return e;
}

hl::Result<void, std::string> fsync_path(const fs::path& p) {
  if (std::error_code e = platform::sync_path(p)) return hl::err(models::os_error(e));
  return {};
}

// A remove whose failure is ignored on purpose: the caller goes on either way.
void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

namespace internal {

std::string name_text(const fs::path& p) { return models::utf8_lossy_per_byte(strip_trailing(p).filename().string()); }

// Entries named as migration leftovers are hidden, so that the remains of a migration do not make
// a folder look filled. A missing or unreadable folder gives an empty list, and an error on the
// way ends the list early. has_entries and has_database_file see folders through this filter.
std::vector<fs::directory_entry> listing(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = name_text(it->path());
    if (name.find(".migrating-") != std::string::npos || name.find(".migrated-") != std::string::npos ||
        name.find(".pre-migration-") != std::string::npos)
      continue;
    // An entry that vanished since the folder was read is skipped; the status is taken without
    // following links, so a dangling link stays in the list.
    std::error_code sec;
    it->symlink_status(sec);
    if (sec) continue;
    out.push_back(*it);
  }
  return out;
}

}  // namespace internal

// Returns the size of the written file, not the source's. Faithfulness is not judged here:
// copy_dir_verified compares the contents after every copy.
hl::Result<uint64_t, std::string> plain_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return hl::err(io_error(ec));
  auto size = fs::file_size(to, ec);
  if (ec) return hl::err(io_error(ec));
  return static_cast<uint64_t>(size);
}

hl::Result<void, std::string> plain_rename(const fs::path& from, const fs::path& to) {
  if (auto r = platform::replace_by_rename(from, to); !r) return hl::err(models::os_error(r.error()));
  return {};
}

// ---- Names ----

std::optional<fs::path> local_app_data_dir() { return platform::known_folders()->local_app_data(); }
std::optional<fs::path> roaming_app_data_dir() { return platform::known_folders()->roaming_app_data(); }

// An unknown folder is left out, so the list may be empty; callers that loop over it then find
// nothing.
std::vector<fs::path> base_folders() {
  std::vector<fs::path> out;
  if (auto l = local_app_data_dir()) out.push_back(*l);
  if (auto r = roaming_app_data_dir()) out.push_back(*r);
  return out;
}

// Decides from the disk whether the testing profile still lives in the default product folder.
// Testing-named files are sought in that folder, in the folders directly inside it, and in the
// backups that recovery markers name.
bool testing_files_in_default_folder(std::string_view profile, const std::vector<fs::path>& bases) {
  if (profile != models::kTestingProfile) return false;
  // Both bases are checked before either is searched, so a separate testing folder in Roaming
  // overrules testing files found in Local.
  for (const auto& base : bases)
    if (is_folder(base / models::product_folder_name(models::kTestingProfile))) return false;
  for (const auto& base : bases) {
    fs::path d = base / models::kProductFolder;
    if (!is_folder(d)) continue;
    if (holds_testing_files(d)) return true;
    std::error_code ec;
    fs::directory_iterator it(d, ec), end;
    if (ec) continue;
    // The paths are collected first because each folder is matched against the names of all its
    // neighbours, where its markers lie.
    std::vector<fs::path> entries;
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& p : entries) {
      if (!is_folder(p)) continue;
      if (holds_testing_files(p)) return true;
      std::string prefix = name_text(p) + std::string(kMarkerInfix);
      for (const auto& m : entries) {
        std::string mname = name_text(m);
        if (!mname.starts_with(prefix) || mname.find(".tmp-") != std::string::npos) continue;
        auto record = read_recovery_sources(m);
        // The record must name this very folder as the chosen one; an unreadable marker is passed
        // over.
        if (!record || !same_path(record->chosen_database, p)) continue;
        // After a migration the former Local files lie in the backup, so without this look the
        // layout would no longer be recognised once the Roaming copy had taken their place.
        if (holds_testing_files(record->local_backup)) return true;
      }
    }
  }
  return false;
}

bool legacy_testing_layout(std::string_view profile) {
  return testing_files_in_default_folder(profile, base_folders());
}

std::string profile_dir_name(std::string_view profile) {
  // The profile is tested first to spare other profiles the folder lookups.
  if (profile == models::kTestingProfile && legacy_testing_layout(profile)) return std::string(models::kProductFolder);
  return models::product_folder_name(profile);
}

std::string db_file_name(std::string_view profile) {
  return legacy_testing_layout(profile) ? "sqlite-testing.db" : "sqlite.db";
}

// ---- Recovery markers ----

std::string new_uuid() {
  unsigned char b[16];
  if (!platform::random_bytes(b)) {
    // Only names are made from these; unique_sibling still keeps them apart.
    static std::atomic<uint64_t> counter{0};
    // The process id fills the upper half and the time the lower, while the counter makes two
    // calls within the same second differ.
    uint64_t mix = static_cast<uint64_t>(::time(nullptr)) ^ (static_cast<uint64_t>(platform::process_id()) << 32) ^
                   (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    // The eight bytes of `mix` are used twice; the XOR with the index keeps the second half from
    // repeating the first, as bytes 0 and 8 then differ by 8.
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(mix >> ((i % 8) * 8)) ^ static_cast<unsigned char>(i);
  }
  // Sets the version and variant bits of a version 4 UUID, leaving the other bits random: 0xFF
  // becomes 0x4F in byte 6 and 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// The local time makes the names readable and sortable, and the UUID keeps apart two made within
// the same second.
std::string backup_stamp() {
  return platform::format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S") + "-" + new_uuid();
}

// The record is written to a temporary file and renamed, so a marker appears under its name
// complete or not at all. `rename` is a parameter so that a caller can supply the step.
hl::Result<void, std::string> write_recovery_sources(const fs::path& marker, const RecoverySources& record,
                                                     const RenameFn& rename) {
  fs::path tmp = marker;
  // replace_extension swaps the whole part after the last dot, so
  // "hl-server-ng.recovery-pending-local-wins" becomes "hl-server-ng.tmp-" and a UUID. That name
  // lacks the marker prefix, so an unfinished file is not taken for a marker.
  tmp.replace_extension("tmp-" + new_uuid());
  // Tested before anything is written, because JSON text must be UTF-8 while a path may hold other
  // bytes.
  for (const std::string* p : {&record.chosen_database, &record.local_backup, &record.roaming_backup})
    if (!models::valid_utf8(*p)) return hl::err(fmt::format("path {} is not valid unicode", models::debug_quoted(*p)));
  if (record.roaming_original && !models::valid_utf8(*record.roaming_original))
    return hl::err(fmt::format("path {} is not valid unicode", models::debug_quoted(*record.roaming_original)));
  // Members in the record's order (which is also their name order), two-space indentation.
  models::Json doc = {{"chosen_database", record.chosen_database},
                      {"local_backup", record.local_backup},
                      {"roaming_backup", record.roaming_backup},
                      {"roaming_original", record.roaming_original ? models::Json(*record.roaming_original)
                                                                   : models::Json(nullptr)}};
  std::string json = doc.dump(2);

  if (auto w = platform::write_file(tmp, json); !w) return hl::err(models::os_error(w.error().error));
  // The temporary file is removed when the rename fails; the rename's error is the one returned,
  // whatever becomes of the removal.
  if (auto r = rename(tmp, marker); !r) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return r;
  }
  return fsync_path(marker);
}

hl::Result<RecoverySources, std::string> read_recovery_sources(const fs::path& marker) {
  auto content = platform::read_file(marker);
  if (!content) return hl::err(models::os_error(content.error().error));
  if (!models::valid_utf8(*content)) return hl::err(std::string("stream did not contain valid UTF-8"));
  std::istringstream in(*content);
  auto r = RecoverySources::deserialize(in);
  if (!r) return hl::err(r.error().text());
  return std::move(*r);
}

// ---- Resolution ----

bool same_path(const fs::path& a, const fs::path& b) { return strip_trailing(a) == strip_trailing(b); }

// The first call for a target decides between it and its Roaming twin through
// reconcile_misplaced_dir, and later calls reuse that decision. When the Roaming folder is unknown
// there is nothing to reconcile and the target is used directly.
Startup<fs::path> ensure_dir(const fs::path& base, std::string_view product, std::string_view module) {
  fs::path target = base / product / module;
  fs::path in_use = target;
  if (auto roaming = roaming_app_data_dir()) {
    fs::path misplaced = *roaming / product / module;
    auto& cache = reconciled_cache();
    // Held during the whole reconciliation, so a second thread asking for the same folder waits
    // and then finds the entry instead of starting another migration.
    std::lock_guard lk(cache.mu);
    auto it = std::find_if(cache.entries.begin(), cache.entries.end(),
                           [&](const auto& e) { return same_path(e.first, target); });
    if (it != cache.entries.end()) {
      in_use = it->second;
    } else {
      Reconciled r = reconcile_misplaced_dir(target, misplaced, plain_copy);
      // Just the default product folder raises the process-wide flag; a migration under another
      // product name is not announced this way.
      if (r.recorded && product == models::kProductFolder) {
        RECOVERY_RECORDED.store(true, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
      }
      in_use = r.in_use;
      // Stored after a failed migration as well, so this process stays with the folder it was
      // given and the next start tries again.
      cache.entries.emplace_back(target, in_use);
    }
  }
  std::error_code ec;
  // Runs for cached folders too, so one deleted during the run is created again.
  fs::create_directories(in_use, ec);
  if (ec) return fatal("Unable to create dir: " + models::os_error_debug(ec.value()));
  return in_use;
}

Startup<std::optional<fs::path>> get_data_dir(std::string_view profile) {
  auto local = local_app_data_dir();
  // An unknown Local folder is a success without a value, which lets the caller decide whether
  // that is fatal.
  if (!local) return std::optional<fs::path>();
  auto dir = ensure_dir(*local, profile_dir_name(profile), kServerModule);
  if (!dir) return hl::unexpected(dir.error());
  return std::optional<fs::path>(std::move(*dir));
}

Startup<std::optional<fs::path>> get_data_dir() { return get_data_dir(get_profile()); }
// Configuration and data share one folder, so this is the same lookup as get_data_dir.
Startup<std::optional<fs::path>> get_config_dir() { return get_data_dir(get_profile()); }

// Makes the same choice as the first ensure_dir call would, but takes no lock and ignores the
// cache, so its answer follows the disk as it is now.
fs::path module_dir_path(const fs::path& base, std::string_view product, std::string_view module) {
  fs::path target = base / product / module;
  if (auto roaming = roaming_app_data_dir()) {
    fs::path misplaced = *roaming / product / module;
    if (choose_module_dir(target, misplaced)) return misplaced;
  }
  return target;
}

std::string HistoryRank::debug_string() const {
  // A database with events prints like "(Some(1700000000), 42)", one without as "(None, 0)".
  return fmt::format("({}, {})", latest_start ? fmt::format("Some({})", *latest_start) : "None", event_count);
}

// Measures how recent and how long the history in a database is. Every failure is returned as an
// error and not as a low rank, so a damaged file cannot be mistaken for an empty one.
hl::Result<HistoryRank, std::string> history_rank(const fs::path& folder, std::string_view file_name) {
  namespace sq = hl::datastore::sqlite;
  fs::path file = folder / file_name;
  // Opened read-only because this is an inspection; the connection stays within this call, so it
  // needs no mutex of its own.
  auto conn = sq::Connection::open(file.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return hl::err(conn.error().text());
  auto check = conn->prepare("PRAGMA quick_check");
  if (!check) return hl::err(check.error().text());
  auto row = check->step();
  if (!row) return hl::err(row.error().text());
  if (!*row) return hl::err(std::string("quick_check returned no row"));
  // SQLite answers a sound database with the single row "ok"; anything else in the first row
  // describes a problem.
  auto answer = check->column_text_strict(0);
  if (!answer || *answer != "ok")
    return hl::err(fmt::format("quick_check reported: {}", answer ? std::string(*answer) : "a value that is not text"));

  auto stmt = conn->prepare("SELECT MAX(starttime), COUNT(*) FROM events");
  if (!stmt) return hl::err(stmt.error().text());
  auto r = stmt->step();
  if (!r) return hl::err(r.error().text());
  if (!*r) return hl::err(std::string("Query returned no rows"));
  HistoryRank rank;
  // MAX over an empty table is NULL while COUNT is 0, so a database without events keeps
  // latest_start empty.
  if (!stmt->column_is_null(0)) {
    auto v = stmt->column_int64_strict(0);
    if (!v) return hl::err(std::string("Invalid column type at index 0"));
    rank.latest_start = *v;
  }
  auto count = stmt->column_int64_strict(1);
  // Negative counts are refused before the cast to an unsigned type.
  if (!count || *count < 0) return hl::err(std::string("Invalid column type at index 1"));
  rank.event_count = static_cast<uint64_t>(*count);
  return rank;
}

// The name must end in ".db", so side files such as "sqlite.db-wal" do not count, and neither do
// folders or links with such a name.
bool has_database_file(const fs::path& folder) {
  for (const auto& e : listing(folder)) {
    std::string name = name_text(e.path());
    if (is_plain_entry(e) && name.size() >= 3 && name.compare(name.size() - 3, 3, ".db") == 0) return true;
  }
  return false;
}

bool has_entries(const fs::path& folder) { return !listing(folder).empty(); }

// Returns true when the Roaming copy should be used. A recorded decision for Local comes first,
// then the databases, then whether the folders hold anything. Nothing on disk is moved here, and
// every doubtful case keeps Local.
bool choose_module_dir(const fs::path& target, const fs::path& misplaced) {
  // The file name follows the stored profile, not the two paths, so the profile has to be set
  // before this is called.
  const std::string file = db_file_name(get_profile());
  const fs::path local_wins = sibling(target, std::string(kMarkerInfix) + std::string(kLocalWins));
  const bool t_db = has_database_file(target);
  if (t_db) {
    std::error_code ec;
    // Either mark settles the matter for Local while it has a database, so newer events appearing
    // in Roaming later do not reopen the choice.
    if (fs::is_regular_file(local_wins, ec) || exists_no_follow(target / kRecoverySelectedFile)) return false;
  }
  const bool m_db = has_database_file(misplaced);
  if (t_db && m_db) {
    auto t_exists = try_exists(target / file);
    auto m_exists = try_exists(misplaced / file);
    if (!t_exists || !m_exists) {
      hl::log::warn(kTarget, "Cannot locate {} in {} and {}: target={}, misplaced={}; keeping Local", file,
                    target.string(), misplaced.string(), exists_debug(t_exists), exists_debug(m_exists));
      return false;
    }
    // At most one side has this profile's file, and that side wins. With target false and
    // misplaced true the result is true; when neither has it the result is false and Local stays.
    if (!(*t_exists && *m_exists)) return !*t_exists && *m_exists;
    auto t_rank = history_rank(target, file);
    auto m_rank = history_rank(misplaced, file);
    if (!t_rank || !m_rank) {
      hl::log::warn(kTarget,
                    "Cannot compare {} in {} and {}: target={}, misplaced={}; keeping Local, not treating unreadable "
                    "history as empty",
                    file, target.string(), misplaced.string(), rank_debug(t_rank), rank_debug(m_rank));
      return false;
    }
    // Strictly greater, so equal histories stay with Local.
    bool use_misplaced = *m_rank > *t_rank;
    hl::log::info(kTarget, "choose_module_dir: {}: target rank={}, misplaced rank={}, choice={}", file,
                  t_rank->debug_string(), m_rank->debug_string(), use_misplaced ? "Misplaced" : "Target");
    return use_misplaced;
  }
  if (t_db) return false;
  if (m_db) return true;
  // Without a database on either side, anything in Local is enough to keep it; Roaming wins only
  // when Local is empty and Roaming is not.
  if (has_entries(target)) return false;
  return has_entries(misplaced);
}

// The caller must keep the returned lock for the whole migration. The lock file lies beside the
// folder because the folder itself is renamed during the move.
hl::Result<MigrationLock, std::string> migration_lock(const fs::path& folder) {
  fs::path lock_path = sibling(folder, ".migration-lock");
  std::error_code ec;
  if (lock_path.has_parent_path()) fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return hl::err(io_error(ec));
  auto file = platform::LockFile::open(lock_path);
  if (!file) return hl::err(models::os_error(file.error()));
  // Tried without waiting first, so that a message can be logged before the blocking call below.
  auto taken = file->try_lock();
  if (!taken) return hl::err(models::os_error(taken.error()));
  if (*taken) return MigrationLock(std::move(*file));
  hl::log::info(kTarget, "Waiting for another process to finish migrating {}", folder.string());
  if (auto waited = file->lock(); !waited) return hl::err(models::os_error(waited.error()));
  return MigrationLock(std::move(*file));
}

// The first candidate has no number and the next ones end in "-2", "-3" and so on. The name is
// only found to be free, not reserved.
fs::path unique_sibling(const fs::path& path, std::string_view infix, std::string_view tag) {
  fs::path p = strip_trailing(path);
  std::string base = name_text(p) + std::string(infix) + std::string(tag);
  fs::path candidate = p.parent_path() / base;
  for (uint64_t n = 2; exists_no_follow(candidate); ++n) candidate = p.parent_path() / fmt::format("{}-{}", base, n);
  return candidate;
}

namespace {

hl::Result<void, std::string> verify_copy(const fs::path& from, const fs::path& to) {
  auto a = platform::OpenFile::open_for_reading(from);
  if (!a) return hl::err(models::os_error(a.error()));
  auto b = platform::OpenFile::open_for_reading(to);
  if (!b) return hl::err(models::os_error(b.error()));
  auto unfaithful = [&] { return hl::err(fmt::format("{} changed or was not copied faithfully", from.string())); };
  auto size_a = a->size(), size_b = b->size();
  if (!size_a) return hl::err(models::os_error(size_a.error()));
  if (!size_b) return hl::err(models::os_error(size_b.error()));
  // Comparing sizes first finds a shorter or longer copy at once, and it lets the loop below stop
  // at the end of the source without looking for extra bytes in the copy.
  if (*size_a != *size_b) return unfaithful();
  constexpr size_t kChunk = 65536;
  std::vector<char> buf_a(kChunk), buf_b(kChunk);
  for (;;) {
    auto n = a->read_some(buf_a);
    if (!n) return hl::err(models::os_error(n.error()));
    if (*n == 0) return {};
    size_t got = 0;
    // One read may return fewer bytes than asked for, so the copy is read until it matches the
    // length of the source's chunk; only then can the two buffers be compared.
    while (got < *n) {
      auto m = b->read_some(std::span<char>(buf_b).subspan(got, *n - got));
      if (!m) return hl::err(models::os_error(m.error()));
      if (*m == 0) return hl::err(std::string("failed to fill whole buffer"));
      got += *m;
    }
    if (std::memcmp(buf_a.data(), buf_b.data(), *n) != 0) return unfaithful();
  }
}

}  // namespace

// Copies the tree and compares every regular file with its source. It stops at the first failure
// and leaves the partial copy behind, which migrate_dir then removes.
hl::Result<void, std::string> copy_dir_verified(const fs::path& from, const fs::path& to, const CopyFn& copy) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return hl::err(io_error(ec));
  fs::directory_iterator it(from, ec), end;
  if (ec) return hl::err(io_error(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return hl::err(io_error(ec));
    fs::path src = from / it->path().filename();
    fs::path dst = to / it->path().filename();
    // The status is taken without following links, so a link to a folder is refused below instead
    // of being copied as a tree.
    auto st = fs::symlink_status(src, ec);
    if (ec) return hl::err(io_error(ec));
    if (st.type() == fs::file_type::directory) {
      if (auto r = copy_dir_verified(src, dst, copy); !r) return r;
    } else if (st.type() == fs::file_type::regular) {
      if (auto r = copy(src, dst); !r) return hl::err(r.error());
      if (auto r = verify_copy(src, dst); !r) return r;
    } else {
      // Links, and on this system also sockets, pipes and devices, which a copy would hang on.
      return hl::err(fmt::format("{} is not a regular file or dir", src.string()));
    }
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop like a
  // complete walk. Without this test a half-read folder would pass as fully copied.
  if (ec) return hl::err(io_error(ec));
  return {};
}

// Copies the Roaming folder to a staging folder beside the target, checks it, records the paths,
// then swaps folders by renaming. The target is not touched before that swap, so earlier failures
// leave it as it was. The caller holds the migration lock.
hl::Result<void, std::string> migrate_dir(const fs::path& target_in, const fs::path& misplaced, const CopyFn& copy) {
  const fs::path target = strip_trailing(target_in);
  if (!target.has_parent_path()) return hl::err(fmt::format("{} has no parent", target.string()));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return hl::err(io_error(ec));

  // Shared by the two backup names below, so the Local and the Roaming backup of one migration can
  // be matched.
  const std::string stamp = backup_stamp();
  const fs::path staging = unique_sibling(target, ".migrating-", new_uuid());
  // Noted before the copy, which may take long; the test after it uses this to notice a database
  // that was created in the target meanwhile.
  const bool target_had_db = has_database_file(target);
  auto fail = [&](std::string e) {
    remove_all_quietly(staging);
    return hl::err(std::move(e));
  };

  if (auto r = copy_dir_verified(misplaced, staging, copy); !r) return fail(r.error());
  for (const auto& e : listing(staging)) {
    std::error_code sec;
    if (!fs::is_regular_file(e.path(), sec)) continue;
    std::string name = name_text(e.path());
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".db") != 0) continue;
    // A damaged database ends the migration while both original folders are still in place.
    if (auto r = internal::quick_check_file(e.path()); !r) return fail(r.error());
  }
  if (!target_had_db && has_database_file(target))
    return fail(fmt::format("{} got a database meanwhile", target.string()));

  const fs::path aside = unique_sibling(target, ".pre-migration-", stamp);
  const fs::path kept = unique_sibling(misplaced, ".migrated-", stamp);
  const fs::path marker = unique_sibling(target, kMarkerInfix, backup_stamp());
  RecoverySources record{target.string(), aside.string(), kept.string(), misplaced.string()};
  // Written before any folder is renamed, so a crash between the moves leaves a record of where
  // both histories are to be found.
  if (auto r = write_recovery_sources(marker, record, plain_rename); !r) return fail(r.error());

  {
    // The file is empty because choose_module_dir asks only whether it exists. Placing it in the
    // staging folder makes it arrive in the target with the same rename as the data.
    platform::FileWrite how;
    how.creation = platform::FileWrite::Creation::Truncate;
    auto w = platform::write_file(staging / kRecoverySelectedFile, "", how);
    if (!w && w.error().step != platform::FileStep::Close) return fail(models::os_error(w.error().error));
  }

  bool moved_aside = false;
  if (exists_no_follow(target)) {
    std::error_code rec;
    // Removing a folder this way works only when it is empty. One with files in it makes the call
    // fail and is renamed aside instead, so its contents are kept.
    if (!fs::remove(target, rec) || rec) {
      if (auto r = plain_rename(target, aside); !r) return fail(r.error());
      moved_aside = true;
      hl::log::warn(kTarget, "Moved existing {} aside to {}", target.string(), aside.string());
    }
  }
  if (auto r = plain_rename(staging, target); !r) {
    // Puts the former folder back so the target is not left missing. The error reported is that of
    // the failed swap, not of this attempt.
    if (moved_aside) (void)plain_rename(aside, target);
    return fail(r.error());
  }
  // The new data is in place by now, so a failure to rename the original is a warning and the
  // migration still counts as done.
  if (auto r = plain_rename(misplaced, kept); r) {
    hl::log::info(kTarget, "Migrated {} (written by Hourloom v0.14.0) to {}; the original is kept at {}",
                  misplaced.string(), target.string(), kept.string());
  } else {
    hl::log::warn(kTarget,
                  "Migrated {} (written by Hourloom v0.14.0) to {}, but could not rename the original to {}: {}. It "
                  "is no longer used.",
                  misplaced.string(), target.string(), kept.string(), r.error());
  }
  return {};
}

// Settles which folder is used, migrating the Roaming copy when it wins. Failures are logged and
// not returned: the caller always gets a folder to work with.
Reconciled reconcile_misplaced_dir(const fs::path& target, const fs::path& misplaced, const CopyFn& copy) {
  if (choose_module_dir(target, misplaced)) {
    std::string error;
    {
      auto lock = migration_lock(target);
      if (!lock) {
        // Asked again under the lock, since another process may have finished the same migration
        // while this one waited. The first question, asked without the lock, spares the usual
        // start from taking it.
        error = lock.error();
      } else if (!choose_module_dir(target, misplaced)) {
        error = "already migrated by another process";
      } else if (auto r = migrate_dir(target, misplaced, copy); !r) {
        error = r.error();
      } else {
        // `recorded` is true only when the migrated folder holds a database; files alone leave no
        // history to recover.
        return {target, has_database_file(target)};
      }
    }
    // The lock is released by now and the folders may have changed, so the choice is made once
    // more. If another process completed the move, this gives the target; if the Roaming copy
    // still wins, it is used where it lies.
    fs::path chosen = choose_module_dir(target, misplaced) ? misplaced : target;
    hl::log::warn(kTarget,
                  "Could not migrate {} to {} ({}). Nothing was changed; using {} and retrying on next start if "
                  "needed.",
                  misplaced.string(), target.string(), error, chosen.string());
    return {chosen, false};
  }

  const bool m_db = has_database_file(misplaced);
  // Local won although Roaming has a database too, and no earlier migration marked the target. The
  // marker records where the unused history lies.
  if (has_database_file(target) && m_db && !exists_no_follow(target / kRecoverySelectedFile)) {
    const fs::path local_wins = sibling(target, std::string(kMarkerInfix) + std::string(kLocalWins));
    auto lock = migration_lock(target);
    // Starts as success, so a marker that already exists is kept and causes no warning.
    hl::Result<void, std::string> written;
    if (!lock) {
      written = hl::err(lock.error());
    } else if (!exists_no_follow(local_wins)) {
      // Nothing was moved in this case, so the chosen folder is also the Local backup and the
      // Roaming folder is both backup and original.
      RecoverySources record{target.string(), target.string(), misplaced.string(), misplaced.string()};
      written = write_recovery_sources(local_wins, record, plain_rename);
    }
    if (!written) hl::log::warn(kTarget, "Could not record history recovery sources: {}", written.error());
  }
  if (has_entries(misplaced)) {
    hl::log::warn(kTarget,
                  "{} holds {}, likely from Hourloom v0.14.0, which wrote to Roaming %APPDATA% by mistake. It is not "
                  "used and was not migrated, because {} already has data of its own, which stays in use. Nothing "
                  "was changed; see {}",
                  misplaced.string(), m_db ? "a database (data recorded while running v0.14.0)" : "files",
                  target.string(), kDataFoldersDocs);
  }
  // `recorded` stays false even if a marker was just written, because it reports completed
  // migrations only.
  return {target, false};
}

namespace internal {
// The acquire load pairs with the release store in ensure_dir, so a thread that sees true also
// sees what was done before the flag was set.
bool recovery_recorded() { return RECOVERY_RECORDED.load(std::memory_order_acquire); }
}  // namespace internal

}  // namespace hl::server::dirs
