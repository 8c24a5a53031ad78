// A peer database that another program holds open without sharing (a file-sync client, an
// editor): Windows refuses every other open of it while that lasts.
#include <windows.h>

#include <gtest/gtest.h>

#include "hl/sync/sync_wrapper.h"
#include "pass_fixture.h"

namespace hl::sync {
namespace {

using namespace testing;

TEST_F(PassTest, APeerHeldWithoutSharingFailsAloneAndStaysAsItWas) {
  TestServer b("dev-b");
  make_peer(sync_ / "good" / "sync.db", "editor", {ev(0, 5, "x"), ev(5, 5, "y")});
  const fs::path held = sync_ / "held" / "sync.db";
  make_peer(held, "web", {ev(0, 5, "h")}, "holder");
  // The peers' datastore workers let go of their files just after their close.
  ASSERT_TRUE(test_support::eventually([&] {
    HANDLE h = ::CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
  }));
  const std::string bytes = read_file(held);
  HANDLE holder = ::CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << ::GetLastError();

  auto r = sync_run(b.client(), options_, SyncMode::Pull);
  ::CloseHandle(holder);
  ASSERT_TRUE(r) << r.error();
  auto* good = peer_at(*r, sync_ / "good" / "sync.db");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->outcome.kind, PeerOutcome::Kind::Imported);
  auto* p = peer_at(*r, held);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->outcome.kind, PeerOutcome::Kind::Failed) << p->outcome.text;
  EXPECT_FALSE(b.datastore().get_bucket("web-synced-from-holder"));
  EXPECT_EQ(read_file(held), bytes);
}

}  // namespace
}  // namespace hl::sync
