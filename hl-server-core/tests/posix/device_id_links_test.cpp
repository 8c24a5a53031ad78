// The device id beside a folder that cannot be searched or an id file that is a symbolic link:
// permission bits and links as POSIX systems have them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folders_fixture.h"
#include "hl/server/device_id.h"

namespace hl::server {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

TEST(DeviceId, AnUnsearchableFolderOrALinkIsFatalAndNeverReplaced) {
  testing::ScratchDir dir;
  // A folder that cannot be searched: the file's state is unknown, so nothing is written.
  if (::geteuid() != 0) {
    auto locked = dir.path() / "locked";
    write_file(locked / "device_id", "keep-me");
    ::chmod(locked.c_str(), 0);
    auto l = device_id_in(locked);
    ::chmod(locked.c_str(), 0755);
    ASSERT_FALSE(l);
    EXPECT_EQ(read_file(locked / "device_id"), "keep-me");
  }

  // Failures other than "missing" that do not depend on permissions: the id file is a link in a
  // loop (looking at it fails) or a link to a folder (reading it fails). The link stays as it was.
  struct LinkCase {
    const char* name;
    fs::path target;
  };
  fs::create_directories(dir.path() / "elsewhere");
  for (const LinkCase& c : {LinkCase{"loop", "device_id"}, LinkCase{"to-folder", dir.path() / "elsewhere"}}) {
    const fs::path folder = dir.path() / c.name;
    fs::create_directories(folder);
    fs::create_symlink(c.target, folder / "device_id");
    auto l = device_id_in(folder);
    ASSERT_FALSE(l) << c.name;
    EXPECT_NE(l.error().message.find("Unable to read device id file"), std::string::npos) << l.error().message;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "device_id"))) << c.name;
    EXPECT_EQ(fs::read_symlink(folder / "device_id"), c.target) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << c.name;
  }
}

}  // namespace
}  // namespace hl::server
