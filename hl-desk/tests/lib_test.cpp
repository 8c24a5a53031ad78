// Process-wide values and their hand-offs, the database shutdown's limit, hl-desk's folders
// per profile and the folders next to the program.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>

#include "fixture.h"
#include "hl/desk/dirs.h"
#include "hl/desk/cli_args.h"
#include "hl/desk/database_shutdown.h"
#include "hl/desk/process_values.h"
#include "hl/desk/rendezvous.h"
#include "hl/desk/manager.h"

namespace hl::desk {
namespace {

using testing::ScopedLogCapture;
using testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(Rendezvous, WaiterBeforeAndAfterThePublication) {
  Rendezvous<std::string> r;
  std::string got;
  std::thread waiter([&] { got = r.wait(); });
  // Gives the waiter time to block in wait() before anything is published, so the first half
  // covers a waiter that came early and the later wait() calls cover one that came late.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(r.publish("tray-1"));
  // After the join the waiter's assignment to got is complete and visible to this thread, so
  // reading it needs no lock.
  waiter.join();
  EXPECT_EQ(got, "tray-1");
  EXPECT_EQ(r.wait(), "tray-1");  // after the publication: at once
  // The first value is final: a second publication is refused, and later waiters still get
  // "tray-1".
  EXPECT_FALSE(r.publish("tray-2"));
  EXPECT_EQ(r.wait(), "tray-1");
}

// Each EXPECT_EXIT body runs in a child process, because a refused set ends the process with code
// 1 and the values belong to the whole process. What a child sets does not reach the parent or the
// next child.
TEST(ProcessValues, StopsOnASecondSet) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // One set_cli_args call is enough to fail here: the read before it has already fixed the default
  // record as the value.
  EXPECT_EXIT(
      {
        EXPECT_EQ(cli_args(), CliArgs{});  // read before set: the default record
        set_cli_args(CliArgs{});
      },
      ::testing::ExitedWithCode(1), "CLI args already set");
  EXPECT_EXIT(
      {
        set_daemon_mode();
        set_daemon_mode();
      },
      ::testing::ExitedWithCode(1), "DAEMON_MODE already set");
  EXPECT_EXIT(
      {
        set_tray_id("a");
        set_tray_id("b");
      },
      ::testing::ExitedWithCode(1), "failed to set TRAY_ID");
  // Unlike the CLI args, this value has no default, so reading it before it is set ends the
  // process.
  EXPECT_EXIT(first_run(), ::testing::ExitedWithCode(1), "FIRST_RUN not initialized");
  // Still false although set_daemon_mode() ran above, since that happened in a child.
  EXPECT_FALSE(daemon_mode());
  EXPECT_FALSE(mini_mode());
}

TEST(DatabaseShutdown, InTimeHangingAndFailing) {
  EXPECT_TRUE(shutdown_with([] {}, std::chrono::milliseconds(2000)));

  // The hanging closer outlives this test on its detached thread: it owns the latch with us.
  auto release = std::make_shared<std::latch>(1);
  {
    ScopedLogCapture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(shutdown_with([release] { release->wait(); }, std::chrono::milliseconds(300)));
    // Returning earlier than the 300 ms limit would mean that the closer was given up too soon.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(log->count("Database shutdown did not finish: timed out waiting on channel; pending writes may be lost"),
              1u);
  }
  // Unblocks the abandoned closer, which would otherwise wait on its thread for the rest of the
  // test program.
  release->count_down();

  ScopedLogCapture log;
  // The exception stays inside the closer's thread and ends the hand-off without a result. The
  // caller sees a closed channel, and so logs a different reason than for a timeout.
  EXPECT_FALSE(shutdown_with([] { throw std::runtime_error("worker gone"); }, std::chrono::milliseconds(2000)));
  EXPECT_EQ(log->count("Database shutdown did not finish: channel is empty and sending half is closed; pending "
                       "writes may be lost"),
            1u);
}

