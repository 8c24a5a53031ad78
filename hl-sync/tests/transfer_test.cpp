// The transfer of one source's buckets into a destination: the page walk, resume, the seam
// checks and what a failure leaves behind, over database files and over real servers.
#include <gtest/gtest.h>

#include <functional>

#include "hl/sync/sync.h"
#include "sync_fixture.h"

namespace hl::sync {
namespace {

using namespace testing;
using datastore::Datastore;
using datastore::DatastoreMethod;

// The tests build source and destination from separate calls and rely on each call giving a store
// of its own.
Datastore memory_db() { return Datastore::spawn_worker(DatastoreMethod::memory(), {}); }

// Returns void because the ASSERT macros need it; a failed one leaves only this function, not the
// calling test. Events go in by slices of at most 5000, so 12,000 become 5000, 5000 and 2000. With
// no events the bucket is still created.
void seed(const Datastore& ds, const Bucket& b, const std::vector<Event>& events) {
  ASSERT_TRUE(ds.create_bucket(b));
  for (size_t i = 0; i < events.size(); i += 5000) {
    std::vector<Event> chunk(events.begin() + i, events.begin() + std::min(events.size(), i + 5000));
    ASSERT_TRUE(ds.insert_events(b.id, chunk));
  }
}

// 12,000 events: contiguous 5 s events, overlapping ones, runs of equal start times that
// cross page ends, and a run longer than a page.
std::vector<Event> awkward_bucket(size_t n = 12000, size_t long_run = 6000) {
  std::vector<Event> v;
  int64_t t = 0;
  size_t i = 0;
  while (v.size() < n) {
    // The equality must be hit exactly. Runs of three come at i = 0, 997, 1994 and 2991, so 2992
    // steps plus 8 extra events give a size of 3000 just after the fourth. Another spacing or run
    // length could step over 3000 and leave the long run out.
    if (v.size() == 3000) {
      // The whole run shares the start t and its lengths cycle from 1 ms to 6001 ms, so start and
      // length repeat while "n" keeps each event distinct.
      for (size_t k = 0; k < long_run && v.size() < n; ++k)
        v.push_back(ev(at(t), Duration::from_millis(int64_t(k % 7) * 1000 + 1), Json{{"app", "run"}, {"n", k}}));
      // The longest event of the run lasts 6.001 s, so a step of 10 s puts the next event clear of
      // all of them. i stays as it was, so the pattern goes on where it stopped.
      t += 10;
      continue;
    }
    // Tested before the 13 rule, so i = 0, which both divide, becomes a run of three. The three
    // differ only in "k", and t moves on once for all of them.
    if (i % 997 == 0) {  // a run of three at one start time
      for (int k = 0; k < 3; ++k) v.push_back(ev(at(t), Duration::from_secs(5), Json{{"app", "tri"}, {"k", k}, {"i", i}}));
    } else if (i % 13 == 0) {  // reaches into the next event
      // Starts a quarter second after t and lasts a little over seven seconds, so it ends about
      // 2.25 s past the start of the next event at t + 5. Starts still ascend.
      v.push_back(ev(at(t, 250'000'000), Duration::from_parts(7, 5), Json{{"app", "long"}, {"i", i}}));
    } else {
      v.push_back(ev(at(t), Duration::from_secs(5), Json{{"app", "ed"}, {"i", i}}));
    }
    t += 5;
    ++i;
  }
  // A run of three begun at n - 2 or n - 1 events overshoots by one or two; this cuts the surplus.
  v.resize(n);
  return v;
}

// Stores reached through the access methods the engine uses: a database file, or a real
// server with its database.
struct Side {
  // Exactly one of `server` and `file` is set. `access` is declared last so that it is destroyed
  // first, before the store it was made from.
  std::optional<TestServer> server;
  std::optional<Datastore> file;
  std::unique_ptr<AccessMethod> access;

