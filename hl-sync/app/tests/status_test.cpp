// The status report over a sync folder whose layout earns warnings, with no server to ask.
#include <gtest/gtest.h>

#include "hl/client/blocking.h"
#include "hl/sync/app/status.h"
#include "hl/test_support/files.h"
#include "hl/test_support/net.h"
#include "hl/test_support/scratch.h"

namespace hl::sync::app {
namespace {

using namespace test_support;

// Runs status_command on a made-up sync folder with no server to answer, and looks for pieces of
// the report. The folder, the known folders and the last report are all redirected into one
// scratch directory, so the result doesn't depend on the machine's own settings.
TEST(Status, LayoutWarningsWithTheServerUnreachable) {
  ScratchDir dir{"status"};
  use_known_folders(dir.path() / "local", dir.path() / "roaming", dir.path() / "home");
  const auto sync = dir.path() / "sync";
  // Shares dev1 with the next file. At 10 bytes against 20 it must be called orphaned. The content
  // isn't a database, which accounts for the "inspect:" piece below.
  write_file(sync / "dev1" / "sync.db", std::string(10, 'x'));          // 2-level, smaller
  write_file(sync / "laptop" / "dev1" / "sync.db", std::string(20, 'x'));  // 3-level
  write_file(sync / "desk" / "dev2" / "test.db", std::string(2000, 'x'));
  ScopedEnv env("HL_SYNC_DIR", sync.string());
  // Names a file that doesn't exist, to get the "none" form of the last pass.
  ScopedEnv report("HL_SYNC_LAST_REPORT", (dir.path() / "none.json").string());

  auto client = client::blocking::HlClient::create("127.0.0.1", free_port(), "hl-sync", std::nullopt);
  ASSERT_TRUE(client);
  // The port printed is this argument, not the one the client was created with.
  auto text = status_command(*client, "127.0.0.1", 5600, "default");
  // Done before the next ASSERT, which would leave the function on failure with the folders still
  // redirected.
  restore_known_folders();
  ASSERT_TRUE(text) << text.error();
  for (const std::string& piece : std::vector<std::string>{
           "device_id: (unknown — could not reach local server)\n",
           "server: 127.0.0.1:5600  UNREACHABLE\n",
           " — not present, default) — config-derived;",
           "Last pass: (none — no pass has been persisted yet)\n\n",
           "  ! pull is off in ",
           "  ! sync folder has both 2-level ({device_id}/*.db) and 3-level",
           "  ! device_id dev1 appears under 2 folders: ",
           "/dev1/sync.db (10 B) is an orphaned 2-level staging db — device_id dev1 already has a larger 3-level entry",
           "  ! staging databases are still named test.db",
           "    inspect: "}) {
    EXPECT_NE(text->find(piece), std::string::npos) << piece << "\n" << *text;
  }
  // Asking for the status must not create the configuration folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "local" / "hourloom" / "hl-sync"));
}

}  // namespace
}  // namespace hl::sync::app
