// The maintenance commands against a real server: duplicate removal, legacy cleaning, the
// simple push and pull passes and the bucket listing.
#include <gtest/gtest.h>

#include <sstream>

#include "hl/models/debug_text.h"
#include "hl/platform/system.h"
#include "hl/sync/dedupe.h"
#include "hl/sync/legacy_clean.h"
#include "hl/sync/sync.h"
#include "hl/sync/sync_wrapper.h"
#include "hl/sync/util.h"
#include "sync_fixture.h"

namespace hl::sync {
namespace {

using namespace testing;

// Runs the maintenance commands against in-process test servers and checks their printed text,
// their log lines and the bytes left on disk. Each test gets its own scratch home, and sync_ is a
// path inside it that the tests or the commands create when needed. The usual path is to fill a
// server or a database file, close the file, run a dry or refused call first and show that it
// changed nothing, then run the real one. home_ must stay declared before sync_, whose initialiser
// reads it.
class CommandsTest : public ::testing::Test {
 protected:
  TempHome home_;
  Log log_;
  fs::path sync_ = home_.dir() / "HourloomSync";
};

// Duplicates must agree in start, duration and data. Of the five events three are identical, which
// makes two duplicates; the fourth differs by 1.0 against 1 and the fifth by one nanosecond, so
// both survive and three events remain.
TEST_F(CommandsTest, DedupeKeepsTheLowestIdOfEachGroup) {
  TestServer s("dev-a");
  auto& ds = s.datastore();
  ASSERT_TRUE(ds.create_bucket(bucket("w-synced-from-x")));
  ASSERT_TRUE(ds.create_bucket(bucket("plain")));
  Json one = Json{{"n", 1}}, one_f = Json{{"n", 1.0}};
  ASSERT_TRUE(ds.insert_events("w-synced-from-x",
                               {ev(at(0), Duration::from_secs(5), one), ev(at(0), Duration::from_secs(5), one),
                                ev(at(0), Duration::from_secs(5), one), ev(at(0), Duration::from_secs(5), one_f),
                                ev(at(0), Duration::from_nanos(5'000'000'001), one)}));
  ASSERT_TRUE(ds.insert_events("plain", {ev(0, 5, "a"), ev(0, 5, "a")}));
  // Read before anything is deleted, because the lowest id of the group can be worked out just
  // from the full set.
  auto ids_before = ds.get_events_for_import("w-synced-from-x", std::nullopt, std::nullopt);

  std::ostringstream out;
  // No bucket list and no dry run: the one combination of the two that is refused. The same call
  // as a dry run passes next.
  auto refused = dedupe_synced_buckets(s.client(), std::nullopt, false, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Refusing to delete from every -synced-from- bucket without --bucket", 0), 0u);

  ASSERT_TRUE(dedupe_synced_buckets(s.client(), std::nullopt, true, out));
  EXPECT_EQ(out.str(),
            "w-synced-from-x: 5 event(s), 2 duplicate(s) [dry-run, not deleted]\n"
            "Total: 2 duplicate(s) found across 1 bucket(s) [dry-run, nothing deleted \u2014 re-run without --dry-run "
            "to delete]\n");
  EXPECT_EQ(*ds.get_event_count("w-synced-from-x", std::nullopt, std::nullopt), 5);

  out.str("");
  // "plain" holds a real pair of twins, so its count of 2 at the end shows that naming a bucket
  // does not override the rule on its id. Both unusable names are logged and skipped without
  // failing the call.
  ASSERT_TRUE(dedupe_synced_buckets(s.client(), std::vector<std::string>{"w-synced-from-x", "plain", "nope"}, false, out));
  EXPECT_EQ(out.str(), "w-synced-from-x: 5 event(s), 2 duplicate(s)\nTotal: 2 duplicate(s) deleted across 1 bucket(s)\n");
  EXPECT_TRUE(log_.has("--bucket plain: not a -synced-from- bucket, skipping"));
  EXPECT_TRUE(log_.has("--bucket nope: no such bucket, skipping"));
  auto left = ds.get_events_for_import("w-synced-from-x", std::nullopt, std::nullopt);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 3u);
  // json_equal tells 1 from 1.0 here; otherwise the fourth event could be taken for a member of
  // the group.
  int64_t lowest = INT64_MAX;
  for (const auto& e : *ids_before)
    if (e.duration == Duration::from_secs(5) && models::json_equal(e.data, one)) lowest = std::min(lowest, *e.id);
  EXPECT_TRUE(std::any_of(left->begin(), left->end(), [&](const Event& e) { return e.id == lowest; }));
  EXPECT_EQ(*ds.get_event_count("plain", std::nullopt, std::nullopt), 2);
}

// Two events that start together with equal data but end apart, behind a page end: cut to
// the page's bound they would look alike.
TEST_F(CommandsTest, DedupeSeesEventsWholeAcrossPageEnds) {
  TestServer s("dev-a");
  auto& ds = s.datastore();
  ASSERT_TRUE(ds.create_bucket(bucket("w-synced-from-x")));
  // Same start and data, ends 100 and 200: not duplicates, and the count of one below would become
  // two if the ends were lost.
  std::vector<Event> v = {ev(0, 100, "same"), ev(0, 200, "same")};
  for (int i = 0; i < 5000; ++i)
    v.push_back(ev(at(1, uint32_t(i) * 1000), Duration::from_secs(1), Json{{"i", i}}));
  // and a run of equal start times longer than a page, with one true twin in it
  for (int i = 0; i < 5200; ++i) v.push_back(ev(at(500), Duration::from_secs(1), Json{{"j", i % 5199}}));
  // 2 + 5000 + 5200 gives the 10202 events. In the last run i % 5199 repeats a value once, 0 at i
  // = 0 and again at i = 5199, which is the single duplicate.
  ASSERT_TRUE(ds.insert_events("w-synced-from-x", v));
  std::ostringstream out;
  ASSERT_TRUE(dedupe_synced_buckets(s.client(), std::nullopt, true, out));
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "w-synced-from-x: 10202 event(s), 1 duplicate(s) [dry-run, not deleted]");
}

TEST_F(CommandsTest, LegacyCleaningPrunesOnlyOwnStagingFiles) {
  TestServer s("dev-a");
  // The folder named after the server's device id makes the first file its own; the second has the
  // same content, so the folder name is what tells them apart.
  fs::path own = sync_ / "dev-a" / "sync.db", peer = sync_ / "dev-b" / "sync.db";
  for (const fs::path& p : {own, peer}) {
    fs::create_directories(p.parent_path());
    datastore::Datastore db(p, false);
    ASSERT_TRUE(db.create_bucket(bucket("editor")));
    ASSERT_TRUE(db.create_bucket(bucket("editor-synced-from-x")));
    ASSERT_TRUE(db.insert_events("editor-synced-from-x", {ev(0, 5, "a"), ev(5, 5, "b")}));
    db.close();
  }
  // Taken after both databases are closed, so that later differences come from the command and not
  // from a pending write.
  std::string peer_bytes = read_file(peer), own_bytes = read_file(own);

  std::ostringstream dry;
  ASSERT_TRUE(clean_legacy(s.client(), sync_, true, dry));
  EXPECT_NE(dry.str().find("\nLegacy cleanup (#689)\n"), std::string::npos);
  EXPECT_NE(dry.str().find("    editor-synced-from-x  2 events\n  1 re-exported buckets, 2 events in 1 db(s).\n  dry run: "),
            std::string::npos)
      << dry.str();
  EXPECT_EQ(read_file(own), own_bytes);

  std::ostringstream run;
  ASSERT_TRUE(clean_legacy(s.client(), sync_, false, run)) << run.str();
  EXPECT_NE(run.str().find("  pruned 1 buckets (2 events) from " + own.string()), std::string::npos) << run.str();
  EXPECT_EQ(read_file(peer), peer_bytes);
  // Reads the pruned file back without writing to it: the first-hand bucket is what remains.
  auto summary = summarize_peer_db(own);
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->buckets.size(), 1u);
  EXPECT_EQ(summary->buckets[0].first, "editor");
  EXPECT_FALSE(*is_vacuum_pending(own));

  // An own staging file reached through a link below the sync folder is never entered.
  if (test_support::kCanMakeLinks) {
    fs::path elsewhere = home_.dir() / "elsewhere";
    fs::rename(sync_ / "dev-a", elsewhere);
    // The device folder keeps its name but is now a link, so the path still looks like own
    // staging. The call succeeds and leaves the target's bytes alone.
    fs::create_directory_symlink(elsewhere, sync_ / "dev-a");
    std::string linked_bytes = read_file(elsewhere / "sync.db");
    std::ostringstream linked;
    auto r = clean_legacy(s.client(), sync_, false, linked);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(elsewhere / "sync.db"), linked_bytes);
  }

  // One first-hand id refuses the whole list: the synced bucket named before it is not pruned
  // either, as the unchanged bytes show.
  auto first_hand = prune_staging_db(sync_, peer, {"editor-synced-from-x", "editor"});
  ASSERT_FALSE(first_hand);
  EXPECT_EQ(first_hand.error(), "refusing to prune first-hand bucket 'editor'");
  EXPECT_EQ(read_file(peer), peer_bytes);

  // Without the server the own device id is unknown, so even a dry run fails, and it does so
  // before printing anything.
  s.stop();
  std::ostringstream down;
  auto d = clean_legacy(s.client(), sync_, true, down);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().rfind("--clean-legacy needs the local server to identify own staging dbs: ", 0), 0u);
  EXPECT_EQ(down.str(), "");
}

TEST_F(CommandsTest, SimplePushAndPulls) {
  TestServer a("dev-a"), b("dev-b");
  ASSERT_TRUE(a.datastore().create_bucket(bucket("editor", "alpha")));
  ASSERT_TRUE(a.datastore().insert_events("editor", {ev(0, 5, "x"), ev(5, 5, "y")}));
  auto pushed = push_local(a.client(), sync_);
  ASSERT_TRUE(pushed) << pushed.error();
  const std::string host = a.client().hostname();
  EXPECT_TRUE(fs::exists(sync_ / host / "dev-a" / "sync.db"));

  // The host name is the folder below sync_ that the push just made, while the copy's id is built
  // from the bucket's hostname, "alpha".
  auto one = pull_from_hosts(host, b.client(), sync_);
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->peers.size(), 1u);
  EXPECT_EQ(one->peers[0].outcome.kind, PeerOutcome::Kind::Imported);
  EXPECT_TRUE(same_events(all_events(b.datastore(), "editor-synced-from-alpha"), all_events(a.datastore(), "editor")));

  auto none = pull_from_hosts("nohost", b.client(), sync_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), fmt::format("No db found in sync folder {}", (sync_ / "nohost").string()));
  // As a path segment this would lead out of the sync folder, so it is turned down by its form and
  // not by a failed lookup.
  auto escape = pull_from_hosts("..", b.client(), sync_);
  ASSERT_FALSE(escape);
  EXPECT_NE(escape.error().find("must be one plain path segment"), std::string::npos);

