// The per-client lock file: exclusion within a process, left-over files and links at its
// path (tests/posix and tests/windows: across processes).
#include "hl/client/single_instance.h"

#include <gtest/gtest.h>

#include <fstream>

#include "hl/test_support/files.h"
#include "test_support.h"

namespace hl::client {
namespace {

using testing::TempDataHome;

TEST(SingleInstanceTest, FirstStartCreatesTheFoldersAndTheFile) {
  TempDataHome home;
  auto lock = SingleInstance::create("hl-sync-at-127.0.0.1-on-5600");
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(lock->locked());
  // The lock name is the file name as it stands, with no suffix added, so a name has to be valid
  // as a file name.
  EXPECT_EQ(lock->path(), home.lock_dir() / "hl-sync-at-127.0.0.1-on-5600");
  EXPECT_TRUE(std::filesystem::is_regular_file(lock->path()));
  // The file stays empty: the lock is held on the file and not recorded as text in it.
  EXPECT_EQ(std::filesystem::file_size(lock->path()), 0u);
}

TEST(SingleInstanceTest, ExcludesWhileHeldAndNeverDeletesTheFile) {
  TempDataHome home;
  std::filesystem::path path;
  {
    // `first` and `moved` both live in this block, so its end is what releases the lock before the
    // checks on the left-over file.
    auto first = SingleInstance::create("name");
    ASSERT_TRUE(first);
    path = first->path();
    auto second = SingleInstance::create("name");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), SingleInstanceError::Kind::AlreadyRunning);
    EXPECT_TRUE(SingleInstance::create("other-name")) << "other names never meet";

    SingleInstance moved = std::move(*first);  // the lock moves with the value, once
    EXPECT_TRUE(moved.locked());
    // The moved-from value stays usable but reports no lock, so of the two destructors only that
    // of `moved` has one to release.
    EXPECT_FALSE(first->locked());
    EXPECT_FALSE(SingleInstance::create("name"));
  }
  EXPECT_TRUE(std::filesystem::exists(path)) << "the file stays after release";
  auto again = SingleInstance::create("name");
  EXPECT_TRUE(again) << "a left-over file does not block";
}

TEST(SingleInstanceTest, SymlinkAtTheLockPathIsNotFollowed) {
  if (!test_support::kCanMakeLinks) GTEST_SKIP() << test_support::kNoLinksReason;
  TempDataHome home;
  std::filesystem::create_directories(home.lock_dir());
  std::filesystem::path target = home.dir() / "precious";
  // The temporary stream closes at the end of this statement, so the 4 bytes are on disk before
  // the link is made.
  std::ofstream(target) << "data";
  std::filesystem::create_symlink(target, home.lock_dir() / "linked");
  auto lock = SingleInstance::create("linked");
  ASSERT_FALSE(lock);
  // A link is reported with the same kind as a held lock, not as Io.
  EXPECT_EQ(lock.error().kind(), SingleInstanceError::Kind::AlreadyRunning);
  EXPECT_EQ(std::filesystem::file_size(target), 4u);
}

}  // namespace
}  // namespace hl::client
