// Whole passes between two real servers sharing one sync folder, and passes over odd peers.
#include <gtest/gtest.h>

#include "hl/sync/sync.h"
#include "hl/sync/sync_wrapper.h"
#include "hl/sync/util.h"
#include "pass_fixture.h"

namespace hl::sync {
namespace {

using namespace testing;

TEST_F(PassTest, TwoServersShareOneFolder) {
  // B's id contains A's: only the folder named exactly by A's id is A's own.
  TestServer a("laptop-dev"), b("laptop-dev-2");
  ASSERT_TRUE(a.datastore().create_bucket(bucket("editor_a", "My Laptop")));
  ASSERT_TRUE(a.datastore().insert_events(
      "editor_a", {ev(at(0, 123456789), Duration::from_parts(4, 987654321), Json{{"file", "a.cpp"}, {"n", 1.0}}),
                   ev(10, 5, "b")}));
  ASSERT_TRUE(a.datastore().create_bucket(bucket("afk_a", "unknown")));
  ASSERT_TRUE(a.datastore().insert_events("afk_a", {ev(0, 60, "afk")}));
  ASSERT_TRUE(b.datastore().create_bucket(bucket("editor_b", "desk")));
  ASSERT_TRUE(b.datastore().insert_events("editor_b", {ev(100, 5, "x")}));

  auto pushed = sync_run(a.client(), options_, SyncMode::Push);
  ASSERT_TRUE(pushed) << pushed.error();
  fs::path a_db = sync_ / a.client().hostname() / "laptop-dev" / "sync.db";
  ASSERT_TRUE(fs::exists(a_db));
  ASSERT_EQ(pushed->pushed.size(), 2u);
  for (const auto& br : pushed->pushed) EXPECT_GT(br.events_new, 0) << br.bucket_id;
  EXPECT_TRUE(pushed->peers.empty());
  {
    datastore::Datastore stage = datastore::Datastore::new_with_options(
        datastore::DatastoreMethod::file_read_only(a_db), {});
    EXPECT_EQ(stage.get_bucket("editor_a")->hostname, "my_laptop");
    EXPECT_EQ(stage.get_bucket("afk_a")->hostname, "laptop-dev");
    EXPECT_TRUE(same_events(all_events(stage, "editor_a"), all_events(a.datastore(), "editor_a")));
    stage.close();
  }
  std::string a_bytes = read_file(a_db);

  // B pulls only: A's buckets arrive under their synced names; B writes no staging file.
  auto pulled = sync_run(b.client(), options_, SyncMode::Pull);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_FALSE(fs::exists(sync_ / b.client().hostname() / "laptop-dev-2"));
  ASSERT_EQ(pulled->peers.size(), 1u);
  EXPECT_EQ(pulled->peers[0].outcome.kind, PeerOutcome::Kind::Imported);
  EXPECT_EQ(pulled->peers[0].device_id, "laptop-dev");
  EXPECT_EQ(pulled->peers[0].hostname, a.client().hostname());
  auto copy = b.datastore().get_bucket("editor_a-synced-from-my_laptop");
  ASSERT_TRUE(copy) << copy.error().debug_string();
  EXPECT_EQ(copy->data["$hl.sync.origin"], "my_laptop");
  EXPECT_TRUE(same_events(all_events(b.datastore(), "editor_a-synced-from-my_laptop"),
                          all_events(a.datastore(), "editor_a")));
  EXPECT_TRUE(b.datastore().get_bucket("afk_a-synced-from-laptop-dev"));
  EXPECT_EQ(read_file(a_db), a_bytes);

  // B in both directions pushes its own bucket, never the copies it pulled.
  auto both = sync_run(b.client(), options_, SyncMode::Both);
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->pushed.size(), 1u);
  EXPECT_EQ(both->pushed[0].bucket_id, "editor_b");
  ASSERT_EQ(both->peers.size(), 1u);
  for (const auto& br : both->peers[0].buckets) {
    EXPECT_EQ(br.events_new, 0) << br.bucket_id;
    EXPECT_TRUE(br.resumed_at) << br.bucket_id;
  }