  // pull_all: a broken peer beside a good one; a's own file is left out by its own pass.
  write_file(sync_ / "hostZ" / "dev-z" / "sync.db", "broken");
  auto all = pull_all(a.client(), sync_);
  ASSERT_TRUE(all) << all.error();
  // One broken peer is reported but does not fail the call while the pushed host folder is there.
  // Once that folder is removed below, the broken peer is alone and the same call returns an
  // error.
  size_t failed = 0;
  for (const auto& p : all->peers) failed += p.outcome.kind == PeerOutcome::Kind::Failed;
  EXPECT_EQ(failed, 1u);
  EXPECT_FALSE(a.datastore().get_bucket("editor-synced-from-alpha"));

  fs::remove_all(sync_ / host);
  (void)platform::set_env("HL_SYNC_LAST_REPORT", (home_.dir() / "r.json").string());
  auto only_bad = pull_all(a.client(), sync_);
  ASSERT_FALSE(only_bad);
  EXPECT_EQ(only_bad.error().rfind("all 1 peers failed; last error: ", 0), 0u) << only_bad.error();
  // The report is written although the pass failed.
  EXPECT_TRUE(fs::exists(home_.dir() / "r.json"));
  // The variable belongs to the process and would otherwise reach tests that run later, pointing
  // into a removed home.
  platform::unset_env("HL_SYNC_LAST_REPORT");
}

TEST_F(CommandsTest, ListShowsEveryStoreWithCounts) {
  TestServer a("dev-a");
  ASSERT_TRUE(a.datastore().create_bucket(bucket("editor")));
  ASSERT_TRUE(a.datastore().insert_events("editor", {ev(0, 5, "x")}));
  fs::path peer = sync_ / "dev-b" / "sync.db";
  fs::create_directories(peer.parent_path());
  {
    datastore::Datastore db(peer, false);
    ASSERT_TRUE(db.create_bucket(bucket("web")));
    ASSERT_TRUE(db.insert_events("web", {ev(0, 5, "x"), ev(5, 5, "y")}));
    db.close();
  }
  ASSERT_TRUE(list_command(a.client(), sync_));
  EXPECT_TRUE(log_.has(fmt::format("Found remotes: [{}]", models::debug_quoted(peer.string()))));
  // Three stores are listed, though the log line above names one remote.
  EXPECT_EQ(log_.count("Buckets in "), 3u);
  EXPECT_TRUE(log_.has(" - web"));
  EXPECT_TRUE(log_.has("   eventcount: 2"));
  // No push comes before this in the test, so the listing itself made the staging file.
  EXPECT_TRUE(fs::exists(sync_ / a.client().hostname() / "dev-a" / "sync.db"));
}

}  // namespace
}  // namespace hl::sync
