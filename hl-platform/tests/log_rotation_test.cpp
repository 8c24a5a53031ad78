// Rotation of a log file: the rename and the pruning of old copies.
#include "hl/platform/log_rotation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "hl/test_support/scratch.h"

namespace hl::platform {
namespace {

namespace fs = std::filesystem;

TEST(LogRotation, RotatesOverTheLimitAndKeepsTheNewestRegularCopies) {
  test_support::ScratchDir scratch("hl-rotation");
  const fs::path& dir = scratch.path();
  auto write = [&](const std::string& name, size_t bytes, int age_minutes) {
    std::ofstream(dir / name) << std::string(bytes, 'x');
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
  };
  const fs::path log = dir / "hl-notify.log";
  write("hl-notify.log", 10, 0);
  auto small = rotate_log_if_large(log, 10, 5);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->rotated);  // exactly the limit stays

  for (int i = 0; i < 7; ++i) write("hl-notify.2020-01-0" + std::to_string(i + 1) + "_00-00-00.log", 1, 100 - i);
  write("other.log", 1, 1000);
  write("hl-notify.keep.txt", 1, 1000);
  // A folder that carries a copy's name is not deleted, and does not stop the rotation.
  fs::create_directory(dir / "hl-notify.0000-old.log");
  write("hl-notify.log", 11, 0);
  auto big = rotate_log_if_large(log, 10, 5);
  ASSERT_TRUE(big) << big.error();
  EXPECT_TRUE(big->rotated);
  EXPECT_TRUE(big->warnings.empty());
  EXPECT_FALSE(fs::exists(log));
  size_t copies = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && is_rotated_copy(name, "hl-notify.log")) ++copies;
  }
  EXPECT_EQ(copies, 5u);
  EXPECT_FALSE(fs::exists(dir / "hl-notify.2020-01-01_00-00-00.log"));  // the three oldest went
  EXPECT_FALSE(fs::exists(dir / "hl-notify.2020-01-03_00-00-00.log"));
  EXPECT_TRUE(fs::exists(dir / "hl-notify.2020-01-04_00-00-00.log"));
  EXPECT_TRUE(fs::exists(dir / "hl-notify.0000-old.log"));
  EXPECT_TRUE(fs::exists(dir / "other.log"));
  EXPECT_TRUE(fs::exists(dir / "hl-notify.keep.txt"));
}

}  // namespace
}  // namespace hl::platform
