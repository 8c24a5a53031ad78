// Folder names, markers, resolution with migration, and the database file choice, on fixture
// folders behind an injected known-folder layer.
#include "hl/server/dirs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <thread>

#include "dirs_internal.h"
#include "dirs_migration.h"
#include "folders_fixture.h"
#include "hl/datastore/datastore.h"
#include "hl/datastore/sqlite.h"

namespace hl::server::dirs {
namespace {

using hl::server::testing::read_file;
using hl::server::testing::ScopedLogCapture;
using hl::server::testing::write_file;

// Nanoseconds in a second, the unit in which the datastore's timestamps are built and ranks are
// logged.
constexpr int64_t kSec = 1'000'000'000;

struct Ev {
  int64_t start_sec;
  std::string title;
};

// A datastore database with bucket "b" holding `events` of one second each.
void make_history(const fs::path& file, const std::vector<Ev>& events) {
  fs::create_directories(file.parent_path());
  auto ds = datastore::Datastore::spawn_worker(datastore::DatastoreMethod::file(file), {});
  models::Bucket b;
  b.id = "b";
  b.type = "t";
  b.client = "c";
  b.hostname = "h";
  // An ASSERT needs a function returning void, and its failure ends only this helper. The calling
  // test goes on, so look at the first failure reported.
  ASSERT_TRUE(ds.create_bucket(b));
  std::vector<models::Event> evs;
  for (const auto& e : events) {
    models::Event ev;
    ev.timestamp = models::DateTime::from_unix_nanos(e.start_sec * kSec);
    ev.duration = models::Duration::from_secs(1);
    ev.data = models::Json{{"title", e.title}};
    evs.push_back(ev);
  }
  if (!evs.empty()) {
    ASSERT_TRUE(ds.insert_events("b", evs));
  }
  // Closes the store before callers read, copy or overwrite its file.
  ds.close();
}

int64_t count_events(const fs::path& file) {
  // Opened read-only, so a missing database is not created by the check itself.
  auto conn = datastore::sqlite::Connection::open(file.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn);
  auto st = conn->prepare("SELECT COUNT(*) FROM events");
  EXPECT_TRUE(st->step().value());
  return st->column_int64(0);
}

std::optional<std::string> key_value(const fs::path& file, const std::string& key) {
  auto conn = datastore::sqlite::Connection::open(file.string(), SQLITE_OPEN_READONLY);
  auto st = conn->prepare("SELECT value FROM key_value WHERE key = ?1");
  (void)st->bind(1, std::string_view(key));
  // No row for the key gives nullopt, which tests use to tell "never recorded" from a recorded
  // value.
  if (!st->step().value()) return std::nullopt;
  return std::string(st->column_text(0));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // A directory iterator gives entries in no fixed order; sorting lets callers compare whole
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

bool any_name_with(const fs::path& folder, std::string_view part) {
  for (const auto& n : names_in(folder))
    if (n.find(part) != std::string::npos) return true;
  return false;
}

// target() is the folder the server should use, under Local. misplaced() is the same product path
// under Roaming, whose files are to be migrated or merged.
class DirsTest : public hl::server::testing::FoldersFixture {
 protected:
  fs::path target() const { return local / "hourloom" / "hl-server-ng"; }
  fs::path misplaced() const { return roaming / "hourloom" / "hl-server-ng"; }
};

// ---- Names and the testing layout ----

TEST_F(DirsTest, ProductFolderNames) {
  EXPECT_EQ(profile_dir_name("default"), "hourloom");
  EXPECT_EQ(profile_dir_name(""), "hourloom");
  // A profile other than the default is appended to the product name with a hyphen.
  EXPECT_EQ(profile_dir_name("work"), "hourloom-work");
  EXPECT_EQ(profile_dir_name("testing"), "hourloom-testing");
  EXPECT_EQ(db_file_name("testing"), "sqlite.db");
}

TEST_F(DirsTest, LegacyTestingLayout) {
  // A testing database inside the default profile's folder switches the testing profile to that
  // shared folder. The file name then has to differ, or both profiles would open the same
  // sqlite.db.
  write_file(target() / "sqlite-testing.db", "");
  EXPECT_EQ(profile_dir_name("testing"), "hourloom");
  EXPECT_EQ(db_file_name("testing"), "sqlite-testing.db");
  EXPECT_FALSE(legacy_testing_layout("default"));
  EXPECT_EQ(db_file_name("default"), "sqlite.db");

  // A testing folder of its own ends the shared layout, even when it exists only under Roaming and
  // the old testing file is still there.
  fs::create_directories(roaming / "hourloom-testing");
  EXPECT_EQ(profile_dir_name("testing"), "hourloom-testing");
  EXPECT_EQ(db_file_name("testing"), "sqlite.db");
}

TEST_F(DirsTest, WhatCountsAsTestingFiles) {
  const std::vector<fs::path> bases{local};
  struct Case {
    std::string name;
    bool folder;
    bool counts;
  };
  // Letter case and extension do not matter, but "testing" must be set off from the rest of the
  // name, so "mytesting.db" does not count. Folders do not count either. The extra level "sub"
  // shows that the search goes below the product folder.
  for (const Case& c : {Case{"Settings-Testing.JSON", false, true}, Case{"mytesting.db", false, false},
                        Case{"sqlite-testing", true, false}, Case{"a_testing_b", false, true}}) {
    // A fresh folder for each case, since a file left by an earlier case that counts would make
    // later ones count too.
    hl::server::testing::ScratchDir d;
    fs::path p = d.path() / "hourloom" / "sub" / c.name;
    if (c.folder) fs::create_directories(p);
    else write_file(p, "");
    EXPECT_EQ(testing_files_in_default_folder("testing", {d.path()}), c.counts) << c.name;
  }
  if (!hl::test_support::kCanMakeLinks) return;
  // A link to a testing file is not a testing file.
  hl::server::testing::ScratchDir d;
  // The real file lies outside "hourloom", so only the link could make the folder count.
  write_file(d.path() / "elsewhere" / "config-testing.toml", "");
  fs::create_directories(d.path() / "hourloom");
  fs::create_symlink(d.path() / "elsewhere" / "config-testing.toml", d.path() / "hourloom" / "config-testing.toml");
  EXPECT_FALSE(testing_files_in_default_folder("testing", {d.path()}));
}

TEST_F(DirsTest, MarkerPointsToALocalBackupWithTestingFiles) {
  fs::create_directories(target());
  write_file(scratch.path() / "backup" / "sqlite-testing.db", "");
  // The fields are the chosen database, the local backup, the Roaming backup and the Roaming
  // original. The target folder is empty here, so the testing file can be found only by following
  // the marker to the backup.
  RecoverySources r{target().string(), (scratch.path() / "backup").string(), "r", {}};
  ASSERT_TRUE(write_recovery_sources(local / "hourloom" / "hl-server-ng.recovery-pending-s", r, plain_rename));
  EXPECT_TRUE(legacy_testing_layout("testing"));
  // The same marker naming another folder does not count.
  r.chosen_database = (local / "hourloom" / "other").string();
  // Written under the same name, so it replaces the first marker; otherwise that one would still
  // count.
  ASSERT_TRUE(write_recovery_sources(local / "hourloom" / "hl-server-ng.recovery-pending-s", r, plain_rename));
  EXPECT_FALSE(legacy_testing_layout("testing"));
}

// ---- Markers, stamps and sibling names ----

TEST_F(DirsTest, MarkerWrittenAndReadBack) {
  const fs::path marker = scratch.path() / "hl-server-ng.recovery-pending-local-wins";
  RecoverySources r{"/a/t", "/a/l", "/b/r", std::nullopt};
  ASSERT_TRUE(write_recovery_sources(marker, r, plain_rename));
  // Fixes the exact bytes: two spaces of indent, an absent original written as null, and no line
  // break at the end.
  EXPECT_EQ(read_file(marker),
            "{\n  \"chosen_database\": \"/a/t\",\n  \"local_backup\": \"/a/l\",\n  \"roaming_backup\": \"/b/r\",\n"
            "  \"roaming_original\": null\n}");
  auto back = read_recovery_sources(marker);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->roaming_original, std::nullopt);
  EXPECT_EQ(back->roaming_backup, "/b/r");
  // The marker is the only addition to the fixture's two folders, so no temporary file was left.
  // Capitals sort before small letters, which puts it last.
  EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>({"Local", "Roaming", marker.filename().string()}));

