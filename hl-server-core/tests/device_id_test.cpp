/*
 * Checks that a device id is made once, stored in the file "device_id" and from then on returned
 * as stored. A missing file is the one state that leads to a new id; other failures to read it are
 * errors and leave the disk alone. Most tests pass a folder to device_id_in, while the last one
 * goes through the known folders.
 */
#include "hl/server/device_id.h"

#include <gtest/gtest.h>

#include <regex>

#include "folders_fixture.h"

namespace hl::server {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

TEST(DeviceId, CreatedOnceThenReadUnchanged) {
  testing::ScratchDir dir;
  auto first = device_id_in(dir.path());
  ASSERT_TRUE(first) << first.error().message;
  // The form of a random UUID: version digit 4, then a variant digit from 8 to b.
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *first;
  EXPECT_EQ(read_file(dir.path() / "device_id"), *first);
  EXPECT_EQ(device_id_in(dir.path()).value(), *first);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  std::filesystem::remove(dir.path() / "device_id");
  auto second = device_id_in(dir.path());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST(DeviceId, ContentIsTakenAsItIs) {
  testing::ScratchDir dir;
  // Neither the UUID form nor a trailing line break matters when reading.
  for (std::string content : {std::string("ABC-123\n"), std::string()}) {
    write_file(dir.path() / "device_id", content);
    EXPECT_EQ(device_id_in(dir.path()).value(), content);
  }
}

TEST(DeviceId, UnreadableFileIsFatalAndNeverReplaced) {
  testing::ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "device_id");  // a folder in its place
  auto r = device_id_in(dir.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("device id"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "device_id"));

  // The folder is a file: looking at the id file fails with another error than "missing".
  write_file(dir.path() / "plain", "x");
  EXPECT_FALSE(device_id_in(dir.path() / "plain"));
  EXPECT_EQ(read_file(dir.path() / "plain"), "x");

  // The bytes 0xFF and 0xFE never occur in UTF-8, so the content is refused.
  write_file(dir.path() / "bad" / "device_id", "\xFF\xFE");
  EXPECT_FALSE(device_id_in(dir.path() / "bad"));
}

class DeviceIdFolders : public testing::FoldersFixture {};

TEST_F(DeviceIdFolders, LivesBesideTheConfigurationFile) {
  auto id = get_device_id();
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(read_file(local / "hourloom" / "hl-server-ng" / "device_id"), *id);
}

}  // namespace
}  // namespace hl::server