  // The side is built in place on the heap, so the store stays at one address after `access` is
  // made from it. `device` matters only for a server; a file side ignores it.
  static std::unique_ptr<Side> make(bool over_server, std::string device) {
    auto s = std::make_unique<Side>();
    if (over_server) {
      s->server.emplace(std::move(device));
      s->access = std::make_unique<ServerAccess>(s->server->client());
    } else {
      s->file.emplace(memory_db());
      s->access = std::make_unique<DatastoreAccess>(*s->file);
    }
    return s;
  }
  // Reaches the store directly, past `access`, so seeding and checking don't depend on the access
  // method that the pass itself goes through.
  const Datastore& db() { return server ? server->datastore() : *file; }
};

// The two server flags choose the stores, and `push` chooses the engine's mode and with it the id
// the bucket gets at the destination.
struct Direction {
  const char* name;
  bool source_server;
  bool dest_server;
  bool push;
};
const Direction kDirections[] = {
    {"file to file, pull", false, false, false},
    {"server to file, push", true, false, true},
    {"file to server, pull", false, true, false},
};

// A push keeps the id, a pull adds the origin host: "afk" stays "afk" or becomes
// "afk-synced-from-laptop". The suffix is fixed here, so it fits only buckets whose host is
// "laptop".
std::string dest_id_for(const Direction& d, const std::string& id) { return d.push ? id : id + "-synced-from-laptop"; }

// Each test gets a fresh fixture, but the directions looped over inside one test share `log_`.
// They reset it first, or a message from one direction would satisfy a check in the next.
class TransferTest : public ::testing::Test {
 protected:
  TempHome home_;
  Log log_;
};

TEST_F(TransferTest, WholeBucketArrivesEqualAndSecondPassAddsNothing) {
  const auto source_events = awkward_bucket();
  for (const auto& d : kDirections) {
    SCOPED_TRACE(d.name);
    log_.reset();
    auto src = Side::make(d.source_server, "dev-src");
    auto dst = Side::make(d.dest_server, "dev-dst");
    seed(src->db(), bucket("editor_laptop"), source_events);
    auto r = sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const std::string dest_id = dest_id_for(d, "editor_laptop");
    EXPECT_EQ((*r)[0].bucket_id, dest_id);
    EXPECT_EQ((*r)[0].events_new, 12000);
    // The destination had no events before this pass, so there was nothing to resume from.
    EXPECT_FALSE((*r)[0].resumed_at);
    EXPECT_TRUE(same_events(all_events(dst->db(), dest_id), source_events));

    auto again = sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)[0].events_new, 0);
    // The resume point is the end of the destination's newest event, not its start. The second
    // pass reports it even though it adds nothing.
    auto newest = all_events(dst->db(), dest_id).back();
    ASSERT_TRUE((*again)[0].resumed_at);
    EXPECT_EQ(*(*again)[0].resumed_at, *newest.calculate_endtime());
    EXPECT_TRUE(same_events(all_events(dst->db(), dest_id), source_events));
    EXPECT_TRUE(log_.has("Already up to date!"));
  }
}

// Small pages put many seams into a small bucket: contiguous and overlapping events, runs
// that fill whole pages, and resumes after every few events.
TEST_F(TransferTest, SeamsOfSmallPagesLoseAndDoubleNothing) {
  TransferLimits small{7, 3, 2000};
  // 400 events in steps of 50 make eight passes, and each pass after the first resumes from what
  // the one before left.
  const auto source_events = awkward_bucket(400, 23);
  for (const auto& d : kDirections) {
    SCOPED_TRACE(d.name);
    log_.reset();
    auto src = Side::make(d.source_server, "dev-src");
    auto dst = Side::make(d.dest_server, "dev-dst");
    ASSERT_TRUE(src->db().create_bucket(bucket("editor_laptop")));
    const std::string dest_id = dest_id_for(d, "editor_laptop");
    // The source grows between passes, its newest event growing too.
    for (size_t upto = 50; upto <= source_events.size(); upto += 50) {
      // The cuts also fall on awkward events. The first 250 end with i = 247 = 13 * 19, an
      // overlapping event, so the next pass must fetch an event that starts before the
      // destination's newest one ends.
      std::vector<Event> part(source_events.begin() + (upto - 50), source_events.begin() + upto);
      ASSERT_TRUE(src->db().insert_events("editor_laptop", part));
      auto r = sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{}, small);
      ASSERT_TRUE(r) << r.error();
      // Comparing the whole prefix after each pass, not just the end result, pins a lost or
      // doubled event to the pass that caused it.
      std::vector<Event> want(source_events.begin(), source_events.begin() + upto);
      ASSERT_TRUE(same_events(all_events(dst->db(), dest_id), want)) << "after " << upto;
      log_.reset();
    }
  }
}

