// Server launch preparation: the port rule and probe, the dashboard address, the settings,
// the first-run import, the profile lines, and failures that leave no database behind.
#include <gtest/gtest.h>

#include "fixture.h"
#include "hl/desk/launch.h"
#include "hl/platform/termination.h"
#include "hl/test_support/net.h"

namespace hl::desk {
namespace {

using testing::ScopedLogCapture;
using testing::ScopedEnv;
namespace fs = std::filesystem;
using testing::write_file;
using testing::read_file;
using hl::test_support::free_port;
using hl::test_support::LoopbackListener;

// The same two objects are changed step by step, so each expectation adds one input that must
// outrank those already set: testing's 5666 beats the configured 5700, and the command line's 6000
// beats testing, which is still on.
TEST(PortRule, CommandLineThenTestingThenConfiguration) {
  UserConfig config;
  config.port = 5600;
  CliArgs cli;
  EXPECT_EQ(choose_port(cli, config), 5600);
  config.port = 5700;
  EXPECT_EQ(choose_port(cli, config), 5700);
  cli.testing = true;
  EXPECT_EQ(choose_port(cli, config), 5666);
  cli.port = 6000;
  EXPECT_EQ(choose_port(cli, config), 6000);
  // Zero counts as a given port. A rule that tested the value for truth instead of presence would
  // fall back to 5666 here.
  cli.port = 0;
  EXPECT_EQ(choose_port(cli, config), 0);
}

// The probe's result has two layers: the outer one says whether the probe could run, the inner one
// whether the port is free. The outer one is asserted first because the inner value exists only on
// success.
TEST(PortProbe, FreeAndBusy) {
  uint16_t port = free_port();
  auto free = check_port_free(port);
  ASSERT_TRUE(free) << free.error();
  EXPECT_TRUE(*free);
  // This listener lives to the end of the test, so the second probe meets a port that is really in
  // use.
  LoopbackListener again(port);  // the probe left the port free
  EXPECT_EQ(again.port(), port);
  auto busy = check_port_free(port);
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_FALSE(*busy);
}

// An empty key is treated like no key, so the address never ends in a bare token parameter.
TEST(DashboardUrl, TokenOnlyForAKey) {
  EXPECT_EQ(dashboard_url(5600, std::nullopt), "http://localhost:5600/");
  EXPECT_EQ(dashboard_url(5600, std::string()), "http://localhost:5600/");
  EXPECT_EQ(dashboard_url(5601, std::string("abc")), "http://localhost:5601/?token=abc");
  // The token is form-encoded: a blank becomes "+", the two UTF-8 bytes of é become %C3%A9, and
  // "~" is escaped while "*", "-", "." and "_" stay.
  EXPECT_EQ(dashboard_url(1, std::string("a b&c=d/\xc3\xa9*-._~")),
            "http://localhost:1/?token=a+b%26c%3Dd%2F%C3%A9*-._%7E");
}

// Every test gets its own in-memory database, so the first read in a test sees a key that was
// never written.
class Settings : public ::testing::Test {
 protected:
  datastore::Datastore ds = datastore::Datastore::spawn_worker(datastore::DatastoreMethod::memory(), {});
  void TearDown() override { ds.close(); }
};

// A missing key, the JSON string "true", the number 1 and text that does not parse all read as
// false.
TEST_F(Settings, SupporterIsOnlyTheJsonTrue) {
  EXPECT_FALSE(read_supporter_setting(ds));
  struct Case {
    std::string stored;
    bool expected;
  };
  for (const auto& [stored, expected] :
       std::vector<Case>{{"true", true}, {"false", false}, {"\"true\"", false}, {"1", false}, {"not json", false}}) {
    ASSERT_TRUE(ds.set_key_value("settings.supporter", stored));
    EXPECT_EQ(read_supporter_setting(ds), expected) << stored;
  }
}

TEST_F(Settings, NotifySwitchReadAndWritten) {
  EXPECT_FALSE(read_notify_setting(ds));
  struct Case {
    std::string stored;
    bool expected;
  };
  // Only an object whose "enabled" is the boolean true switches it on; a bare true or an array
  // holding true does not.
  for (const auto& [stored, expected] : std::vector<Case>{{R"({"enabled":true})", true},
                                                          {R"({"enabled":false})", false},
                                                          {R"({"enabled":"yes"})", false},
                                                          {"[true]", false},
                                                          {"true", false}}) {
    ASSERT_TRUE(ds.set_key_value("settings.hl-notify", stored));
    EXPECT_EQ(read_notify_setting(ds), expected) << stored;
  }
  // The stored object has no "enabled" yet. Writing the switch must add it and keep "threshold";
  // both sides are compared as parsed JSON, so spacing in the stored text does not matter.
  ASSERT_TRUE(ds.set_key_value("settings.hl-notify", R"({"threshold":5})"));
  EXPECT_TRUE(write_notify_setting(ds, true));
  EXPECT_TRUE(read_notify_setting(ds));
  EXPECT_EQ(models::parse_json(ds.get_key_value("settings.hl-notify").value()).value(),
            models::Json::parse(R"({"enabled":true,"threshold":5})"));
}

TEST(NotifySwitch, AFailedWriteIsOneErrorLine) {
  auto ds = datastore::Datastore::spawn_worker(datastore::DatastoreMethod::memory(), {});
  // Closing the datastore first is what makes the write fail.
  ds.close();
  ScopedLogCapture log;
  EXPECT_FALSE(write_notify_setting(ds, true));
  EXPECT_EQ(log->count("Failed to write hl-notify.enabled: "), 1u);
}

TEST(ProfileLines, ByProfileAndPort) {
  struct Case {
    std::string profile;
    uint16_t port;
    std::vector<std::string> lines;
  };
  const std::string warn_work =
      "profile 'work' is using port 5600; set `port` in its config or pass --port so it can run alongside the "
      "default instance";
  // The warning needs both a named profile and port 5600: "work" on 5601 logs only its first line,
  // and "default" on 5600 logs nothing.
  const std::vector<Case> cases = {
      {"default", 5600, {}},
      {"testing", 5666, {"Running in testing mode (port 5666)"}},
      {"work", 5600, {"Running with profile 'work' (port 5600)", warn_work}},
      {"work", 5601, {"Running with profile 'work' (port 5601)"}},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps one case's lines out of the next; the whole list is compared,
    // so extra or reordered lines fail too.
    ScopedLogCapture log;
    log_profile(c.profile, c.port);
    std::vector<std::string> got;
    for (const auto& l : log->lines()) got.push_back(l.message);
    EXPECT_EQ(got, c.lines) << c.profile;
  }
}

class LegacyImport : public testing::ScratchTest {
 protected:
  std::string db() const { return (root / "sqlite.db").string(); }
};

TEST_F(LegacyImport, FreshDefaultDatabaseOnceOnly) {
  std::atomic<bool> tried{false};
  {
    ScopedLogCapture log;
    import_legacy_on_first_run(db(), "default", false, tried);
    EXPECT_EQ(log->count("Fresh database"), 1u);
    EXPECT_EQ(log->count("Database has 0 buckets after the import check"), 1u);
  }
  EXPECT_TRUE(fs::exists(db()));
  // With the file gone the database would count as fresh again, so only the `tried` flag can stop
  // the second call.
  fs::remove(db());
  ScopedLogCapture log;
  import_legacy_on_first_run(db(), "default", false, tried);
  EXPECT_EQ(log->count("Database has"), 0u);
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(LegacyImport, OtherProfilesAndExistingDatabasesNever) {
  std::atomic<bool> tried{false};
  ScopedLogCapture log;
  import_legacy_on_first_run(db(), "testing", true, tried);
  import_legacy_on_first_run(db(), "default", true, tried);
  import_legacy_on_first_run(db(), "work", false, tried);
  EXPECT_FALSE(fs::exists(db()));
  // Even an empty file counts as an existing database. None of the four calls may set `tried`, so
  // a refused call does not use up the single attempt.
  write_file(db(), "");
  import_legacy_on_first_run(db(), "default", false, tried);
  EXPECT_FALSE(tried.load());
  EXPECT_EQ(log->count("Database has"), 0u);
}

// prepare_server_launch on the default profile (the server keeps one profile per process).
class PrepareLaunch : public testing::ScratchTest {
 protected:
  // The base set-up comes first because it fills in `local`, which server_dir() reads.
  void SetUp() override {
    ScratchTest::SetUp();
    cli.port = free_port();
    // As the program does before its start, whose watcher takes the termination requests.
    platform::block_termination_signals();
  }
  fs::path server_dir() const { return local / "hourloom" / "hl-server-ng"; }
  CliArgs cli;
  UserConfig user = default_user_config();
  // Clears any value from the surrounding environment; tests that need a dashboard folder set
  // their own in an inner scope.
  ScopedEnv webui_{"HL_WEBUI_DIR", std::nullopt};
};

TEST_F(PrepareLaunch, BusyPortLeavesNoDatabase) {
  LoopbackListener busy(*cli.port);
  // Makes sure the listener holds the very port the launch will probe; otherwise the failure below
  // would prove nothing.
  ASSERT_EQ(busy.port(), *cli.port);
  auto r = prepare_server_launch(user, cli);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().stop);
  EXPECT_EQ(r.error().text, "Port " + std::to_string(*cli.port) + " is already in use");
  // No file here means the port is checked before the database is created.
  EXPECT_FALSE(fs::exists(server_dir() / "sqlite.db"));
}

TEST_F(PrepareLaunch, MissingDashboardFolderLeavesNoDatabase) {
  ScopedEnv webui("HL_WEBUI_DIR", (root / "no-such-folder").string());
  auto r = prepare_server_launch(user, cli);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Path set via env var HL_WEBUI_DIR does not exist");
  EXPECT_FALSE(fs::exists(server_dir() / "sqlite.db"));
}

// A database that cannot be opened is an error the window modes show in their dialog, with
// the file and what to do; the file is left as it was.
TEST_F(PrepareLaunch, ADatabaseThatCannotBeOpenedIsALaunchError) {
  // An existing folder gets the launch past the dashboard check, so the database is what fails.
  ScopedEnv webui("HL_WEBUI_DIR", root.string());
  const fs::path db = server_dir() / "sqlite.db";
  // These repeated bytes lack the header SQLite expects, so the file cannot be opened as a
  // database.
  const std::string bytes(16384, '\x5a');
  write_file(db, bytes);
  auto r = prepare_server_launch(user, cli);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().stop);
  EXPECT_TRUE(r.error().text.starts_with("Failed to open the database " + db.string() + ": ")) << r.error().text;
  EXPECT_NE(r.error().text.find("The file was left as it is."), std::string::npos);
  // Comparing the full contents shows that the file was neither truncated nor replaced.
  EXPECT_EQ(read_file(db), bytes);
}

TEST_F(PrepareLaunch, LaunchSettingsWithTheKeyInTheAddress) {
  // The blank in the key shows that the configured key is encoded on its way into the address,
  // where it appears as "s3cret+key".
  write_file(server_dir() / "config.toml", "[auth]\napi_key = \"s3cret key\"\n");
  ScopedEnv webui("HL_WEBUI_DIR", root.string());
  ScopedLogCapture log;
  auto r = prepare_server_launch(user, cli);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->config.port, *cli.port);
  EXPECT_EQ(r->dashboard_url, "http://localhost:" + std::to_string(*cli.port) + "/?token=s3cret+key");
  EXPECT_EQ(r->db_path, (server_dir() / "sqlite.db").string());
  EXPECT_EQ(r->state->asset_path, std::optional<fs::path>(root));
  EXPECT_EQ(log->count("Bootstrapping hl-webui API token into dashboard URL"), 1u);
  EXPECT_EQ(log->count("Using webui path: " + root.string()), 1u);
  EXPECT_FALSE(r->state->device_id.empty());
  // No server is started here, so the test closes the datastore that the launch opened.
  r->state->datastore.close();
}

}  // namespace
}  // namespace hl::desk
