// Files written durably: whole replacement by rename, the failing step named.
#include "hl/platform/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hl/test_support/files.h"
#include "hl/test_support/scratch.h"

namespace hl::platform {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  static std::string read(const std::filesystem::path& p) { return hl::test_support::read_file(p); }
  // Counts the folder's direct entries; a default-built iterator marks the end.
  size_t entries() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {})); }
  hl::test_support::ScratchDir scratch_{"hl-atomic"};
  // Has to be declared after scratch_, since members are initialized in that order.
  std::filesystem::path dir_ = scratch_.path();
};

TEST_F(AtomicFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
  auto p = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(p, "first, longer contents"));
  // Shorter than the first text, so a file overwritten in place would keep its tail.
  ASSERT_TRUE(write_file_atomic(p, "second"));
  EXPECT_EQ(read(p), "second");
  // A temporary file left behind would make this 2.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, MissingFolderFailsAndNamesTheStep) {
  auto r = write_file_atomic(dir_ / "no" / "such" / "file", "x");
  ASSERT_FALSE(r);
  // rfind with position 0 matches at the start only, so this is a prefix test.
  EXPECT_EQ(r.error().rfind("Failed to create", 0), 0u) << r.error();
}

}  // namespace
}  // namespace hl::platform