  // A pulls B's file, not its own.
  auto back = sync_run(a.client(), options_, SyncMode::Both);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->peers.size(), 1u);
  EXPECT_EQ(back->peers[0].device_id, "laptop-dev-2");
  EXPECT_TRUE(a.datastore().get_bucket("editor_b-synced-from-desk"));
  EXPECT_FALSE(a.datastore().get_bucket("editor_a-synced-from-my_laptop"));
  EXPECT_EQ(back->summary(), "Synced 1 events in from 1/1 peers (0 skipped, 0 failed); pushed 0 events");
}

// A copy of a peer's file with one unreadable row must not make the pull delete the good
// copy of that row here: the bucket fails instead, and says why.
TEST_F(PassTest, UnreadableRowOfAPeerDeletesNothingHere) {
  TestServer b("dev-b");
  std::vector<Event> three;
  for (const char* app : {"x", "y", "z"}) three.push_back(ev(at(0), Duration::from_millis(1500), Json{{"app", app}}));
  make_peer(sync_ / "dev-a" / "sync.db", "win_A", three, "hostA");
  auto first = sync_run(b.client(), options_, SyncMode::Pull);
  ASSERT_TRUE(first) << first.error();
  const std::string copy = "win_A-synced-from-hosta";
  ASSERT_EQ(all_events(b.datastore(), copy).size(), 3u);

  fs::create_directories(sync_ / "evil-dev");
  fs::copy_file(sync_ / "dev-a" / "sync.db", sync_ / "evil-dev" / "sync.db");
  sql(sync_ / "evil-dev" / "sync.db", "UPDATE events SET data = 'not json' WHERE id = (SELECT min(id) FROM events)");
  log_.reset();
  auto r = sync_run(b.client(), options_, SyncMode::Pull);
  EXPECT_TRUE(same_events(all_events(b.datastore(), copy), three));
  EXPECT_FALSE(log_.has("Reconciled edited event")) << log_.all();
  ASSERT_TRUE(r) << r.error();
  auto* evil = peer_at(*r, sync_ / "evil-dev" / "sync.db");
  ASSERT_TRUE(evil);
  ASSERT_EQ(evil->outcome.kind, PeerOutcome::Kind::Failed);
  EXPECT_NE(evil->outcome.text.find("of which only 2 could be read"), std::string::npos) << evil->outcome.text;
  EXPECT_TRUE(log_.has("of which only 2 could be read")) << log_.all();
}

// Links inside the sync folder are never followed: a push writes nothing through one, and a
// pull skips linked host folders, device folders and files with the reason in the report.
TEST_F(PassTest, LinksInTheSyncFolderAreNeverFollowed) {
  if (!test_support::kCanMakeLinks) GTEST_SKIP() << test_support::kNoLinksReason;
  TestServer a("dev-a"), b("dev-b");
  ASSERT_TRUE(a.datastore().create_bucket(bucket("editor")));
  ASSERT_TRUE(a.datastore().insert_events("editor", {ev(0, 5, "x")}));
  const std::string host = a.client().hostname();
  const fs::path outside = home_.dir() / "outside";
  fs::create_directories(outside);
  fs::create_directories(sync_ / host);

  struct Case {
    const char* name;
    fs::path link;    // made inside the sync folder
    fs::path target;  // outside it
  };
  make_peer(home_.dir() / "live" / "sync.db", "editor", {ev(0, 5, "live")});
  const Case writes[] = {
      {"device folder", sync_ / host / "dev-a", outside},
      {"host folder", sync_ / host, outside},
      {"staging file", sync_ / host / "dev-a" / "sync.db", home_.dir() / "live" / "sync.db"},
  };
  const std::string live_bytes = read_file(home_.dir() / "live" / "sync.db");
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sync_);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    auto r = sync_run(a.client(), options_, SyncMode::Push);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is a symbolic link; links in the sync folder are not followed"), std::string::npos)
        << r.error();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(read_file(home_.dir() / "live" / "sync.db"), live_bytes);
    EXPECT_FALSE(fs::exists(home_.dir() / "live" / "sync.db-wal"));
  }

  // A peer reached through links at each depth of both layouts.
  fs::remove_all(sync_);
  make_peer(outside / "hostP" / "dev-p" / "sync.db", "web", {ev(0, 5, "p")}, "peer");
  fs::create_directories(sync_ / "hostQ");
  fs::create_directories(sync_ / "hostR" / "dev-r");
  fs::create_directories(sync_ / "dev-s");
  const fs::path links[] = {sync_ / "hostP", sync_ / "hostQ" / "dev-q", sync_ / "hostR" / "dev-r" / "sync.db",
                            sync_ / "dev-t", sync_ / "dev-s" / "sync.db"};
  fs::create_symlink(outside / "hostP", links[0]);
  fs::create_symlink(outside / "hostP" / "dev-p", links[1]);
  fs::create_symlink(outside / "hostP" / "dev-p" / "sync.db", links[2]);
  fs::create_symlink(outside / "hostP" / "dev-p", links[3]);
  fs::create_symlink(outside / "hostP" / "dev-p" / "sync.db", links[4]);
  auto r = sync_run(b.client(), options_, SyncMode::Pull);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(b.datastore().get_bucket("web-synced-from-peer"));
  for (const auto& link : links) {
    auto* p = peer_at(*r, link);
    ASSERT_TRUE(p) << link;
    EXPECT_EQ(p->outcome.kind, PeerOutcome::Kind::Skipped);
    EXPECT_EQ(p->outcome.text, link.string() + " is a symbolic link; links in the sync folder are not followed");
  }
  EXPECT_FALSE(fs::exists(outside / "hostP" / "dev-p" / "sync.db-wal"));
}

