// The lock on Windows: exclusion between processes, the lock going away with a process that is
// ended without a chance to release it, and a folder in the way.
#include <gtest/gtest.h>

#include <array>

#include "hl/client/single_instance.h"
#include "hl/platform/process.h"
#include "hl/platform/install.h"
#include "hl/test_support/wait.h"
#include "test_support.h"

namespace hl::client {
namespace {

using testing::TempDataHome;

TEST(SingleInstanceTest, ExcludesAnotherProcessAndDiesWithIt) {
  TempDataHome home;
  const auto holder_program = platform::own_executable().value().parent_path() / "hl-client-test-lock-holder.exe";
  auto holder = platform::spawn(holder_program, {"shared-name"});
  ASSERT_TRUE(holder) << holder.error().message();
  platform::OutputPipe out = holder->take_stdout();
  std::array<char, 1> held{};
  ASSERT_EQ(out.read(held), 1u);
  ASSERT_EQ(held[0], '1');
  auto refused = SingleInstance::create("shared-name");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Another instance is already running");

  ASSERT_FALSE(holder->handle()->kill());  // a client that crashed: TerminateProcess
  ASSERT_TRUE(holder->wait());
  // The system lets go of a dead process's locks soon after it ended, not at once.
  EXPECT_TRUE(test_support::eventually([] { return SingleInstance::create("shared-name").has_value(); }))
      << "a crashed holder never blocks the next client";
}

TEST(SingleInstanceTest, AFolderAtTheLockPathIsAnIoError) {
  TempDataHome home;
  std::filesystem::create_directories(home.lock_dir() / "a-directory");
  auto io = SingleInstance::create("a-directory");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), SingleInstanceError::Kind::Io) << io.error().text();
}

}  // namespace
}  // namespace hl::client
