// The fixture of whole sync passes: a scratch home with its sync folder, and peer databases
// made in it.
#pragma once

#include <gtest/gtest.h>

#include "hl/platform/system.h"
#include "hl/sync/sync.h"
#include "sync_fixture.h"

namespace hl::sync::testing {

// A peer database at `p` holding `events` in one bucket of `host`.
inline void make_peer(const fs::path& p, const std::string& bucket_id, std::vector<Event> events,
                      const std::string& host = "desk") {
  fs::create_directories(p.parent_path());
  datastore::Datastore ds(p, false);
  ASSERT_TRUE(ds.create_bucket(bucket(bucket_id, host)));
  ASSERT_TRUE(ds.insert_events(bucket_id, events));
  ds.close();
}

// The report of the peer at `path`, or null.
inline const PeerReport* peer_at(const SyncReport& r, const fs::path& path) {
  for (const auto& p : r.peers)
    if (p.path == path.string()) return &p;
  return nullptr;
}

// A sync folder in a scratch home; each pass writes its report into the home.
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform::set_env("HL_SYNC_LAST_REPORT", (home_.dir() / "report.json").string());
    options_.sync_dir = sync_;
  }
  TempHome home_;
  Log log_;
  fs::path sync_ = home_.dir() / "HourloomSync";
  PassOptions options_;
};

}  // namespace hl::sync::testing