TEST_F(TransferTest, EventThatGrewArrivesMergedAtTheSeam) {
  for (const auto& d : kDirections) {
    SCOPED_TRACE(d.name);
    log_.reset();
    auto src = Side::make(d.source_server, "dev-src");
    auto dst = Side::make(d.dest_server, "dev-dst");
    seed(src->db(), bucket("afk"), {ev(0, 5, "a"), ev(5, 5, "b"), ev(10, 5, "c")});
    ASSERT_TRUE(sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{}));
    // The watcher keeps extending its last event, then starts a new one.
    ASSERT_TRUE(src->db().heartbeat("afk", ev(10, 20, "c"), 0));
    // The source now holds "c" from 10 to 30 and "d" from 30 to 35, while the destination's "c"
    // still ends at 15.
    ASSERT_TRUE(src->db().insert_events("afk", {ev(30, 5, "d")}));
    auto r = sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{});
    ASSERT_TRUE(r) << r.error();
    // Only "d" counts as new: the longer "c" takes the place of the shorter one and leaves the
    // number of events unchanged. The resume point is the old end of "c", 10 + 5 = 15.
    EXPECT_EQ((*r)[0].events_new, 1);
    EXPECT_EQ(*(*r)[0].resumed_at, at(15));
    EXPECT_TRUE(same_events(all_events(dst->db(), dest_id_for(d, "afk")), all_events(src->db(), "afk")));
  }
}

TEST_F(TransferTest, EditedEventInTheWindowIsReplacedAndTwinsAreNoShrink) {
  for (const auto& d : kDirections) {
    SCOPED_TRACE(d.name);
    log_.reset();
    auto src = Side::make(d.source_server, "dev-src");
    auto dst = Side::make(d.dest_server, "dev-dst");
    seed(src->db(), bucket("editor"), {ev(0, 5, "a"), ev(5, 5, "b"), ev(10, 5, "c")});
    ASSERT_TRUE(sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{}));
    const std::string dest_id = dest_id_for(d, "editor");

    // The title of the middle event was edited at the source; the destination also holds a
    // second copy of the first event (an earlier, broken pass).
    auto src_events = src->db().get_events_for_import("editor", std::nullopt, std::nullopt);
    ASSERT_TRUE(src_events);
    // The edit is made as a delete by id and an insert over the same span, so only the data
    // differs: "b" becomes "B" at second 5.
    int64_t middle = *(*src_events)[1].id;
    ASSERT_TRUE(src->db().delete_events_by_id("editor", {middle}));
    ASSERT_TRUE(src->db().insert_events("editor", {ev(5, 5, "B")}));
    // The destination now holds a, a, b, c against a, B, c at the source. Four events become
    // three, hence the -1 expected below.
    ASSERT_TRUE(dst->db().insert_events(dest_id, {ev(0, 5, "a")}));

    auto r = sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{});
    ASSERT_TRUE(r) << r.error();
    // One twin fewer; the reconciliation did it, so it is no failure.
    EXPECT_EQ((*r)[0].events_new, -1);
    EXPECT_FALSE(log_.has("shrank during sync"));
    // Two start times differ between the stores: second 0, with its extra copy, and second 5, with
    // the edited title.
    EXPECT_EQ(log_.count("Reconciled edited event at"), 2u);
    EXPECT_TRUE(same_events(all_events(dst->db(), dest_id), all_events(src->db(), "editor")));
  }
}

