// hl-sync as a user runs it, against real hl-desk daemons: each with its own temporary home,
// all sharing one sync folder. Exit statuses, output, the files in the sync folder, the
// report and the log.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hl/test_support/files.h"
#include "hl/test_support/net.h"
#include "hl/test_support/program.h"
#include "hl/test_support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hl::test_support::free_port;
using hl::test_support::ProgramRun;
using hl::test_support::read_file;
using hl::test_support::TempHome;
using hl::test_support::write_file;

// Runs the hl-sync program as a child process and checks what it leaves behind. A test starts a
// Server where it needs one, fills it through its HTTP API, then calls run_sync for commands that
// end by themselves or keeps a ProgramRun for a daemon that has to be signalled. Home names the
// paths below a temporary data folder where the settings, report and logs are looked for.
// staging_of and staged_events open the database in the sync folder directly, so the counts don't
// depend on what hl-sync says about itself.
struct Home : TempHome {
  using TempHome::TempHome;
  fs::path product() const { return data_home / "hourloom"; }
  fs::path tool_config() const { return product() / "hl-sync" / "config.toml"; }
  fs::path report() const { return product() / "hl-server-ng" / "hl-sync" / "last-sync-report.json"; }
  fs::path logs() const { return product() / "Logs" / "hl-sync"; }
  std::string log_text() const {
    std::string all;
    // With an error code a missing log folder gives an empty string instead of an exception, so
    // tests can poll this before the program has written its first line. Files are joined in
    // directory order, which is not sorted.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs(), ec)) all += read_file(e.path());
    return all;
  }
};

// RFC 3339 time `i` seconds after 2024-01-01T00:00:00Z (i below one day).
std::string fmt_stamp(int i) {
  char buf[40];
  // For i = 19999 this gives 5 hours, 333 % 60 = 33 minutes and 19 seconds: 2024-01-01T05:33:19Z.
  // From 86400 on the hour would pass 23 and the time would be invalid.
  std::snprintf(buf, sizeof buf, "2024-01-01T%02d:%02d:%02dZ", i / 3600, (i / 60) % 60, i % 60);
  return buf;
}

// One server: hl-desk --daemon on a free port in its own home.
struct Server {
  Home home{"hl-sync-e2e"};
  uint16_t port = free_port();
  std::optional<ProgramRun> desk;