TEST(DatabaseShutdown, CommitsWhatIsPending) {
  auto ds = datastore::Datastore::spawn_worker(datastore::DatastoreMethod::memory(), {});
  ASSERT_TRUE(ds.set_key_value("k", "v"));
  EXPECT_TRUE(shutdown_database(ds));
  EXPECT_FALSE(ds.get_key_value("k"));  // closed: no answers any more
}

class DeskDirs : public testing::ScratchTest {};

TEST_F(DeskDirs, PathsPerProfile) {
  struct Case {
    std::optional<std::string> profile;
    std::string product;
  };
  // Only "work" gets a folder of its own. An unset profile, "default", "testing" and the invalid
  // name "Not.Valid" all share the plain folder.
  for (const auto& [profile, product] : std::vector<Case>{{std::nullopt, "hourloom"},
                                                          {"default", "hourloom"},
                                                          {"testing", "hourloom"},
                                                          {"work", "hourloom-work"},
                                                          {"Not.Valid", "hourloom"}}) {
    ScopedEnv env("HL_PROFILE", profile);
    EXPECT_EQ(dirs::profile_dir_name(), product);
    EXPECT_EQ(dirs::config_file_path().value(), local / product / "hl-desk" / "config.toml");
    EXPECT_EQ(dirs::runtime_dir().value(), local / product / "hl-desk");
    EXPECT_EQ(dirs::desk_log_file_path().value(), local / product / "Logs" / "hl-desk" / "hl-desk.log");
    EXPECT_TRUE(fs::is_directory(local / product / "hl-desk"));
    EXPECT_TRUE(fs::is_directory(local / product / "Logs" / "hl-desk"));
  }
  // With the whole tree gone, runtime_dir() has to create the folder again, so a caller may rely
  // on it even after an earlier result was deleted.
  fs::remove_all(local / "hourloom");
  EXPECT_EQ(dirs::runtime_dir().value(), local / "hourloom" / "hl-desk");
  EXPECT_TRUE(fs::is_directory(local / "hourloom" / "hl-desk"));
}

TEST_F(DeskDirs, NoLocalFolder) {
  install(std::nullopt);
  // The runtime folder falls back to the current directory, while the config and log paths report
  // an error instead.
  EXPECT_EQ(dirs::runtime_dir().value(), ".");
  EXPECT_EQ(dirs::config_file_path().error().message, "Failed to get config dir");
  EXPECT_EQ(dirs::desk_log_file_path().error().message, "Failed to get log dir");
}

TEST_F(DeskDirs, UncreatableLogFolder) {
  testing::write_file(local / "hourloom" / "Logs", "a file in the folder's place");
  auto r = dirs::desk_log_file_path();
  ASSERT_FALSE(r);
  // Tests for a prefix: rfind with position 0 can match only at the start. The rest of the message
  // is the system's own text and differs between platforms.
  EXPECT_EQ(r.error().message.rfind("Unable to create log dir: ", 0), 0u) << r.error().message;
}

TEST(ProgramDirs, NextToTheProgram) {
  using V = std::vector<fs::path>;
  // The program's own folder comes first. Its parent is added only if that folder's whole name is
  // hl-desk in upper or lower case, so "tools" and "hl-desk-old" add none, and a bare file name
  // gives no folders.
  EXPECT_EQ(manager::program_dirs_for("/apps/hl-desk/hl-desk"), (V{"/apps/hl-desk", "/apps"}));
  EXPECT_EQ(manager::program_dirs_for("/apps/HL-Desk/hl-desk"), (V{"/apps/HL-Desk", "/apps"}));
  EXPECT_EQ(manager::program_dirs_for("/tools/hl-desk"), (V{"/tools"}));
  EXPECT_EQ(manager::program_dirs_for("/apps/hl-desk-old/hl-desk"), (V{"/apps/hl-desk-old"}));
  EXPECT_EQ(manager::program_dirs_for("hl-desk"), V{});
  EXPECT_FALSE(manager::program_dirs().empty());
}

}  // namespace
}  // namespace hl::desk