// Whatever command pushes, a device has one staging database, at <host>/<device id>/sync.db;
// a copy that an earlier daemon wrote at <device id>/sync.db moves there with its history, and
// one left beside an existing database is renamed away once the push brought that one up to date.
TEST_F(PassTest, OneStagingDatabasePerDeviceWhateverCommandPushes) {
  TestServer a("dev-a"), b("dev-b");
  const std::string host = a.client().hostname();
  const fs::path two_level = sync_ / "dev-a" / "sync.db";
  const fs::path three_level = sync_ / host / "dev-a" / "sync.db";
  // The earlier daemon's file holds an event the server no longer has.
  make_peer(two_level, "editor", {ev(0, 5, "gone from the server")}, "alpha");
  ASSERT_TRUE(a.datastore().create_bucket(bucket("editor", "alpha")));
  ASSERT_TRUE(a.datastore().insert_events("editor", {ev(10, 5, "x")}));

  auto first = sync_run(a.client(), options_, SyncMode::Push);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(fs::exists(two_level));
  ASSERT_TRUE(fs::exists(three_level));
  {
    datastore::Datastore stage(three_level, false);
    EXPECT_TRUE(same_events(all_events(stage, "editor"), {ev(0, 5, "gone from the server"), ev(10, 5, "x")}));
    stage.close();
  }

  // The simple push and the daemon's push in turn, with a stale copy left at the old place.
  make_peer(two_level, "editor", {ev(10, 5, "x")}, "alpha");
  ASSERT_TRUE(a.datastore().insert_events("editor", {ev(20, 5, "y")}));
  ASSERT_TRUE(push_local(a.client(), sync_));
  EXPECT_FALSE(fs::exists(two_level));
  EXPECT_TRUE(fs::exists(fs::path(two_level) += ".superseded"));
  ASSERT_TRUE(a.datastore().insert_events("editor", {ev(30, 5, "z")}));
  ASSERT_TRUE(sync_run(a.client(), options_, SyncMode::Push));

  auto pulled = sync_run(b.client(), options_, SyncMode::Pull);
  ASSERT_TRUE(pulled) << pulled.error();
  size_t imported = 0;
  for (const auto& p : pulled->peers) {
    EXPECT_NE(p.outcome.kind, PeerOutcome::Kind::Skipped) << p.path << ": " << p.outcome.text;
    imported += p.outcome.kind == PeerOutcome::Kind::Imported;
  }
  EXPECT_EQ(imported, 1u);
  EXPECT_TRUE(same_events(all_events(b.datastore(), "editor-synced-from-alpha"),
                          {ev(0, 5, "gone from the server"), ev(10, 5, "x"), ev(20, 5, "y"), ev(30, 5, "z")}));
}

