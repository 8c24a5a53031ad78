// Linux: symbolic links are replaced, never written through or created over, and a file takes
// the mode it is given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hl/platform/atomic_file.h"
#include "hl/platform/descriptors.h"
#include "hl/test_support/files.h"
#include "hl/test_support/scratch.h"

namespace hl::platform {
namespace {

namespace fs = std::filesystem;
using hl::test_support::read_file;
using hl::test_support::write_file;

// Mode 0600, different from the 0700 set in the last test, so that test can tell the later mode
// from the one given at creation.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

class LinksTest : public ::testing::Test {
 protected:
  hl::test_support::ScratchDir scratch_{"hl-links"};
};

TEST_F(LinksTest, AtomicWriteReplacesALinkInsteadOfWritingThroughIt) {
  const fs::path target = scratch_.file("elsewhere");
  const fs::path p = scratch_.file("state.json");
  write_file(target, "keep");
  fs::create_symlink(target, p);
  // The new content has to take over the name state.json itself. Opening that path for writing
  // would follow the link and overwrite the file elsewhere.
  ASSERT_TRUE(write_file_atomic(p, "new"));
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(read_file(p), "new");
  EXPECT_EQ(read_file(target), "keep");
}

TEST_F(LinksTest, CreateNewRefusesEveryLink) {
  const fs::path existing = scratch_.file("existing");
  write_file(existing, "keep");
  const fs::path to_existing = scratch_.file("link-to-existing");
  fs::create_symlink(existing, to_existing);
  const fs::path dangling = scratch_.file("dangling");
  const fs::path missing_target = scratch_.file("never-made");
  // A check that follows links would report this name as free, since its target does not exist,
  // yet the name is taken by the link.
  fs::create_symlink(missing_target, dangling);

  for (const fs::path& p : {to_existing, dangling}) {
    auto f = OpenFile::create_new(p, kOwnerOnly);
    ASSERT_FALSE(f) << p;
    EXPECT_EQ(f.error(), std::errc::file_exists) << p;
  }
  EXPECT_EQ(read_file(existing), "keep");
  // symlink_status does not follow links, so this shows that nothing at all was created at the
  // place the dangling link names.
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing_target)));
}

TEST_F(LinksTest, ANewFileTakesTheModeItIsGiven) {
  const fs::path p = scratch_.file("new");
  {
    auto f = OpenFile::create_new(p, kOwnerOnly);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->set_mode(fs::perms::owner_all));
  }
  // The mask keeps the nine permission bits and drops set-user-id, set-group-id and sticky.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace hl::platform