// An event far beyond the present (a device whose clock was off) neither stops the bucket
// nor arrives twice: the events after the resume point before it keep coming.
TEST_F(TransferTest, FarFutureEventDoesNotStopTheBucket) {
  const Event far = ev(DateTime::from_parts(7258118400, 0), Duration::from_secs(1), Json{{"app", "far"}});  // 2200-01-01
  std::vector<Event> first, later;
  for (int i = 0; i < 10; ++i) first.push_back(ev(i * 5, 5, fmt::format("w{}", i)));
  for (int i = 10; i < 30; ++i) later.push_back(ev(i * 5, 5, fmt::format("w{}", i)));
  for (const auto& d : kDirections) {
    SCOPED_TRACE(d.name);
    log_.reset();
    auto src = Side::make(d.source_server, "dev-src");
    auto dst = Side::make(d.dest_server, "dev-dst");
    std::vector<Event> seeded = first;
    // The far event goes in with the first ten, so after the first pass it is the destination's
    // newest. Resuming from its end would pass over everything in `later`.
    seeded.push_back(far);
    seed(src->db(), bucket("editor"), seeded);
    const std::string dest_id = dest_id_for(d, "editor");
    ASSERT_TRUE(sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{}));
    EXPECT_EQ(all_events(dst->db(), dest_id).size(), 11u);

    ASSERT_TRUE(src->db().insert_events("editor", later));
    // Drops what the first pass logged, so the single warning counted below belongs to the second
    // pass.
    log_.reset();
    auto r = sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{});
    ASSERT_TRUE(r) << r.error();
    // Only w10 to w29 are new; the far event is already there and must not be counted or stored
    // again.
    EXPECT_EQ((*r)[0].events_new, 20);
    EXPECT_EQ(log_.count("lies beyond the present"), 1u) << log_.all();
    EXPECT_TRUE(same_events(all_events(dst->db(), dest_id), all_events(src->db(), "editor")));

    auto again = sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)[0].events_new, 0);
    EXPECT_TRUE(same_events(all_events(dst->db(), dest_id), all_events(src->db(), "editor")));
  }
}

// The seam heartbeat joins a new source event to the destination's newest when they touch and
// hold equal data: one destination event then stands for two, which is no lost history.
TEST_F(TransferTest, EventsJoinedAtTheSeamAreNoMissingHistory) {
  for (const auto& d : kDirections) {
    SCOPED_TRACE(d.name);
    log_.reset();
    auto src = Side::make(d.source_server, "dev-src");
    auto dst = Side::make(d.dest_server, "dev-dst");
    seed(src->db(), bucket("editor"), {ev(100, 10, "a")});
    const std::string dest_id = dest_id_for(d, "editor");
    ASSERT_TRUE(sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{}));
    // Starts at 110, exactly where the first event ends, and holds equal data. The destination
    // therefore ends up with one event from 100 to 120, where the source keeps two.
    ASSERT_TRUE(src->db().insert_events("editor", {ev(110, 10, "a")}));
    ASSERT_TRUE(sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{}));
    auto joined = all_events(dst->db(), dest_id);
    ASSERT_EQ(joined.size(), 1u) << describe(joined);
    EXPECT_TRUE(joined[0].eq(ev(100, 20, "a")));

    // The source holds two events and the destination one, so comparing bare counts would report
    // missing history here. This pass must stay quiet.
    log_.reset();
    ASSERT_TRUE(sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{}));
    EXPECT_TRUE(log_.has("Already up to date!"));
    EXPECT_FALSE(log_.has("Older history in the source was not imported")) << log_.all();

    // An older event the destination truly lacks is still reported.
    ASSERT_TRUE(src->db().insert_events("editor", {ev(0, 10, "old")}));
    log_.reset();
    ASSERT_TRUE(sync_datastores(*src->access, *dst->access, d.push, "dev-src", PassOptions{}));
    EXPECT_TRUE(log_.has("Older history in the source was not imported")) << log_.all();
  }
}