// A stray copy that cannot be moved whole stays whole: its write-ahead log never ends up
// beside another database.
TEST_F(PassTest, StrayStagingDatabaseThatCannotMoveKeepsItsSidecars) {
  TestServer a("dev-a");
  const fs::path two_level = sync_ / "dev-a" / "sync.db";
  const fs::path dir = sync_ / a.client().hostname() / "dev-a";
  make_peer(two_level, "editor", {ev(0, 5, "x")}, "alpha");
  write_file(fs::path(two_level) += "-wal", "wal of the stray");
  write_file(fs::path(two_level) += "-shm", "shm of the stray");
  write_file(dir / "sync.db-shm", "in the way");  // the second sidecar's move fails
  ASSERT_TRUE(a.datastore().create_bucket(bucket("editor", "alpha")));
  ASSERT_TRUE(a.datastore().insert_events("editor", {ev(0, 5, "x")}));

  auto r = sync_run(a.client(), options_, SyncMode::Push);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(log_.has("Could not move staging database")) << log_.all();
  EXPECT_EQ(read_file(fs::path(two_level) += ".superseded-wal"), "wal of the stray");
  EXPECT_EQ(read_file(fs::path(two_level) += ".superseded-shm"), "shm of the stray");
  EXPECT_TRUE(fs::exists(fs::path(two_level) += ".superseded"));
  if (fs::exists(dir / "sync.db-wal")) EXPECT_NE(read_file(dir / "sync.db-wal"), "wal of the stray");
}

TEST_F(PassTest, BadPeersAreSkippedOrFailedWhileGoodOnesArePulled) {
  TestServer b("dev-b");
  make_peer(sync_ / "good" / "sync.db", "editor", {ev(0, 5, "x"), ev(5, 5, "y")});
  make_peer(sync_ / "v3" / "sync.db", "editor", {ev(0, 5, "x")});
  sql(sync_ / "v3" / "sync.db", "PRAGMA user_version = 3");
  make_peer(sync_ / "v7" / "sync.db", "editor", {ev(0, 5, "x")});
  sql(sync_ / "v7" / "sync.db", "PRAGMA user_version = 7");
  write_file(sync_ / "junk" / "sync.db", std::string(2048, 'j'));
  fs::create_directories(sync_ / "bare");
  sql(sync_ / "bare" / "sync.db", "CREATE TABLE buckets(x); PRAGMA user_version = 5");
  // Rows that no event can hold: an end before the start and a data text that is no JSON.
  make_peer(sync_ / "rows" / "sync.db", "editor", {ev(0, 5, "x")}, "rowhost");
  sql(sync_ / "rows" / "sync.db", "UPDATE events SET data = '{not json', endtime = starttime - 1");

  std::map<fs::path, std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(sync_))
    if (e.is_regular_file()) before[e.path()] = read_file(e.path());

  auto r = sync_run(b.client(), options_, SyncMode::Pull);
  ASSERT_TRUE(r) << r.error();
  auto* good = peer_at(*r, sync_ / "good" / "sync.db");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->outcome.kind, PeerOutcome::Kind::Imported);
  EXPECT_TRUE(same_events(all_events(b.datastore(), "editor-synced-from-desk"), {ev(0, 5, "x"), ev(5, 5, "y")}));
  for (auto [dir, version] : {std::pair{"v3", 3}, {"v7", 7}}) {
    auto* p = peer_at(*r, sync_ / dir / "sync.db");
    ASSERT_TRUE(p) << dir;
    EXPECT_EQ(p->outcome.kind, PeerOutcome::Kind::Skipped);
    EXPECT_EQ(p->outcome.text, fmt::format("incompatible database version: Tried to open a database with an "
                                           "incompatible database version! Database has version {} while the "
                                           "supported versions are 4..=6",
                                           version));
  }
  for (const char* dir : {"junk", "bare", "rows"}) {
    auto* p = peer_at(*r, sync_ / dir / "sync.db");
    ASSERT_TRUE(p) << dir;
    EXPECT_EQ(p->outcome.kind, PeerOutcome::Kind::Failed) << dir << ": " << p->outcome.text;
  }
  EXPECT_EQ(r->summary().rfind("Pulled 2 new events from 1/6 peers (2 skipped, 3 failed)", 0), 0u) << r->summary();
  for (const auto& [path, bytes] : before) EXPECT_EQ(read_file(path), bytes) << path;
  for (const auto& e : fs::recursive_directory_iterator(sync_)) EXPECT_TRUE(before.count(e.path()) || e.is_directory()) << e.path();
}

