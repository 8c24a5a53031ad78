// The pass report: summary lines, merging, the file's exact form and the printed block.
#include <gtest/gtest.h>

#include "hl/sync/report.h"
#include "sync_fixture.h"

namespace hl::sync {
namespace {

using namespace testing;

// The numbers here are what the later expectations add up: one imported peer with 3 events, one
// failed peer with none, and 2 pushed events. The start and end fall inside one minute and only
// the end has a fraction, so both timestamp forms show up in the output.
SyncReport sample() {
  SyncReport r;
  r.started = at(0);
  r.finished = at(1, 250'000'000);
  r.mode = SyncMode::Both;
  r.peers.push_back(PeerReport{"dev-b", "", "/s/dev-b/sync.db", PeerOutcome::imported(),
                               {BucketReport{"w-synced-from-b", 3, at(-60)}}});
  r.peers.push_back(PeerReport{"dev-c", "host-c", "/s/dev-c/sync.db", PeerOutcome::failed("broken"), {}});
  r.pushed.push_back(BucketReport{"w", 2, std::nullopt});
  r.warnings = {"first", "second"};
  return r;
}

TEST(Report, SummaryByMode) {
  SyncReport r = sample();
  // The 1/2 counts imported peers against all peers, and the warnings are appended in order,
  // separated by semicolons.
  EXPECT_EQ(r.summary(), "Synced 3 events in from 1/2 peers (0 skipped, 1 failed); pushed 2 events; first; second");
  r.warnings.clear();
  r.mode = SyncMode::Pull;
  // Pull mode leaves out the pushed part although the report still holds a pushed bucket.
  EXPECT_EQ(r.summary(), "Pulled 3 new events from 1/2 peers (0 skipped, 1 failed)");
  SyncReport push = SyncReport::begin(SyncMode::Push);
  EXPECT_EQ(push.summary(), "Pushed 0 new events across 0 bucket(s)");
  // The total ignores the mode: r is set to Pull here, yet its 2 pushed events still count, giving
  // 3 + 2 = 5.
  EXPECT_EQ(r.total_new_events(), 5);

  SyncReport pull = SyncReport::begin(SyncMode::Pull);
  pull.started = at(-10);
  pull.finished = at(-5);
  // Merging widens the time span and the mode: -10 to -5 joined with 0 to 1.25 gives -10 to 1.25,
  // and Pull joined with Both gives Both.
  pull.merge(sample());
  EXPECT_EQ(pull.mode, SyncMode::Both);
  EXPECT_EQ(pull.started, at(-10));
  EXPECT_EQ(pull.finished, at(1, 250'000'000));
  EXPECT_EQ(pull.peers.size(), 2u);
}

TEST(Report, FileFormAndReadingBack) {
  // Compared as text, so key order, two-space indentation and the absence of a final newline all
  // matter. Whole seconds carry no fraction, 250 ms is written as .250, only the failed outcome
  // has an error key, and an absent resume time becomes null.
  const std::string want = R"({
  "started": "2025-01-01T00:00:00Z",
  "finished": "2025-01-01T00:00:01.250Z",
  "mode": "both",
  "peers": [
    {
      "device_id": "dev-b",
      "hostname": "",
      "path": "/s/dev-b/sync.db",
      "outcome": {
        "kind": "imported"
      },
      "buckets": [
        {
          "bucket_id": "w-synced-from-b",
          "events_new": 3,
          "resumed_at": "2024-12-31T23:59:00Z"
        }
      ]
    },
    {
      "device_id": "dev-c",
      "hostname": "host-c",
      "path": "/s/dev-c/sync.db",
      "outcome": {
        "kind": "failed",
        "error": "broken"
      },
      "buckets": []
    }
  ],
  "pushed": [
    {
      "bucket_id": "w",
      "events_new": 2,
      "resumed_at": null
    }
  ],
  "warnings": [
    "first",
    "second"
  ]
})";
  EXPECT_EQ(sample().to_json_text(), want);
  auto back = SyncReport::from_json_text(want);
  ASSERT_TRUE(back) << back.error();
  // Writing the parsed report again must reproduce the text, which shows that reading drops no
  // field.
  EXPECT_EQ(back->to_json_text(), want);

  // The messages are matched in full. Mode names are case-sensitive, so a capitalised Push is
  // refused.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"finished":"2025-01-01T00:00:00Z","mode":"push","peers":[],"pushed":[]})", "missing field `started`"},
      {R"({"started":"2025-01-01T00:00:00Z","finished":"2025-01-01T00:00:00Z","mode":"Push","peers":[],"pushed":[]})",
       "unknown variant `Push`, expected one of `push`, `pull`, `both`"},
  };
  for (const auto& [text, msg] : bad) {
    auto r = SyncReport::from_json_text(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), msg);
  }
  // Reading tolerates an unknown key, a missing warnings list and a missing resume time. The start
  // has a +02:00 offset, so 02:00 local time is midnight UTC, which equals at(0). A negative event
  // count is kept as it is.
  auto lenient = SyncReport::from_json_text(
      R"({"extra":1,"started":"2025-01-01T02:00:00+02:00","finished":"2025-01-01T00:00:00Z","mode":"pull","peers":[],)"
      R"("pushed":[{"bucket_id":"x","events_new":-4}]})");
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_EQ(lenient->started, at(0));
  EXPECT_TRUE(lenient->warnings.empty());
  EXPECT_EQ(lenient->pushed[0].events_new, -4);
  EXPECT_FALSE(lenient->pushed[0].resumed_at);
}

TEST(Report, PersistedWhereTheEnvironmentSays) {
  TempHome home;
  auto path = last_report_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home.dir() / ".local/share/hourloom/hl-server-ng/hl-sync/last-sync-report.json");
  // An empty variable counts as unset, so the default path still applies.
  test_support::ScopedEnv empty("HL_SYNC_LAST_REPORT", "");
  EXPECT_EQ(*last_report_path(), *path);
  sample().persist();
  // The outcome of persist() is not inspected, so reading the file back is what proves the write.
  EXPECT_EQ(read_file(*path), sample().to_json_text());
  test_support::ScopedEnv named("HL_SYNC_LAST_REPORT", (home.dir() / "r.json").string());
  sample().persist();
  auto loaded = SyncReport::load_last();
  // Two layers are checked before use: the load itself must succeed, and it must have found a
  // report.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->peers.size(), 2u);
}

TEST(Report, PrintedBlock) {
  // Unlike the JSON form, times here end in +00:00. An empty hostname prints as a question mark,
  // as for dev-b.
  EXPECT_EQ(sample().print(),
            "Last pass\n---------\n"
            "started:  2025-01-01T00:00:00+00:00\n"
            "finished: 2025-01-01T00:00:01.250+00:00\n"
            "mode:     both\n"
            "peers:    1 imported, 0 skipped, 1 failed\n"
            "events:   3 pulled, 2 pushed (5 total)\n"
            "peers:\n"
            "  ? / dev-b  imported  +3 events\n"
            "  host-c / dev-c  failed  broken\n"
            "warnings:\n  ! first\n  ! second\n"
            "pushed:\n  w  +2 events\n");
  SyncReport empty = SyncReport::begin(SyncMode::Push);
  // An empty peer list is still printed, as brackets, while an empty warnings section is left out
  // altogether.
  EXPECT_NE(empty.print().find("peers:    []\n"), std::string::npos);
  EXPECT_EQ(empty.print().find("warnings:"), std::string::npos);
}

}  // namespace
}  // namespace hl::sync