// Forwards to a real store and fails the n-th insert, as a destination that goes away does.
class FailingInserts : public AccessMethod {
 public:
  // Without `on_fail` the chosen insert returns an error and writes nothing. With it, the callback
  // runs and the insert is still forwarded, so the error comes from the real store. `inner` is
  // kept by reference and must outlive this object.
  FailingInserts(const AccessMethod& inner, int fail_at, std::function<void()> on_fail = {})
      : inner_(inner), fail_at_(fail_at), on_fail_(std::move(on_fail)) {}
  std::string describe() const override { return inner_.describe(); }
  hl::Result<BucketMap, std::string> get_buckets() const override { return inner_.get_buckets(); }
  hl::Result<Bucket, DatastoreError> get_bucket(const std::string& id) const override { return inner_.get_bucket(id); }
  hl::Result<void, DatastoreError> create_bucket(const Bucket& b) const override { return inner_.create_bucket(b); }
  hl::Result<std::vector<Event>, std::string> get_events(const std::string& id, std::optional<DateTime> s,
                                                        std::optional<DateTime> e,
                                                        std::optional<uint64_t> l) const override {
    return inner_.get_events(id, s, e, l);
  }
  hl::Result<void, std::string> insert_events(const std::string& id, std::vector<Event> events) const override {
    // Calls count from 1 and only the one equal to `fail_at_` is disturbed; earlier and later ones
    // go through.
    if (++calls_ == fail_at_) {
      if (on_fail_) on_fail_();
      else return hl::err(std::string("disk went away"));
    }
    return inner_.insert_events(id, std::move(events));
  }
  hl::Result<int64_t, std::string> get_event_count(const std::string& id, std::optional<DateTime> s,
                                                   std::optional<DateTime> e) const override {
    return inner_.get_event_count(id, s, e);
  }
  // Not counted towards `fail_at_`, so an event written by heartbeat does not shift which insert
  // fails.
  hl::Result<void, std::string> heartbeat(const std::string& id, Event e, double p) const override {
    return inner_.heartbeat(id, std::move(e), p);
  }
  hl::Result<void, std::string> delete_event(const std::string& id, std::vector<int64_t> ids) const override {
    return inner_.delete_event(id, std::move(ids));
  }

 private:
  const AccessMethod& inner_;
  int fail_at_;
  std::function<void()> on_fail_;
  // Mutable because the interface declares insert_events const, yet the calls must be counted.
  mutable int calls_ = 0;
};

TEST_F(TransferTest, FailureMidBucketLeavesNoHoleForTheNextPass) {
  TransferLimits small{10, 4, 2000};
  std::vector<Event> source_events;
  // Each event has its own text, so neighbours that touch cannot be joined and a gap or a double
  // shows up in the comparison.
  for (int i = 0; i < 95; ++i) source_events.push_back(ev(i * 5, 5, fmt::format("w{}", i)));
  for (int fail_at : {1, 2, 5, 9}) {
    SCOPED_TRACE(fail_at);
    auto src = Side::make(false, "dev-src");
    auto dst = Side::make(false, "dev-dst");
    seed(src->db(), bucket("editor"), source_events);
    FailingInserts failing(*dst->access, fail_at);
    auto r = sync_datastores(*src->access, failing, true, "dev-src", PassOptions{}, small);
    ASSERT_FALSE(r);
    EXPECT_TRUE(log_.has("Destination may already contain a partial write"));
    // What arrived is the oldest part, without a gap.
    auto partial = all_events(dst->db(), "editor");
    // Takes as many source events as arrived, so the check fits each failure point and also the
    // case where nothing was written. Equality means that the oldest events arrived first.
    std::vector<Event> prefix(source_events.begin(), source_events.begin() + partial.size());
    EXPECT_TRUE(same_events(partial, prefix));

    // Uses the plain access to the same stores, so the pass starts from the partial write.
    auto again = sync_datastores(*src->access, *dst->access, true, "dev-src", PassOptions{}, small);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(same_events(all_events(dst->db(), "editor"), source_events));
  }
}