  void start() {
    desk.emplace(home, HL_DESK_PROGRAM, std::vector<std::string>{"--daemon", "--port", std::to_string(port)});
    // A fatal assertion leaves this function but not the test that called it, so callers wrap
    // start() in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(desk->wait_serving(port)) << desk->err();
  }
  httplib::Client api() const {
    httplib::Client c("127.0.0.1", port);
    // add_events sends its events in a single request, 20000 of them in the longest test, and the
    // answer has to begin within this time.
    c.set_read_timeout(30s);
    return c;
  }
  // Creates the bucket and puts n events in it, one a second and each one second long. The
  // differing "i" and timestamps keep them distinct, so later counts can be compared with n
  // exactly. n is bound by the one-day limit of fmt_stamp.
  void add_events(const std::string& bucket, int n) {
    auto c = api();
    nlohmann::json b = {{"client", "e2e"}, {"type", "currentwindow"}, {"hostname", "desk-" + bucket}};
    c.Post("/api/0/buckets/" + bucket, b.dump(), "application/json");
    nlohmann::json events = nlohmann::json::array();
    for (int i = 0; i < n; ++i)
      events.push_back({{"timestamp", fmt_stamp(i)},
                        {"duration", 1.0},
                        {"data", {{"i", i}}}});
    auto r = c.Post("/api/0/buckets/" + bucket + "/events", events.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  // Gives a null value when the server fails to answer with 200; iterating over that visits
  // nothing, so a search in it finds no bucket.
  nlohmann::json buckets() const {
    auto c = api();
    auto r = c.Get("/api/0/buckets/");
    return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  // The text is used as it stands, both as a folder name in staging_of and inside the expected
  // status output.
  std::string device_id() const { return read_file(home.product() / "hl-server-ng" / "device_id"); }
};

// One run of hl-sync to its end.
struct Result {
  int status = -1;
  std::string out, err;
};
Result run_sync(const Home& home, std::vector<std::string> args, std::vector<std::string> env = {}) {
  ProgramRun run(home, HL_SYNC_PROGRAM, std::move(args), std::move(env));
  auto status = run.wait_exit(120s);
  // A status of -1 stands for no exit status within 120 seconds. No test expects it, so a program
  // that hangs fails the status check.
  return {status.value_or(-1), run.out(), run.err()};
}

// A folder that was never made counts as empty, since a refused command may leave either state.
bool folder_is_empty(const fs::path& p) {
  std::error_code ec;
  return !fs::exists(p, ec) || fs::is_empty(p, ec);
}

// Events of `bucket` in a staging database, read through an immutable connection.
int staged_events(const fs::path& db, const std::string& bucket) {
  sqlite3* conn = nullptr;
  // With immutable=1 SQLite takes no locks and creates no side files, so looking at the database
  // changes nothing in the sync folder. It also ignores a write-ahead log, so only what has
  // reached the main file is counted.
  const std::string uri = "file:" + db.string() + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  // Stays -1 if the query can't be prepared or run, which keeps a failure apart from a real count
  // of 0 for a missing bucket.
  int n = -1;
  if (sqlite3_prepare_v2(conn,
                         "SELECT COUNT(*) FROM events JOIN buckets ON events.bucketrow = buckets.id WHERE buckets.name = ?",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, bucket.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return n;
}

// Each case gets a fresh home, so a file left by one can't hide in the next. Command-line errors
// are expected to exit with 2 and bad profile names with 101, whether the name comes from an
// option or from HL_PROFILE. The port 65536 is one above the largest valid one, and --port is
// refused after the daemon subcommand because it belongs before it.
TEST(SyncProgram, RefusedCommandLinesCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--port", "65536", "sync"}, {}, 2, "invalid value '65536' for '--port <PORT>'"},
      {{"daemon", "--mode", "Push"}, {}, 2, "[possible values: push, pull, both]"},
      {{"sync", "--start-date", "2024-02-30"}, {}, 2, "'--start-date <START_DATE>'"},
      {{"daemon", "--port", "5600"}, {}, 2, "unexpected argument '--port' found"},
      {{"resync"}, {}, 2, "unrecognized subcommand 'resync'"},
      {{"--profile", "Work", "list"}, {}, 101, "Invalid profile name: profile name must be lowercase\n"},
      {{"list"}, {"HL_PROFILE=-x"}, 101, "Invalid profile name: profile name must start with a letter or digit, got '-'\n"},
  };
  for (const auto& c : cases) {
    Home home{"hl-sync-refused"};
    auto r = run_sync(home, c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(folder_is_empty(home.data_home)) << c.args[0];
  }
  Home home{"hl-sync-version"};
  auto v = run_sync(home, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "hl-sync 0.1\n");
}

// Refusals of paths are ordinary errors with status 1, unlike the 2 of a malformed command line.
// No server is started, because each command is expected to fail on its path or host.
TEST(SyncProgram, SyncFolderAndHostsThatWouldLeaveTheFolderAreRefused) {
  Home home{"hl-sync-paths"};
  const std::string abs = (home.root / "sync").string();
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"--sync-dir", "relative/sync", "sync"}, {}},
      {{"daemon"}, {"HL_SYNC_DIR=relative-sync"}},
      {{"sync"}, {"HL_SYNC_DIR="}},
      {{"list"}, {"HL_SYNC_DIR=relative-sync"}},
  };
  for (const auto& [args, env] : cases) {
    auto r = run_sync(home, args, env);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("Error: \"Sync dir must be absolute\"\n"), std::string::npos) << r.err;
  }
  // These look in the working directory of the test itself, where a relative path would resolve if
  // the program shares it.
  EXPECT_FALSE(fs::exists("relative-sync"));
  EXPECT_FALSE(fs::exists("relative"));
  // The host becomes a folder name below the sync folder: ".." would climb out of it, "a/b" would
  // add a level and "." would be the folder itself. The check on abs shows that the refusal comes
  // before the folder is made.
  for (const std::string host : {"..", "a/b", "."}) {
    auto r = run_sync(home, {"--sync-dir", abs, "sync", "--host", host});
    EXPECT_EQ(r.status, 1) << host;
    EXPECT_NE(r.err.find("Error: "), std::string::npos);
    EXPECT_FALSE(fs::exists(abs)) << host;
  }
  auto db = run_sync(home, {"--sync-dir", abs, "sync", "--sync-db", "/elsewhere/sync.db"});
  EXPECT_EQ(db.status, 1);
  EXPECT_NE(db.err.find("Error: \"Sync db path must be in sync directory\""), std::string::npos) << db.err;
}

// A device's one staging database, below the folder of its host name.
fs::path staging_of(const fs::path& sync, const std::string& device_id) {
  std::error_code ec;
  for (const auto& host : fs::directory_iterator(sync, ec))
    if (fs::exists(host.path() / device_id / "sync.db")) return host.path() / device_id / "sync.db";
  // Nothing exists at this path, so staged_events fails to open it and returns -1, and the
  // comparison fails with a number instead of an exception.
  return sync / "(none)" / device_id / "sync.db";
}

// Starts three daemons in turn on the same home and sync folder, one for each signal. The checks
// after the loop therefore see the result of three passes over the same 20 events.
TEST(SyncProgram, DaemonPushesThenStopsOnATerminationRequestInThePause) {
  Server server;
  ASSERT_NO_FATAL_FAILURE(server.start());
  server.add_events("e2e-window", 20);
  const fs::path sync = server.home.root / "sync";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ProgramRun daemon(server.home, HL_SYNC_PROGRAM, {"--port", std::to_string(server.port), "--sync-dir", sync.string()});
    // The line is logged at the end of a pass, so the signal below arrives in the pause and not in
    // the middle of the work.
    ASSERT_TRUE(hl::test_support::eventually([&] { return server.home.log_text().find("Sync pass done") != std::string::npos; }, 60s))
        << daemon.out() << daemon.err();
    // Another command against the same server is refused while the daemon holds the client lock.
    auto second = run_sync(server.home, {"--port", std::to_string(server.port), "list"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("Error: "), std::string::npos);

    const auto asked = std::chrono::steady_clock::now();
    daemon.signal(sig);
    EXPECT_EQ(daemon.wait_exit(10s), 0) << sig;
    // The pause lasts five minutes, as the log line in the next test shows, so an exit within 3
    // seconds means that the signal cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_NE(daemon.out().find("Termination signal received, shutting down."), std::string::npos);
    // The next round waits for the same log line; left in place, the old one would satisfy that
    // wait before the new daemon had done its pass.
    fs::remove_all(server.home.logs());
  }
  // A daemon started without --mode writes this default file. The test of a failing pass gives
  // --mode and expects no file.
  EXPECT_EQ(read_file(server.home.tool_config()),
            "# hl-sync config\n[daemon]\npull = false   # default; set true to import peers from the sync folder every pass\n");
  // Still 20 after three passes: events already staged are not added again.
  EXPECT_EQ(staged_events(staging_of(sync, server.device_id()), "e2e-window"), 20);
  auto report = nlohmann::json::parse(read_file(server.home.report()));
  EXPECT_EQ(report["mode"], "push");
  EXPECT_EQ(report["pushed"][0]["bucket_id"], "e2e-window");
}

TEST(SyncProgram, ATerminationRequestDuringAPassLetsThePassFinishFirst) {
  Server server;
  ASSERT_NO_FATAL_FAILURE(server.start());
  // Enough events that the pass is still running when the signal is sent just after its start.
  server.add_events("e2e-long", 20000);
  const fs::path sync = server.home.root / "sync";
  ProgramRun daemon(server.home, HL_SYNC_PROGRAM,
                    {"--port", std::to_string(server.port), "--sync-dir", sync.string(), "daemon", "--mode", "push"});
  // This line appears once the push has begun, so the signal is sent with the pass under way and
  // not during startup.
  ASSERT_TRUE(hl::test_support::eventually(
      [&] { return server.home.log_text().find("Starting from beginning") != std::string::npos; }, 60s));
  daemon.signal(SIGTERM);
  // The limit is far above the 10 seconds of the previous test because the rest of the pass has to
  // be completed before the exit.
  EXPECT_EQ(daemon.wait_exit(120s), 0);
  const std::string log = server.home.log_text();
  const size_t done = log.find("[INFO][hl_sync]: Sync pass done, sleeping for 5 minutes");
  const size_t stop = log.find("[INFO][hl_sync]: Termination signal received, shutting down.");
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(done, stop);
  EXPECT_NE(log.find("Pushed 20000 new events across 1 bucket(s)"), std::string::npos);
  // The full count in the staging database shows that the pass was not cut off part way through
  // the bucket.
  EXPECT_EQ(staged_events(staging_of(sync, server.device_id()), "e2e-long"), 20000);
  EXPECT_EQ(nlohmann::json::parse(read_file(server.home.report()))["pushed"][0]["events_new"], 20000);
}

// Uses no server at all: the ports are free ones with nothing behind them. Errors therefore have
// to come from the settings, and the status command has to cope with both problems at once.
TEST(SyncProgram, UnreadableSettingsStopBeforeAnyPass) {
  Home home{"hl-sync-settings"};
  const std::string sync = (home.root / "sync").string();
  // "yes" is valid TOML but a string where a boolean is expected, so the file parses and fails on
  // the type.
  const std::string bad_tool = "[daemon]\npull = \"yes\"\n";
  write_file(home.tool_config(), bad_tool);
  auto daemon = run_sync(home, {"--port", std::to_string(free_port()), "--sync-dir", sync});
  EXPECT_EQ(daemon.status, 1);
  EXPECT_NE(daemon.err.find("a boolean"), std::string::npos) << daemon.err;
  // The daemon may create a missing settings file, but one it can't read has to stay byte for byte
  // as the user left it.
  EXPECT_EQ(read_file(home.tool_config()), bad_tool);

  // status shows the unreadable file and goes on.
  auto status = run_sync(home, {"--port", std::to_string(free_port()), "--sync-dir", sync, "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("daemon mode: (could not read hl-sync config: "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Last pass: (none — no pass has been persisted yet)\n\nEntries: (none)\n\nWarnings: none\n"),
            std::string::npos);

  // The local server's configuration that is not TOML stops a command with a local host only.
  write_file(home.product() / "hl-server-ng" / "config.toml", "port = [\n");
  auto local = run_sync(home, {"--sync-dir", sync, "list"});
  EXPECT_EQ(local.status, 1);
  EXPECT_NE(local.err.find("Error: \"TOML parse error"), std::string::npos) << local.err;
  // Checked last, so it covers all three commands: none of them created the sync folder.
  EXPECT_FALSE(fs::exists(sync));
}

// Nothing listens on the chosen port, so the first pass can't reach a server. The daemon has to
// exit with 1 instead of going into its pause, and the error has to appear both on standard output
// and in the log.
TEST(SyncProgram, DaemonEndsAfterAPassThatFails) {
  Home home{"hl-sync-down"};
  auto r = run_sync(home, {"--port", std::to_string(free_port()), "--sync-dir", (home.root / "sync").string(), "daemon",
                           "--mode", "push"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("hl-sync: explicit --mode push overrides config"), std::string::npos);
  EXPECT_NE(r.out.find("Error during sync cycle: "), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(home.tool_config()));
  EXPECT_NE(home.log_text().find("[ERROR][hl_sync]: Error during sync cycle: "), std::string::npos);
}

// Follows one bucket of 12 events from server a through the shared folder to server b, then runs
// the reporting commands on b. The steps build on each other, so their order matters.
TEST(SyncProgram, SimpleSyncCarriesBucketsBetweenTwoServersAndStatusReportsThem) {
  Server a, b;
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  a.add_events("e2e-a", 12);
  const TempHome shared{"hl-sync-shared"};
  const std::string sync = (shared.root / "sync").string();

  // Server a has to sync first, since b can import only what is already staged in the shared
  // folder.
  auto pushed = run_sync(a.home, {"--port", std::to_string(a.port), "--sync-dir", sync, "sync"});
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  auto pulled = run_sync(b.home, {"--port", std::to_string(b.port), "--sync-dir", sync, "sync"});
  ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;

  bool found = false;
  // Kept in a variable because items() refers to the object it is called on; a temporary from
  // buckets() would be gone before the loop body runs.
  const nlohmann::json pulled_buckets = b.buckets();
  // The rest of the id after the prefix names the origin and is not fixed, so rfind at position 0
  // serves as a test for the prefix.
  for (const auto& [id, bucket] : pulled_buckets.items())
    if (id.rfind("e2e-a-synced-from-", 0) == 0) found = true;
  EXPECT_TRUE(found) << pulled_buckets.dump();
  auto report = nlohmann::json::parse(read_file(b.home.report()));
  // The sync command works in both directions, whereas the daemon with default settings reports
  // "push".
  EXPECT_EQ(report["mode"], "both");
  EXPECT_EQ(report["peers"][0]["outcome"]["kind"], "imported");

  // The doctor's view from b: a's database is a peer, imported; nothing is created.
  auto status = run_sync(b.home, {"--port", std::to_string(b.port), "--sync-dir", sync, "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  // The log lines share standard output; the report is one block.
  EXPECT_NE(status.out.find("hl-sync status\n==============\nsync dir: " + sync + "\nprofile: default\n"), std::string::npos)
      << status.out;
  for (const std::string& piece : std::vector<std::string>
       {"device_id: " + b.device_id() + "\n", "  reachable\n", "daemon mode: push (pull=false, config: ",
        " — not present, default)", "Last pass\n---------\n", "[peer         3-level] ", "    imported locally: yes\n",
        "  ! pull is off in "})
    EXPECT_NE(status.out.find(piece), std::string::npos) << piece << "\n" << status.out;
  // Running sync and status leaves the daemon's settings file unmade, which is why the status text
  // above calls it not present.
  EXPECT_FALSE(fs::exists(b.home.tool_config()));

  // list names the server's buckets with their counts, then the staging and peer databases'.
  auto listed = run_sync(b.home, {"--port", std::to_string(b.port), "--sync-dir", sync, "list"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  for (const std::string& piece : std::vector<std::string>{"Found remotes: ", " - e2e-a-synced-from-", "   eventcount: 12\n"})
    EXPECT_NE(listed.out.find(piece), std::string::npos) << piece << "\n" << listed.out;

  // The pull wrote each event once: dedupe finds no twin in the one synced bucket.
  auto dry = run_sync(b.home, {"--port", std::to_string(b.port), "dedupe", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("No duplicates found in 1 bucket(s)\n"), std::string::npos) << dry.out;

  // With the server gone the report says so and goes on.
  b.desk->signal(SIGTERM);
  // The exit has to be awaited, or the status command below might still reach the server while it
  // shuts down.
  ASSERT_TRUE(b.desk->wait_exit(30s));
  auto down = run_sync(b.home, {"--port", std::to_string(b.port), "--sync-dir", sync, "status"});
  // An unreachable server is a finding in the report and not a failure of the command, so the
  // status stays 0.
  EXPECT_EQ(down.status, 0);
  EXPECT_NE(down.out.find("device_id: (unknown — could not reach local server)\n"), std::string::npos) << down.out;
  EXPECT_NE(down.out.find("  UNREACHABLE\n"), std::string::npos);
}

}  // namespace