  // roaming_original may be left out altogether, while a marker without local_backup is refused
  // below.
  write_file(marker, "{\"chosen_database\":\"/a\",\"local_backup\":\"/b\",\"roaming_backup\":\"/c\"}");
  EXPECT_TRUE(read_recovery_sources(marker));
  write_file(marker, "{\"chosen_database\":\"/a\",\"roaming_backup\":\"/c\"}");
  EXPECT_FALSE(read_recovery_sources(marker));

  // A taken temporary name fails the write and leaves the marker as it was.
  RecoverySources other{"/x", "/y", "/z", "/w"};
  // Stands in for the rename step. The new content is first written to a temporary file in the
  // marker's own folder and then renamed over it, so a failure here must leave the old marker
  // whole.
  auto failing_rename = [&](const fs::path& from, const fs::path& to) -> hl::Result<void, std::string> {
    EXPECT_EQ(from.parent_path(), to.parent_path());
    EXPECT_NE(from.filename().string().find("hl-server-ng.tmp-"), std::string::npos) << from;
    return hl::err(std::string("refused"));
  };
  auto w = write_recovery_sources(marker, other, failing_rename);
  ASSERT_FALSE(w);
  EXPECT_FALSE(any_name_with(scratch.path(), ".tmp-"));  // removed after the failed rename
  EXPECT_EQ(read_file(marker), "{\"chosen_database\":\"/a\",\"roaming_backup\":\"/c\"}");
}

TEST_F(DirsTest, StampsAndSiblingNames) {
  std::string a = backup_stamp(), b = backup_stamp();
  // Eight digits, six digits and a random UUID; the UUID keeps two stamps made within the same
  // second apart.
  std::regex form("[0-9]{8}-[0-9]{6}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);

  const fs::path t = scratch.path() / "hl-server-ng";
  EXPECT_EQ(unique_sibling(t, ".x-", "tag"), scratch.path() / "hl-server-ng.x-tag");
  write_file(scratch.path() / "hl-server-ng.x-tag", "");
  // A folder takes a name just as a file does. With "tag" and "tag-2" both in use, the next name
  // tried is "tag-3".
  fs::create_directories(scratch.path() / "hl-server-ng.x-tag-2");
  // The trailing separator must not put the new name inside the folder instead of beside it.
  EXPECT_EQ(unique_sibling(t / "", ".x-", "tag"), scratch.path() / "hl-server-ng.x-tag-3");
  // Repeated and trailing separators are ignored, but letter case counts.
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
}

// ---- Resolution and migration ----

TEST_F(DirsTest, BothEmptyKeepsTheTargetAndWritesNothing) {
  ScopedLogCapture logs;
  auto d = get_data_dir("default");
  // Two layers are checked: the call succeeded, and it found a folder.
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(**d, target());
  EXPECT_TRUE(fs::is_directory(target()));
  EXPECT_EQ(names_in(local / "hourloom"), std::vector<std::string>{"hl-server-ng"});
  EXPECT_TRUE(logs->lines().empty()) << logs->all();
}

TEST_F(DirsTest, MisplacedFilesAreMigratedOnceWithEverythingKept) {
  ScopedLogCapture logs;
  write_file(misplaced() / "config.toml", "port = 1\n");
  write_file(misplaced() / "sub" / "notes.txt", "n");
  fs::create_directories(target());  // exists but empty: removed and replaced
  auto first = ensure_dir(local, "hourloom", "hl-server-ng");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, target());
  EXPECT_EQ(read_file(target() / "config.toml"), "port = 1\n");
  EXPECT_EQ(read_file(target() / "sub" / "notes.txt"), "n");
  EXPECT_TRUE(fs::exists(target() / ".windows-recovery-selected"));
  EXPECT_FALSE(fs::exists(misplaced()));
  // The Roaming folder is renamed rather than deleted, so the source files remain after the copy.
  EXPECT_TRUE(any_name_with(roaming / "hourloom", "hl-server-ng.migrated-"));
  EXPECT_TRUE(any_name_with(local / "hourloom", "hl-server-ng.recovery-pending-"));
  EXPECT_TRUE(fs::exists(local / "hourloom" / "hl-server-ng.migration-lock"));
  // The empty target held nothing to keep, so no folder was set aside for it, and the staging
  // folder is gone as well.
  EXPECT_FALSE(any_name_with(local / "hourloom", ".pre-migration-"));
  EXPECT_FALSE(any_name_with(local / "hourloom", ".migrating-"));
  EXPECT_FALSE(logs->contains("Moved existing"));
  EXPECT_TRUE(logs->contains("Migrated "));

  // Reconciled once per process: a later change on disk does not matter.
  write_file(misplaced() / "sqlite.db", "x");
  fs::remove_all(target());
  // The folder is spelled with an extra separator and must still lead to the same target.
  EXPECT_EQ(ensure_dir(local, "hourloom/", "hl-server-ng").value(), target());
  EXPECT_TRUE(fs::is_directory(target()));  // created again
}

TEST_F(DirsTest, ExistingTargetIsMovedAside) {
  ScopedLogCapture logs;
  make_history(misplaced() / "sqlite.db", {{100, "a"}});
  write_file(target() / "stray.txt", "old");
  // Called directly, with the copy step passed in, which bypasses the once-per-process rule of
  // ensure_dir. The target has no database while Roaming has one, so Roaming wins and "stray.txt"
  // must be moved out of the way.
  auto r = reconcile_misplaced_dir(target(), misplaced(), plain_copy);
  EXPECT_EQ(r.in_use, target());
  EXPECT_TRUE(r.recorded);
  EXPECT_EQ(count_events(target() / "sqlite.db"), 1);
  EXPECT_TRUE(logs->contains("Moved existing"));
  // Stays false when no folder was set aside, so a lost folder fails the test just as changed
  // content does.
  bool aside_kept = false;
  for (const auto& e : fs::directory_iterator(local / "hourloom"))
    if (e.path().filename().string().find(".pre-migration-") != std::string::npos)
      aside_kept = read_file(e.path() / "stray.txt") == "old";
  EXPECT_TRUE(aside_kept);
}

TEST_F(DirsTest, ChoiceBetweenTwoHistories) {
  ScopedLogCapture logs;
  // Roaming's latest start is newer, Local has more events: the latest start decides first.
  make_history(target() / "sqlite.db", {{10, "a"}, {20, "b"}, {30, "c"}});
  make_history(misplaced() / "sqlite.db", {{40, "d"}});
  // True means the misplaced folder is chosen.
  EXPECT_TRUE(choose_module_dir(target(), misplaced()));
  // A rank is the latest start in nanoseconds followed by the number of events. Here (30 s, 3)
  // meets (40 s, 1): 40 is later than 30, so the higher count on the target's side never comes
  // into play.
  EXPECT_TRUE(logs->contains("choose_module_dir: sqlite.db: target rank=(Some(" + std::to_string(30 * kSec) +
                             "), 3), misplaced rank=(Some(" + std::to_string(40 * kSec) + "), 1), choice=Misplaced"))
      << logs->all();

  // A corrupt Roaming database is never taken for an empty one.
  std::string bytes = read_file(misplaced() / "sqlite.db");
  // The first 100 bytes are SQLite's file header. Keeping them leaves a file that still looks like
  // a database while the pages behind the header are ruined.
  for (size_t i = 100; i < bytes.size(); ++i) bytes[i] = '\x7f';
  write_file(misplaced() / "sqlite.db", bytes);
  EXPECT_FALSE(choose_module_dir(target(), misplaced()));
  EXPECT_TRUE(logs->contains("Cannot compare sqlite.db in")) << logs->all();
}

TEST_F(DirsTest, EqualHistoriesKeepLocalAndRecordLocalWinsOnce) {
  // Both sides end at second 100 and hold two events, so the ranks are equal and Local is kept.
  // The titles differ, so the histories are not the same and Roaming still has something to
  // recover.
  make_history(target() / "sqlite.db", {{50, "l1"}, {100, "l2"}});
  make_history(misplaced() / "sqlite.db", {{40, "r1"}, {100, "r2"}});
  ScopedLogCapture logs;
  auto first = reconcile_misplaced_dir(target(), misplaced(), plain_copy);
  EXPECT_EQ(first.in_use, target());
  EXPECT_FALSE(first.recorded);
  // The suffix is fixed instead of a stamp, so a later run meets the same marker rather than
  // adding another.
  const fs::path marker = local / "hourloom" / "hl-server-ng.recovery-pending-local-wins";
  ASSERT_TRUE(fs::exists(marker));
  const std::string written = read_file(marker);
  auto second = reconcile_misplaced_dir(target(), misplaced(), plain_copy);
  EXPECT_EQ(second.in_use, target());
  EXPECT_EQ(read_file(marker), written);
  // Two runs, one line each: the message is repeated even though the marker already exists.
  EXPECT_EQ(logs->count("a database (data recorded while running v0.14.0)"), 2u);
  auto record = read_recovery_sources(marker).value();
  // Nothing was moved, so the record names the folders where they stand: the target itself as the
  // local backup, and the misplaced folder as the original.
  EXPECT_EQ(record.local_backup, target().string());
  EXPECT_EQ(record.roaming_original, misplaced().string());
}

TEST_F(DirsTest, FailedMigrationsChangeNothing) {
  ScopedLogCapture logs;
  write_file(misplaced() / "config.toml", "x");
  if (hl::test_support::kCanMakeLinks) {
    // The copy accepts regular files and folders only, so one link stops the whole migration, and
    // the server goes on using the Roaming folder.
    fs::create_symlink("/etc/hostname", misplaced() / "link");
    auto r = reconcile_misplaced_dir(target(), misplaced(), plain_copy);
    EXPECT_EQ(r.in_use, misplaced());  // it still wins; retried next start
    EXPECT_TRUE(logs->contains((misplaced() / "link").string() + " is not a regular file or dir")) << logs->all();
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_FALSE(any_name_with(local / "hourloom", ".migrating-"));
    // Without this the second half would fail on the link again and never reach the altered copy.
    fs::remove(misplaced() / "link");
  }

  // A file that changes while it is copied.
  auto sloppy = [](const fs::path& from, const fs::path& to) -> hl::Result<uint64_t, std::string> {
    auto n = plain_copy(from, to);
    write_file(to, "changed");
    return n;
  };
  auto r2 = reconcile_misplaced_dir(target(), misplaced(), sloppy);
  EXPECT_EQ(r2.in_use, misplaced());
  EXPECT_TRUE(logs->contains((misplaced() / "config.toml").string() + " changed or was not copied faithfully"));
  EXPECT_FALSE(any_name_with(local / "hourloom", ".migrating-"));
  EXPECT_EQ(read_file(misplaced() / "config.toml"), "x");
}

TEST_F(DirsTest, MigrationLockWaitsForTheHolder) {
  ScopedLogCapture logs;
  // Held by this thread, so the second thread must wait even though both belong to one process.
  auto held = migration_lock(target());
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  // Only EXPECT is used from here to the join: an ASSERT would return early and destroy a thread
  // that is still joinable, which ends the program.
  std::thread other([&] {
    auto l = migration_lock(target());
    EXPECT_TRUE(l);
    got = true;
  });
  // Waits for at most 200 * 5 ms, about one second, until the other thread reports that it is
  // blocked. Without that, the check that it has no lock could pass merely because it had not
  // started.
  for (int i = 0; i < 200 && !logs->contains("Waiting for another process to finish migrating"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(got);
  // Assigning an empty lock destroys the held one and so releases it. This must come before the
  // join, which would otherwise wait forever.
  held = hl::Result<MigrationLock, std::string>(MigrationLock());  // release
  other.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(logs->contains("Waiting for another process to finish migrating " + target().string()));
}

// ---- Database file choice and history recovery ----

TEST_F(DirsTest, NoMarkerReturnsTheFileWithoutLocking) {
  auto db = get_db_path("default");
  ASSERT_TRUE(db && *db);
  EXPECT_EQ(**db, target() / "sqlite.db");
  // The lock file appears only when there is recovery work, so an ordinary start does not wait for
  // other processes.
  EXPECT_FALSE(fs::exists(local / "hourloom" / "hl-server-ng.migration-lock"));

  // No Local folder is not an error here: the call succeeds and yields no path.
  install(std::nullopt, roaming);
  auto none = get_db_path("default");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(DirsTest, LocalWinsMergesRoamingOnceWithABackup) {
  // The events at second 100 share their time but not their title, so they are not duplicates and
  // the merge gives 2 + 2 = 4. Bucket "b" exists on both sides, hence 0 buckets created.
  make_history(target() / "sqlite.db", {{50, "l1"}, {100, "l2"}});
  make_history(misplaced() / "sqlite.db", {{40, "r1"}, {100, "r2"}});
  ScopedLogCapture logs;
  // No reconcile call comes first: get_db_path must choose the folder and merge the other history
  // by itself.
  auto db = get_db_path("default");
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(count_events(target() / "sqlite.db"), 4);
  EXPECT_TRUE(logs->contains("History recovery from " + (misplaced() / "sqlite.db").string() +
                             ": 0 buckets created, 2 events inserted, 0 duplicates skipped"))
      << logs->all();
  EXPECT_TRUE(any_name_with(target(), "sqlite.db.recovery-backup-"));
  // A merge after Local wins leaves this key unset, unlike the recovery after a migration in the
  // next test.
  EXPECT_EQ(key_value(target() / "sqlite.db", "windows_python_recovery"), std::nullopt);
  EXPECT_EQ(count_events(misplaced() / "sqlite.db"), 2);  // the source is never changed

  // A second choice merges nothing and takes no further backup.
  auto backups = [&] {
    size_t n = 0;
    for (const auto& name : names_in(target())) n += name.find(".recovery-backup-") != std::string::npos;
    return n;
  };
  EXPECT_EQ(backups(), 1u);
  auto again = get_db_path("default");
  ASSERT_TRUE(again);
  // Zero duplicates as well: the two events merged before are not even gone through again.
  EXPECT_TRUE(logs->contains(": 0 buckets created, 0 events inserted, 0 duplicates skipped"));
  EXPECT_EQ(backups(), 1u);
}

TEST_F(DirsTest, MigrationMarkerRecoversIntoAMissingDatabase) {
  const fs::path product = local / "hourloom";
  const fs::path aside = product / "hl-server-ng.pre-migration-s";
  const fs::path original = roaming / "hourloom" / "old-place";
  make_history(aside / "sqlite.db", {{10, "a"}, {20, "b"}});
  make_history(original / "sqlite.db", {{30, "c"}});
  fs::create_directories(target());
  // The same file that a completed migration leaves in the target; there is no database beside it.
  write_file(target() / ".windows-recovery-selected", "");
  // The Roaming backup is missing: the original place is used.
  RecoverySources r{target().string(), aside.string(), (roaming / "gone").string(), original.string()};
  ASSERT_TRUE(write_recovery_sources(product / "hl-server-ng.recovery-pending-20250101-000000-x", r, plain_rename));
  // Names another chosen database, so it must have no part in the recovery of this one.
  RecoverySources elsewhere{(product / "other").string(), aside.string(), aside.string(), std::nullopt};
  ASSERT_TRUE(write_recovery_sources(product / "hl-server-ng.recovery-pending-other", elsewhere, plain_rename));

  ScopedLogCapture logs;
  auto db = get_db_path("default");
  ASSERT_TRUE(db) << db.error().message;
  // Two events from the folder set aside and one from the original place. The missing database
  // starts as a copy of the local history, so merging that history afterwards finds its two events
  // already present.
  EXPECT_EQ(count_events(target() / "sqlite.db"), 3);
  EXPECT_TRUE(logs->contains("2 duplicates skipped")) << logs->all();  // the copied-in local history
  EXPECT_FALSE(any_name_with(target(), ".recovering-"));
  // The finished database itself carries the note that a recovery took place, so it outlasts this
  // process.
  EXPECT_EQ(key_value(target() / "sqlite.db", "windows_python_recovery"), "pending");
  // recovery_recorded() belongs to the process, not to the fixture, so its value depends on the
  // tests run before this one. The check is made only where none of them has set it.
  if (!internal::recovery_recorded()) {
    EXPECT_TRUE(windows_recovery_pending());
  }
}

TEST_F(DirsTest, UnreadableMarkerIsFatal) {
  fs::create_directories(target());
  write_file(local / "hourloom" / "hl-server-ng.recovery-pending-bad", "{not json");
  write_file(local / "hourloom" / "hl-server-ng.recovery-pending-x.tmp-1", "{not json either");
  // A marker that cannot be parsed stops the choice with an error instead of giving a path, since
  // the histories it refers to would otherwise go unnoticed.
  auto db = get_db_path("default");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message.rfind("History recovery failed; originals are preserved: ", 0), 0u)
      << db.error().message;
}

TEST_F(DirsTest, RecoveryPendingReadsTheKey) {
  if (internal::recovery_recorded()) GTEST_SKIP() << "a migration in this process already recorded a recovery";
  // With no database there is no key to read, which counts as not pending.
  EXPECT_FALSE(windows_recovery_pending());
  make_history(target() / "sqlite.db", {{1, "a"}});
  {
    // The inner scope ends this connection before the key is read below. make_history has to run
    // first, because the insert relies on the key_value table it creates.
    auto conn = datastore::sqlite::Connection::open((target() / "sqlite.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn->execute_batch(
        "INSERT OR REPLACE INTO key_value(key, value, last_modified) VALUES ('windows_python_recovery', 'done', 0)"));
  }
  // The key is present but holds "done", so its mere existence does not mean pending.
  EXPECT_FALSE(windows_recovery_pending());
}

}  // namespace
}  // namespace hl::server::dirs