TEST_F(TransferTest, ServerStoppedMidPullIsCompletedByTheNextPass) {
  TransferLimits small{10, 4, 2000};
  std::vector<Event> source_events;
  // Each fourth event lasts 12 s and covers the starts of the next two, at 5 and 10 s after its
  // own, so the interrupted transfer also has overlaps to resume across.
  for (int i = 0; i < 60; ++i) source_events.push_back(ev(i * 5, i % 4 == 0 ? 12 : 5, fmt::format("w{}", i)));
  Datastore peer = memory_db();
  seed(peer, bucket("editor"), source_events);
  DatastoreAccess source(peer);
  // The database lies in a file, so what arrived before the stop is still there after the restart.
  TestServer server("dev-b", home_.dir() / "b.db");
  {
    ServerAccess dest(server.client());
    // The third insert stops the server and is then forwarded to it, so the pass meets a real
    // connection failure and not a made-up error.
    FailingInserts stopping(dest, 3, [&] { server.stop(); });
    auto r = sync_datastores(source, stopping, false, std::nullopt, PassOptions{}, small);
    ASSERT_FALSE(r);
    // Only the start of the message is checked, since the rest is whatever error the connection
    // gave.
    EXPECT_NE(r.error().find("all 1 buckets failed; last error: "), std::string::npos) << r.error();
  }
  server.start();
  // A new client is made for the restarted server; the one from before the stop ended with its
  // scope.
  ServerAccess dest(server.client());
  auto r = sync_datastores(source, dest, false, std::nullopt, PassOptions{}, small);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(same_events(all_events(server.datastore(), "editor-synced-from-laptop"), source_events));
}

TEST_F(TransferTest, BucketSelectionAndPerBucketFailures) {
  Datastore peer = memory_db();
  seed(peer, bucket("a"), {ev(0, 5, "x")});
  seed(peer, bucket("b", "   "), {ev(0, 5, "y")});  // no usable origin
  seed(peer, bucket("c-synced-from-elsewhere"), {ev(0, 5, "z")});
  Datastore local = memory_db();
  DatastoreAccess source(peer), dest(local);

  PassOptions options;
  // Of the four names only "a" can be synced. The pass still succeeds, because one bucket got
  // through, and the other three show up only in the log.
  options.buckets = std::vector<std::string>{"a", "b", "nope", "c-synced-from-elsewhere"};
  auto r = sync_datastores(source, dest, false, std::nullopt, options);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].bucket_id, "a-synced-from-laptop");
  EXPECT_TRUE(log_.has(" ! Bucket \"nope\" not found in source datastore"));
  EXPECT_TRUE(log_.has(" ! Bucket \"c-synced-from-elsewhere\" not found in source datastore"));
  EXPECT_TRUE(log_.has(" ! Skipping bucket 'b': Bucket 'b' hostname sanitizes to the unknown sentinel"));

  // With "b" alone no bucket gets through, so what was a logged skip above becomes the error of
  // the whole pass.
  options.buckets = std::vector<std::string>{"b"};
  auto all_failed = sync_datastores(source, dest, false, std::nullopt, options);
  ASSERT_FALSE(all_failed);
  EXPECT_EQ(all_failed.error(),
            "all 1 buckets failed; last error: Bucket 'b' hostname sanitizes to the unknown sentinel; refusing to sync "
            "it without provenance");

  // An "unknown" host: the push gives it the device id, a pull refuses the whole source.
  Datastore odd = memory_db();
  // "unknown" counts as no origin, like the blank host above. The push replaces it with the given
  // device id, while the pull has none to use and fails as a whole instead of skipping the bucket.
  seed(odd, bucket("w", "unknown"), {ev(0, 5, "x")});
  DatastoreAccess odd_source(odd);
  Datastore stage = memory_db();
  DatastoreAccess stage_dest(stage);
  auto pushed = sync_datastores(odd_source, stage_dest, true, "dev-a", PassOptions{});
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(stage.get_bucket("w")->hostname, "dev-a");
  auto pulled = sync_datastores(odd_source, dest, false, std::nullopt, PassOptions{});
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(),
            "Bucket 'w' has an unknown hostname/device ID and there is no source device ID to substitute; refusing to "
            "sync it without provenance");
}

}  // namespace
}  // namespace hl::sync
