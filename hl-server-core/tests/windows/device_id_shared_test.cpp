// The device id while another program holds its file open without sharing it, as Windows
// lets a program do.
#include <gtest/gtest.h>
#include <windows.h>

#include "folders_fixture.h"
#include "hl/server/device_id.h"

namespace hl::server {
namespace {

using testing::read_file;
using testing::write_file;

TEST(DeviceId, AFileHeldWithoutSharingIsFatalAndNeverReplaced) {
  testing::ScratchDir dir;
  const auto path = dir.path() / "device_id";
  write_file(path, "keep-me");
  HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
  auto id = device_id_in(dir.path());
  ::CloseHandle(held);
  ASSERT_FALSE(id) << "read " << *id;
  EXPECT_NE(id.error().message.find("Unable to read device id file"), std::string::npos) << id.error().message;
  EXPECT_EQ(read_file(path), "keep-me");
}

}  // namespace
}  // namespace hl::server