// A peer's file holds any integers: times at the ends of the range, spans that fit no
// duration, an event whose end cannot be written. None may crash the pass or stop the
// other peers; what cannot be represented fails its bucket with a message.
TEST_F(PassTest, PeerTimesAtTheEndsOfTheRange) {
  TestServer b("dev-b");
  make_peer(sync_ / "good" / "sync.db", "editor", {ev(0, 5, "x")});
  const std::pair<const char*, const char*> rows[] = {
      {"span", "UPDATE events SET starttime = -9223372036854775807 - 1, endtime = 9223372036854775807"},
      {"late", "UPDATE events SET starttime = 9223372036854775000, endtime = 9223372036854775807"},
      {"early", "UPDATE events SET starttime = -9223372036854775807 - 1, endtime = -9223372036854775807 - 1"},
      {"reversed", "UPDATE events SET starttime = 100, endtime = -9223372036854775807 - 1"},
  };
  for (const auto& [dir, statement] : rows) {
    make_peer(sync_ / dir / "sync.db", "editor", {ev(0, 5, "x"), ev(5, 5, "y")}, dir);
    sql(sync_ / dir / "sync.db", statement);
  }
  for (int pass = 0; pass < 2; ++pass) {
    auto r = sync_run(b.client(), options_, SyncMode::Pull);
    ASSERT_TRUE(r) << r.error();
    auto* good = peer_at(*r, sync_ / "good" / "sync.db");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->outcome.kind, PeerOutcome::Kind::Imported);
    for (const auto& p : r->peers)
      if (p.outcome.kind == PeerOutcome::Kind::Failed) EXPECT_FALSE(p.outcome.text.empty()) << p.path;
    // The spans that fit no duration are refused on the first pass already.
    for (const char* dir : {"span", "reversed"})
      EXPECT_EQ(peer_at(*r, sync_ / dir / "sync.db")->outcome.kind, PeerOutcome::Kind::Failed) << dir;
  }
  EXPECT_TRUE(log_.has("Resume point 1677-09-21T00:12:43.145224192Z minus 7 days is outside the date range"));
  EXPECT_TRUE(same_events(all_events(b.datastore(), "editor-synced-from-desk"), {ev(0, 5, "x")}));
}

TEST_F(PassTest, PassFailuresPersistTheReport) {
  TestServer b("dev-b");
  fs::path report = home_.dir() / "report.json";

  // Every peer unreadable.
  for (const char* dir : {"p1", "p2"}) {
    write_file(sync_ / dir / "sync.db", "not a database at all");
  }
  auto r = sync_run(b.client(), options_, SyncMode::Both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("all 2 discovered peers failed to open; last error: Failed to open remote db ", 0), 0u)
      << r.error();
  auto saved = SyncReport::from_json_text(read_file(report));
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->peers.size(), 2u);
  EXPECT_EQ(saved->peers[1].outcome.kind, PeerOutcome::Kind::Failed);
  EXPECT_TRUE(saved->pushed.empty());

  // A push into a staging file that SQLite cannot open.
  fs::remove_all(sync_);
  ASSERT_TRUE(b.datastore().create_bucket(bucket("editor")));
  fs::create_directories(sync_ / b.client().hostname() / "dev-b" / "sync.db");
  auto p = sync_run(b.client(), options_, SyncMode::Push);
  ASSERT_FALSE(p);
  saved = SyncReport::from_json_text(read_file(report));
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->warnings.size(), 1u);
  EXPECT_EQ(saved->warnings[0], "push failed: " + p.error());

  // A server that is down: nothing is written.
  fs::remove(report);
  b.stop();
  auto down = sync_run(b.client(), options_, SyncMode::Both);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().find("error sending request"), std::string::npos) << down.error();
  EXPECT_FALSE(fs::exists(report));
}

}  // namespace
}  // namespace hl::sync
