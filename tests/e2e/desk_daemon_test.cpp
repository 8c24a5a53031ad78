// hl-desk --daemon as a user runs it: a temporary HOME with its own XDG folders, a free port,
// HTTP from outside. Termination requests, kills, a second daemon, and bad input.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hl/test_support/files.h"
#include "hl/test_support/net.h"
#include "hl/test_support/program.h"
#include "hl/test_support/wait.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using hl::test_support::connect_loopback;
using hl::test_support::free_port;
using hl::test_support::read_file;
using hl::test_support::write_file;

// A user's home for hl-desk, and where the program keeps its files there.
struct Home : hl::test_support::TempHome {
  // Folder of the default profile. A named profile gets a sibling such as "hourloom-work", which
  // the profile test builds by hand. The paths are computed from data_home on each call, so a test
  // that changes data_home moves all of them at once.
  fs::path product() const { return data_home / "hourloom"; }
  fs::path db() const { return product() / "hl-server-ng" / "sqlite.db"; }
  fs::path log() const { return product() / "Logs" / "hl-desk" / "hl-desk.log"; }
  fs::path desk_config() const { return product() / "hl-desk" / "config.toml"; }
};

// One run of hl-desk in a home.
class Program : public hl::test_support::ProgramRun {
 public:
  // Runs the program at HL_DESK_PROGRAM; a test that needs a binary elsewhere uses ProgramRun
  // directly. Entries of extra_env have the form "NAME=value", and an empty value such as
  // "DISPLAY=" is passed as given.
  Program(const Home& home, std::vector<std::string> args, std::vector<std::string> extra_env = {})
      : ProgramRun(home, HL_DESK_PROGRAM, std::move(args), std::move(extra_env)) {}
};

// RFC 3339 time `i` seconds after 2024-01-01T00:00:00Z (i below one day).
std::string stamp(int i) {
  // For example, 3661 gives 2024-01-01T01:01:01.000000Z. The fixed width keeps the text in the
  // same order as the times.
  char buf[40];
  std::snprintf(buf, sizeof buf, "2024-01-01T%02d:%02d:%02d.000000Z", i / 3600, (i / 60) % 60, i % 60);
  return buf;
}

// "<start>/<end>" of hour `h` after 2024-01-01T00:00:00Z.
std::string fmt_period(int h) {
  // Counts each month as 31 days, which holds for the hours used here: h stays below 720, so hour
  // 719 is 2024-01-30T23 and its end, hour 720, is 2024-01-31T00, still in January.
  auto hour = [](int x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:00:00Z", 1 + x / (24 * 31), 1 + (x / 24) % 31, x % 24);
    return std::string(buf);
  };
  return hour(h) + "/" + hour(h + 1);
}

// Processor time (user and system) a process has used so far.
std::chrono::milliseconds process_cpu_time(pid_t pid) {
  // The name is skipped up to its closing parenthesis before the split on blanks, so a blank
  // inside the name could not shift the field numbers.
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  std::getline(in, field, ')');  // past the program's name, "(hl-desk)"
  std::vector<std::string> rest;
  while (in >> field) rest.push_back(field);
  // rest[0] is field 3, so field 14 is rest[11] and field 15 is rest[12], and 13 entries are
  // needed. A shorter line counts as no time used.
  if (rest.size() < 13) return {};
  // From the state (field 3) on: utime and stime are fields 14 and 15, in clock ticks.
  const int64_t ticks = std::stoll(rest[11]) + std::stoll(rest[12]);
  // Multiplying before dividing keeps the fraction of a second: at 100 ticks per second, 150 ticks
  // give 1500 ms, not 1000.
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The API of one daemon.
class Api {
 public:
  // The calls of one Api share one client, so a load of thousands of small requests can reuse its
  // connection. Without the no-delay option, small packets could be held back and slow each round
  // trip.
  explicit Api(uint16_t port) : c_("127.0.0.1", port) {
    c_.set_keep_alive(true);
    c_.set_tcp_nodelay(true);
    c_.set_read_timeout(30s);
  }

  // Returns nothing because gtest's ASSERT macros need a void function. A failed ASSERT leaves
  // only this function; the calling test goes on with the failure recorded.
  void create_bucket(const std::string& id) {
    auto r = c_.Post("/api/0/buckets/" + id,
                     nlohmann::json{{"client", "e2e"}, {"type", "test"}, {"hostname", "e2e-host"}}.dump(),
                     "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // True when the server acknowledged the heartbeat.
  bool heartbeat(const std::string& id, int i) {
    // A different n for each i, starts one second apart with a length of 0.5 s, and pulsetime=0
    // keep heartbeats from merging. The tests rely on this when they expect one stored event per
    // heartbeat.
    nlohmann::json e{{"timestamp", stamp(i)}, {"duration", 0.5}, {"data", {{"n", i}}}};
    auto r = c_.Post("/api/0/buckets/" + id + "/heartbeat?pulsetime=0", e.dump(), "application/json");
    // False covers both a failed connection and any status but 200. It means that no
    // acknowledgement came, not that the event was certainly not stored.
    return r && r->status == 200;
  }
  bool insert(const std::string& id, int i) {
    // The events endpoint is given a list, here with a single event, so each insert is
    // acknowledged on its own.
    nlohmann::json e = nlohmann::json::array({{{"timestamp", stamp(i)}, {"duration", 0.5}, {"data", {{"n", i}}}}});
    auto r = c_.Post("/api/0/buckets/" + id + "/events", e.dump(), "application/json");
    return r && r->status == 200;
  }
  // An empty result means that the request failed, which is different from a count of 0. Comparing
  // it with a number, as in EXPECT_EQ(api.count(id), 1000), then fails, since an empty optional
  // equals no value.
  std::optional<int64_t> count(const std::string& id) {
    auto r = c_.Get("/api/0/buckets/" + id + "/events/count");
    if (!r || r->status != 200) return std::nullopt;
    return nlohmann::json::parse(r->body).get<int64_t>();
  }

 private:
  httplib::Client c_;
};

// Returns "ok" for a sound database, otherwise the first problem SQLite reports or its error text.
// The file is opened read-only, so the check can run beside a live daemon and never creates a
// missing database.
std::string quick_check(const fs::path& db) {
  sqlite3* conn = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "PRAGMA quick_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    else
      result = sqlite3_errmsg(conn);
    // The column text belongs to the statement and is gone after this call; result already holds
    // its own copy. Finalizing a null statement, as after a failed prepare, does nothing.
    sqlite3_finalize(stmt);
  }
  // Closed even when opening failed, because sqlite3_open_v2 normally hands out a connection in
  // that case too.
  sqlite3_close(conn);
  return result;
}

// 1,000 heartbeats and 1,000 inserted events, each acknowledged on its own; the moment of
// each acknowledgement is kept.
std::vector<Clock::time_point> post_load(Api& api) {
  // Entries are in posting order, heartbeats first. A refused write fails the test through EXPECT
  // but still adds its entry, so the list has 2,000 entries either way.
  std::vector<Clock::time_point> acked;
  api.create_bucket("e2e-heartbeats");
  api.create_bucket("e2e-events");
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(api.heartbeat("e2e-heartbeats", i)) << i;
    acked.push_back(Clock::now());
  }
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(api.insert("e2e-events", i)) << i;
    acked.push_back(Clock::now());
  }
  return acked;
}

// The extra arguments follow the port: daemon_args(5600, {"--verbose"}) gives --daemon --port 5600
// --verbose.
std::vector<std::string> daemon_args(uint16_t port, std::vector<std::string> more = {}) {
  std::vector<std::string> a{"--daemon", "--port", std::to_string(port)};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Positions of `needles` in `text`, each searched after the previous one; npos when missing.
bool in_order(const std::string& text, const std::vector<std::string>& needles, std::string* missing) {
  // Returns whether all needles occur in the given order, and sets `missing` only on failure. In
  // the text "a b", the needles "b", "a" fail: "b" is found at 2, the search goes on from 3, and
  // "a" is no longer ahead.
  size_t at = 0;
  for (const auto& n : needles) {
    size_t p = text.find(n, at);
    if (p == std::string::npos) {
      *missing = n;
      return false;
    }
    // Going on behind the match means that a needle listed twice needs two separate occurrences.
    at = p + n.size();
  }
  return true;
}

// Loads the daemon, ends it with SIGTERM, checks the order of its log, then starts it again in the
// same home to count what was kept.
TEST(DaemonReliability, TerminationRequestKeepsEveryAcknowledgedEvent) {
  Home home;
  const uint16_t port = free_port();
  {
    Program daemon(home, daemon_args(port, {"--verbose"}));
    ASSERT_TRUE(daemon.wait_serving(port)) << daemon.err();
    Api api(port);
    // The times of acknowledgement are not needed here: an orderly exit has to keep every write,
    // however recent.
    post_load(api);
    // Taken before the signal is sent, so the measured time covers the whole shutdown.
    const auto asked = Clock::now();
    daemon.signal(SIGTERM);
    auto status = daemon.wait_exit(6s);
    // An empty status means that the time ran out with the process still alive, so it must be
    // checked before it is dereferenced.
    ASSERT_TRUE(status) << "still running 6 s after SIGTERM";
    EXPECT_EQ(*status, 0) << daemon.err();
    const auto took = Clock::now() - asked;
    EXPECT_LE(took, 6s);
    RecordProperty("exit_after_sigterm_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Both streams stay empty even with --verbose; what the daemon has to say in this run is
    // looked up in the log file below.
    EXPECT_EQ(daemon.err(), "");
    EXPECT_EQ(daemon.out(), "");
  }
  std::string missing;
  EXPECT_TRUE(in_order(read_file(home.log()),
                       {"[hl_desk_lib::logging] Logging initialized", "Using bundled assets",
                        "Fresh database; looking for an older server's database to import",
                        "Database has 0 buckets after the import check",
                        "Starting hl-desk in daemon mode on port " + std::to_string(port),
                        "Received SIGTERM", "Server shutdown cleanly",
                        "Server stopped, shutting down modules", "Sending close request to database"},
                       &missing))
      << missing << "\n"
      << read_file(home.log());

  // The counts come through the API of a new process, so they show what reached the disk rather
  // than what the first process held in memory.
  Program again(home, daemon_args(port));
  ASSERT_TRUE(again.wait_serving(port)) << again.err();
  Api api(port);
  EXPECT_EQ(api.count("e2e-heartbeats"), 1000);
  EXPECT_EQ(api.count("e2e-events"), 1000);
  EXPECT_EQ(quick_check(home.db()), "ok");
  // The log gathers both runs. The last check therefore searches only from the first run's
  // "Received SIGTERM" on, since the first run did write "Fresh database".
  again.signal(SIGINT);
  EXPECT_EQ(again.wait_exit(6s), 0);
  // The second start found the database: no import check.
  EXPECT_EQ(read_file(home.log()).find("Fresh database", read_file(home.log()).find("Received SIGTERM")), std::string::npos);
}

TEST(DaemonReliability, KillKeepsWhatWasAcknowledgedSixteenSecondsBefore) {
  Home home;
  const uint16_t port = free_port();
  // Declared outside the block because the times are compared after the daemon object is gone.
  std::vector<Clock::time_point> acked;
  Clock::time_point killed;
  {
    Program daemon(home, daemon_args(port));
    ASSERT_TRUE(daemon.wait_serving(port)) << daemon.err();
    Api api(port);
    acked = post_load(api);
    // One second more than the 16 s under test, so that even the last acknowledged write is old
    // enough when the kill comes.
    std::this_thread::sleep_for(17s);
    // A few more in the last moment; they need not survive.
    for (int i = 1000; i < 1020; ++i) api.heartbeat("e2e-heartbeats", i);
    killed = Clock::now();
    daemon.signal(SIGKILL);
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137. Any other status
    // would mean that the daemon ended before the kill.
    ASSERT_EQ(daemon.wait_exit(6s), 128 + SIGKILL);
  }
  // Checks the test's own timing: unless all 2,000 writes are older than 16 s at the kill, the
  // exact counts below would demand too much.
  const auto must_survive = std::count_if(acked.begin(), acked.end(), [&](auto t) { return t < killed - 16s; });
  ASSERT_EQ(must_survive, 2000);

  Program again(home, daemon_args(port));
  ASSERT_TRUE(again.wait_serving(port)) << again.err();
  EXPECT_EQ(quick_check(home.db()), "ok");
  Api api(port);
  auto heartbeats = api.count("e2e-heartbeats");
  auto events = api.count("e2e-events");
  ASSERT_TRUE(heartbeats && events);
  // The 20 late heartbeats may or may not have been committed, so any count from 1000 to 1020 is
  // right. No events were sent late, so their count is exact.
  EXPECT_GE(*heartbeats, 1000);
  EXPECT_LE(*heartbeats, 1020);
  EXPECT_EQ(*events, 1000);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(6s), 0);
}

TEST(DaemonReliability, TerminationRequestDuringStartUpIsNotLost) {
  // Each signal gets a fresh home, so the wait below sees the configuration file of this start and
  // not one left by an earlier round.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Home home;
    const uint16_t port = free_port();
    Program daemon(home, daemon_args(port));
    // The configuration file appears once the daemon road has begun, before the datastore
    // opens and long before the server listens.
    auto deadline = Clock::now() + 30s;
    while (!fs::exists(home.desk_config()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Status 0 shows that the program handled the signal itself. Death by the signal's default
    // action would show as 128 plus its number, 143 for SIGTERM.
    daemon.signal(sig);
    EXPECT_EQ(daemon.wait_exit(6s), 0) << strsignal(sig) << ": " << daemon.err();
  }
}

// A termination request while the start waits on a database that another program holds ends
// the program within the usual bound.
TEST(DaemonReliability, TerminationRequestWhileTheDatabaseIsLockedEndsTheStart) {
  Home home;
  const uint16_t port = free_port();
  {
    // This first run creates the database to be locked and leaves the first "Logging initialized"
    // line in the log.
    Program first(home, daemon_args(port));
    ASSERT_TRUE(first.wait_serving(port)) << first.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(10s), 0) << first.err();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(home.db().c_str(), &db), SQLITE_OK);
  // Takes SQLite's lock at once instead of at the first write. The lock lasts until the ROLLBACK
  // below, so this connection stays open for the whole wait.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Program daemon(home, daemon_args(port));
  // The second start has begun (its log is open) and does not serve: it waits on the lock.
  auto log_opened = [&] {
    // Both runs append to the same log, so the second "Logging initialized" belongs to the second
    // start. The file is read anew on each poll.
    const std::string text = read_file(home.log());
    size_t n = 0;
    for (size_t at = text.find("Logging initialized"); at != std::string::npos; at = text.find("Logging initialized", at + 1))
      ++n;
    return n >= 2;
  };
  auto deadline = Clock::now() + 30s;
  while (!log_opened() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The loop above also ends when its 30 s are over, so the condition is checked once more before
  // the test relies on it.
  ASSERT_TRUE(log_opened());
  httplib::Client probe("127.0.0.1", port);
  probe.set_connection_timeout(1s);
  EXPECT_FALSE(probe.Get("/api/0/info")) << "serving while another program holds the database";
  const auto asked = Clock::now();
  daemon.signal(SIGTERM);
  auto status = daemon.wait_exit(10s);
  // Measured before the lock is released, so closing the database does not count towards the
  // daemon's time.
  const auto took = Clock::now() - asked;
  // The lock is held until the wait is over; released earlier, it could let the start finish and
  // hide a daemon that ignores the signal. It is released before the ASSERT so that the connection
  // is closed on failure too.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*status, 0) << daemon.err();
  // The wait allows 10 s but the bound is 5 s, so a slow exit is still seen with its status and
  // not only as a program that hangs.
  EXPECT_LE(took, 5s);
}

TEST(DaemonReliability, SecondDaemonOnTheSamePortLeavesTheFirstServing) {
  // Separate homes leave the port as the only thing the first two daemons share, so the refusal
  // cannot come from a shared database or configuration.
  Home first_home, second_home;
  const uint16_t port = free_port();
  Program first(first_home, daemon_args(port));
  ASSERT_TRUE(first.wait_serving(port)) << first.err();

  Program second(second_home, daemon_args(port));
  ASSERT_EQ(second.wait_exit(30s), 1);
  EXPECT_EQ(second.err(), "Error: port " + std::to_string(port) + " is already in use\n");
  // The refusal comes before the datastore is opened, so a start that fails on the port leaves no
  // database behind.
  EXPECT_FALSE(fs::exists(second_home.db()));

  // The same profile and home as the first one: the same answer.
  Program third(first_home, daemon_args(port));
  EXPECT_EQ(third.wait_exit(30s), 1);
  EXPECT_EQ(third.err(), "Error: port " + std::to_string(port) + " is already in use\n");

  // A live process is not enough: the request below shows that the two refused starts did not
  // disturb the first daemon's listener.
  EXPECT_TRUE(first.running());
  httplib::Client c("127.0.0.1", port);
  auto info = c.Get("/api/0/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(6s), 0);
}

TEST(DaemonReliability, ServerThatCannotListenEndsWithTheExitSequence) {
  // The probe on 127.0.0.1 finds the port free; the server, told to listen on every address,
  // meets a listener on 127.0.0.2 and fails at run time.
  Home home;
  const uint16_t port = free_port();
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  // Written before the start, because the server has to find the address in its configuration when
  // it begins to listen.
  write_file(home.product() / "hl-server-ng" / "config.toml", "address = \"0.0.0.0\"\n");

  Program daemon(home, daemon_args(port));
  // Status 1 tells this ending from a requested one, which gives 0. The log below must still show
  // the modules being shut down after the error.
  EXPECT_EQ(daemon.wait_exit(30s), 1) << daemon.err();
  ::close(holder);
  std::string missing;
  EXPECT_TRUE(in_order(read_file(home.log()),
                       {"Starting hl-desk in daemon mode on port " + std::to_string(port),
                        "[hl_desk_lib] Server exited with error: ", "Server stopped, shutting down modules"},
                       &missing))
      << missing << "\n"
      << read_file(home.log());
}

// Each case runs in a home of its own and must end by itself, without a signal.
TEST(DaemonBadInput, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // In this table 2 stands for a refused command line or profile name, 1 for a start that was
    // accepted but could not go on.
    int status;
    std::string err;  // standard error starts with it
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, {}, 2, "error: unexpected argument '--bogus' found"},
      {{"--daemon", "--port", "65536"}, {}, 2, "error: "},
      {{"--daemon", "--mini"}, {}, 2, "error: "},
      {{"--daemon", "--testing", "--profile", "work"},
       {},
       2,
       "error: --testing conflicts with --profile work: --testing is an alias for --profile testing\n"},
      {{"--daemon", "--profile", "9lives"}, {}, 2, "error: profile name must start with a letter, got '9'\n"},
      {{"--daemon", "--profile", std::string(33, 'a')}, {}, 2, "error: profile name too long (33 chars, max 32)\n"},
      {{"--daemon", "--profile", "my.work"}, {}, 2, "error: invalid character '.' in profile name\n"},
      {{"--daemon"}, {"HL_PROFILE=Work"}, 2, "error: profile name must be lowercase\n"},
      // Without a display the window and tray-only modes cannot start.
      {{}, {"DISPLAY=", "WAYLAND_DISPLAY="}, 1, "hl-desk: cannot open the display; run with --daemon"},
      {{"--mini"}, {"DISPLAY=", "WAYLAND_DISPLAY="}, 1, "hl-desk: cannot open the display; run with --daemon"},
  };
  for (const auto& c : cases) {
    Home home;
    Program p(home, c.args, c.env);
    auto status = p.wait_exit(30s);
    // The label avoids args[0] when the list is empty, as in the case that starts the program with
    // no arguments.
    ASSERT_TRUE(status) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(*status, c.status) << p.err();
    // Only the beginning is compared, so a case may give just "error: " where the rest of the
    // wording is not fixed here.
    EXPECT_TRUE(p.err().starts_with(c.err)) << p.err();
    EXPECT_FALSE(fs::exists(home.db()));
    // A profile name decides which folder is used, so nothing may be created until it is accepted.
    // Cases with status 1 are past that point and may have made folders.
    if (c.status == 2) {
      EXPECT_FALSE(fs::exists(home.product())) << "folders made before the profile was known";
    }
  }

  Home home;
  // Help is an answer, not an error: status 0, and the text goes to standard output.
  Program help(home, {"--help"});
  EXPECT_EQ(help.wait_exit(30s), 0);
  EXPECT_NE(help.out().find("Usage: hl-desk [OPTIONS]"), std::string::npos);
}

TEST(DaemonBadInput, StartUpFailuresCreateNoDatabase) {
  {
    Home home;
    const uint16_t port = free_port();
    // The folder "missing" is never created under the home, so the variable names a path that does
    // not exist.
    Program p(home, daemon_args(port), {"HL_WEBUI_DIR=" + (home.root / "missing").string()});
    EXPECT_EQ(p.wait_exit(30s), 1);
    EXPECT_NE(p.err().find("Path set via HL_WEBUI_DIR does not exist"), std::string::npos) << p.err();
    EXPECT_FALSE(fs::exists(home.db()));
  }
  {
    Home home;
    // Set before Program receives the home, so the daemon and home.db() use the same folder. The
    // byte 0xFF cannot occur in valid UTF-8.
    home.data_home = (home.root / "d\xff").string();  // a local folder whose name is not UTF-8
    const uint16_t port = free_port();
    Program p(home, daemon_args(port));
    EXPECT_EQ(p.wait_exit(30s), 1);
    EXPECT_EQ(p.err(), "Error: database path is not valid UTF-8\n");
    EXPECT_FALSE(fs::exists(home.db()));
  }
}

// A database that cannot be opened is a start-up failure that says why, where and what to do,
// on standard error and in the log, with status 1; the file is left as it was.
TEST(DaemonBadInput, ADatabaseThatCannotBeOpenedStopsTheStart) {
  struct Case {
    const char* name;
    // Puts a database that cannot be opened at home.db(); it runs before the daemon under test
    // starts.
    std::function<void(const Home&)> make;
  };
  // A database of the daemon's own with a bucket of `events` events, then `sql` run on it.
  auto stored = [](const Home& h, int events, const char* sql) {
    // Runs a real daemon first, so the schema is the program's own, and waits for its exit before
    // touching the file, so that the two do not write at the same time.
    const uint16_t port = free_port();
    {
      Program first(h, daemon_args(port));
      ASSERT_TRUE(first.wait_serving(port)) << first.err();
      Api api(port);
      api.create_bucket("b");
      for (int i = 0; i < events; ++i) ASSERT_TRUE(api.insert("b", i));
      first.signal(SIGTERM);
      ASSERT_EQ(first.wait_exit(10s), 0);
    }
    sqlite3* db = nullptr;
    sqlite3_open(h.db().c_str(), &db);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
  };
  // The cases fail at different depths: contents without SQLite's header, a file cut short behind
  // its header, a sound database with a row the program cannot read, and a path that is no file.
  const std::vector<Case> cases = {
      {"random bytes", [](const Home& h) { write_file(h.db(), std::string(16384, '\x5a')); }},
      {"truncated",
       [&](const Home& h) {
         // Enough events to make the file larger than the 8192 bytes it is cut to; resize_file
         // would otherwise lengthen it.
         stored(h, 2000, "");
         fs::resize_file(h.db(), 8192);
       }},
      {"a bucket row that is not JSON", [&](const Home& h) { stored(h, 0, "UPDATE buckets SET data = 'not json'"); }},
      {"a folder", [](const Home& h) { fs::create_directories(h.db()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    fs::create_directories(home.db().parent_path());
    c.make(home);
    const bool is_file = fs::is_regular_file(home.db());
    // Read after the damage and before the start, so the comparison at the end shows any byte the
    // daemon changed. A folder has no contents to compare, so that case skips it.
    const std::string before = is_file ? read_file(home.db()) : "";
    const uint16_t port = free_port();
    Program p(home, daemon_args(port));
    auto status = p.wait_exit(60s);
    ASSERT_TRUE(status) << "still running: " << p.err();
    EXPECT_EQ(*status, 1);
    // Shared by both checks: standard error carries it behind "Error: ", the log without that
    // condition.
    const std::string said = "Failed to open the database " + home.db().string() + ": ";
    EXPECT_NE(p.err().find("Error: " + said), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("The file was left as it is."), std::string::npos) << p.err();
    EXPECT_NE(read_file(home.log()).find(said), std::string::npos);
    if (is_file) EXPECT_EQ(read_file(home.db()), before);
  }
}

TEST(DaemonConfig, MalformedOrUnreadableFileIsKeptAndTheDefaultsServe) {
  // Valid TOML, but without discovery_paths. The comment line and the port are there to be found
  // again: the file must come back byte for byte, not rewritten with defaults.
  const std::string malformed = "# my settings\nport = 5999\n";
  struct Case {
    bool folder;  // config.toml is a folder, so it cannot be read
    std::string warning;
  };
  for (const auto& c : std::vector<Case>{
           {false, "Failed to parse config file: missing field `discovery_paths`. Using default config."},
           {true, "Failed to read config file: "}}) {
    Home home;
    // Makes config.toml itself a folder. The folder "keep" inside it shows afterwards that it was
    // not removed to make room for a file.
    if (c.folder) fs::create_directories(home.desk_config() / "keep");
    else write_file(home.desk_config(), malformed);
    const uint16_t port = free_port();
    Program daemon(home, daemon_args(port));
    ASSERT_TRUE(daemon.wait_serving(port)) << daemon.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(6s), 0);
    std::string log = read_file(home.log());
    // The read warning is compared only up to its colon, as the system's reason follows it; the
    // parse warning is compared whole.
    EXPECT_NE(log.find("[hl_desk_lib] " + c.warning), std::string::npos) << log;
    if (c.folder) EXPECT_TRUE(fs::is_directory(home.desk_config() / "keep"));
    else EXPECT_EQ(read_file(home.desk_config()), malformed);
  }
}

TEST(DaemonConfig, FirstRunWritesTheDefaultFile) {
  Home home;
  const uint16_t port = free_port();
  Program daemon(home, daemon_args(port));
  ASSERT_TRUE(daemon.wait_serving(port)) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(6s), 0);
  // The default search paths are absolute and lie under the temporary home, so the expected text
  // is built from its root.
  const std::string h = home.root.string();
  // The file says 5600 although this run was given another port: a port on the command line
  // applies to the run and is not saved.
  EXPECT_EQ(read_file(home.desk_config()),
            "port = 5600\ndiscovery_paths = [\n  \"" + h + "/hl-modules\",\n  \"" + h +
                "/.local/share/Programs/Hourloom-Desk\",\n  \"" + h +
                "/.local/share/Programs/Hourloom\",\n]\n\n[autostart]\nenabled = true\nminimized = true\n"
                "modules = [\n  \"hl-watcher-afk\",\n  \"hl-watcher-window\"\n]\n\n[updates]\nauto_download = true\n");
  EXPECT_TRUE(fs::exists(home.product() / "hl-server-ng" / "config.toml"));
  EXPECT_TRUE(fs::exists(home.product() / "hl-server-ng" / "device_id"));
}

// The daemon loads no window toolkit: the desktop shell lives in modules it never opens.
TEST(DaemonFootprint, MapsNoWindowToolkit) {
  Home home;
  const uint16_t port = free_port();
  Program daemon(home, daemon_args(port));
  ASSERT_TRUE(daemon.wait_serving(port)) << daemon.err();
  // Read while the daemon is serving, since the mappings can no longer be read once the process
  // has ended.
  const std::string maps = read_file("/proc/" + std::to_string(daemon.pid()) + "/maps");
  // Shows that the mappings were really read; in an empty text the toolkit names below would be
  // missing for the wrong reason.
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana-appindicator"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(6s), 0);
}

// The program copied alone into a folder of the user's, beside a folder of theirs whose name
// is the one an update gives the previous install: a good start leaves that folder alone.
TEST(DaemonFootprint, AGoodStartLeavesAFolderNamedLikeThePreviousInstall) {
  Home home;
  const fs::path folder = home.root / "apps" / "mytools";
  fs::create_directories(folder);
  // Only the executable is copied, so the program runs with nothing of an installation beside it.
  fs::copy_file(HL_DESK_PROGRAM, folder / "hl-desk");
  write_file(home.root / "apps" / "mytools.old" / "notes.txt", "mine");
  const uint16_t port = free_port();
  // Uses ProgramRun because Program would start the build's own binary and not this copy.
  hl::test_support::ProgramRun daemon(home, folder / "hl-desk", daemon_args(port));
  ASSERT_TRUE(daemon.wait_serving(port)) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(6s), 0);
  EXPECT_EQ(read_file(home.root / "apps" / "mytools.old" / "notes.txt"), "mine");
}

TEST(DaemonProfiles, NamedProfileHasItsOwnFoldersAndTellsTheServer) {
  Home home;
  const uint16_t port = free_port();
  // The environment names a different profile, so the answer "work" also shows that the command
  // line takes precedence.
  Program daemon(home, daemon_args(port, {"--profile", "work"}), {"HL_PROFILE=other"});
  ASSERT_TRUE(daemon.wait_serving(port)) << daemon.err();
  httplib::Client c("127.0.0.1", port);
  auto info = c.Get("/api/0/info");
  ASSERT_TRUE(info);
  auto j = nlohmann::json::parse(info->body);
  EXPECT_EQ(j["profile"], "work");
  EXPECT_EQ(j["testing"], false);
  EXPECT_EQ(j["version"], "v0.14.3");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(6s), 0);
  // The profile name is appended to the product folder; configuration, database and log all move
  // with it.
  const fs::path product = home.data_home / "hourloom-work";
  EXPECT_TRUE(fs::exists(product / "hl-desk" / "config.toml"));
  EXPECT_TRUE(fs::exists(product / "hl-server-ng" / "sqlite.db"));
  std::string log = read_file(product / "Logs" / "hl-desk" / "hl-desk.log");
  EXPECT_NE(log.find("Running with profile 'work' (port " + std::to_string(port) + ")"), std::string::npos) << log;
  EXPECT_EQ(log.find("Fresh database"), std::string::npos);  // only the default profile imports
  // The default profile's folder must not appear at all, not even empty.
  EXPECT_FALSE(fs::exists(home.product()));
}

// Ends the daemon while it has three kinds of clients at once: idle connections, requests that
// never finish and a long query. Then it checks that the stored events are intact.
TEST(DaemonReliability, TerminationRequestIsBoundedWhateverTheClientsDo) {
  Home home;
  const uint16_t port = free_port();
  {
    Program daemon(home, daemon_args(port));
    ASSERT_TRUE(daemon.wait_serving(port)) << daemon.err();
    Api api(port);
    api.create_bucket("e2e-heartbeats");
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(api.heartbeat("e2e-heartbeats", i)) << i;

    // Idle keep-alive connections, each after one answer.
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
      int fd = connect_loopback(port);
      ASSERT_GE(fd, 0);
      std::string req = "GET /api/0/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      // Waiting for an answer makes sure that the server has accepted the connection, so it is
      // really idle, and not still pending, when the signal comes.
      ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
      idle.push_back(fd);
    }
    // Slow senders: a byte every 200 ms of a request that never completes.
    std::atomic<bool> done{false};
    // With 100,000 bytes announced and one sent every 200 ms, a request would need over five
    // hours. Each thread stops when `done` is set or when the daemon drops its connection;
    // MSG_NOSIGNAL turns that into an error return instead of a fatal SIGPIPE.
    std::vector<std::thread> slow;
    for (int i = 0; i < 5; ++i)
      slow.emplace_back([&, port] {
        int fd = connect_loopback(port);
        std::string req = "POST /api/0/buckets/e2e-heartbeats/heartbeat?pulsetime=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n[";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        while (!done && ::send(fd, " ", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(200ms);
        ::close(fd);
      });
    // A long query: one period per hour of 30 days, many times over. One round is timed first,
    // and the query is given enough rounds to run for a minute in this build on this machine.
    auto query_body = [](int rounds) {
      // A round holds 720 periods, so the work grows with the number of rounds while the query
      // text stays the same.
      nlohmann::json periods = nlohmann::json::array();
      for (int rep = 0; rep < rounds; ++rep)
        for (int h = 0; h < 30 * 24; ++h) periods.push_back(fmt_period(h));
      return nlohmann::json{{"timeperiods", periods},
                            {"query", {"e = flood(query_bucket(\"e2e-heartbeats\"));",
                                       "RETURN = merge_events_by_keys(e, [\"n\"]);"}}}
          .dump();
    };
    // A client of its own for each call lets the long query run on another thread. The 300 s limit
    // leaves room for a query planned to last a minute.
    auto post_query = [port](const std::string& body) {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(300s);
      return c.Post("/api/0/query/?cache=false", body, "application/json");
    };
    const auto timing = Clock::now();
    auto one = post_query(query_body(1));
    ASSERT_TRUE(one && one->status == 200);
    // At least 1 ms, so the division below cannot be by zero.
    const auto round = std::max<Clock::duration>(Clock::now() - timing, 1ms);
    // A round of 50 ms gives 60000 / 50 + 1 = 1201 rounds. A round of 1 ms would give 60001 and is
    // cut to 2000, which limits the size of the request.
    const int rounds = static_cast<int>(std::min<int64_t>(60s / round + 1, 2000));
    const std::string long_query = query_body(rounds);

    // The termination request comes once the daemon has spent a second of processor time on
    // the query, so the query is under way, whatever the machine's load.
    const auto cpu_before = process_cpu_time(daemon.pid());
    std::atomic<bool> query_answered{false};
    // The answer is ignored, because the shutdown is expected to cut it off. The flag is set when
    // the call returns, whatever its outcome.
    std::thread query([&] {
      post_query(long_query);
      query_answered = true;
    });
    // Also stops when the query has returned, so a query that is too short is reported at once by
    // the next check and not after 120 s.
    EXPECT_TRUE(hl::test_support::eventually(
        [&] { return query_answered || process_cpu_time(daemon.pid()) - cpu_before >= 1s; }, 120s));
    EXPECT_FALSE(query_answered) << "the query of " << rounds << " rounds ended before the termination request";

    const auto asked = Clock::now();
    daemon.signal(SIGTERM);
    auto status = daemon.wait_exit(10s);
    const auto took = Clock::now() - asked;
    // Set only after the exit has been timed, so the slow senders stay active during the shutdown.
    done = true;
    for (auto& t : slow) t.join();
    query.join();
    for (int fd : idle) ::close(fd);
    // Comes after the joins, since a failed ASSERT returns at once and destroying a thread that
    // was not joined ends the whole test program.
    ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
    EXPECT_EQ(*status, 0) << daemon.err();
    EXPECT_LE(took, 5s);
    RecordProperty("exit_after_sigterm_with_clients_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  Program again(home, daemon_args(port));
  ASSERT_TRUE(again.wait_serving(port)) << again.err();
  // The unfinished requests of the slow senders must have added nothing to the 300 heartbeats.
  EXPECT_EQ(Api(port).count("e2e-heartbeats"), 300);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(6s), 0);
}

// A small tmpfs mounted over a folder while alive; mounted() is false where mounting is not
// allowed (not root, no mount namespace).
struct SmallDisk {
  fs::path dir;
  // Tells whether the mount succeeded. A test reads it to skip itself, and the destructor unmounts
  // only what was mounted here.
  bool ok = false;
  SmallDisk(fs::path d, const char* size) : dir(std::move(d)) {
    fs::create_directories(dir);
    ok = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    // A lazy unmount succeeds even if something still has a file open there; the kernel drops the
    // disk when the last user is gone.
    if (ok) ::umount2(dir.c_str(), MNT_DETACH);
  }
  // Fills what is left of the disk; returns the file that holds it.
  fs::path fill() const {
    fs::path ballast = dir / "ballast";
    // Large blocks take most of the space until one no longer fits whole. The loops check f, so a
    // file that cannot be created leaves the disk as it is.
    std::FILE* f = std::fopen(ballast.c_str(), "wb");
    std::string block(64 * 1024, 'x');
    while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    // Sizes go 4096, 2048 and so on down to 1, each repeated until it fails. The flush is needed
    // because stdio buffers small writes, and a full disk shows only when they reach the file.
    for (size_t n = 4096; f && n > 0; n /= 2)  // the last few pages
      while (std::fwrite(block.data(), 1, n, f) == n && std::fflush(f) == 0) {
      }
    if (f) std::fclose(f);
    return ballast;
  }
};

TEST(DaemonFaults, AFullDiskNeverAcknowledgesAWriteThatIsLost) {
  Home home;
  // Mounted before the daemon starts, so its files are created on the small disk. Declared after
  // home and before the daemon, it is unmounted once the daemon object is gone and before the home
  // is removed.
  SmallDisk disk(home.data_home, "8m");
  if (!disk.ok) GTEST_SKIP() << "cannot mount a tmpfs here";
  const uint16_t port = free_port();
  Program daemon(home, daemon_args(port));
  ASSERT_TRUE(daemon.wait_serving(port)) << daemon.err();
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_read_timeout(30s);
  Api api(port);
  api.create_bucket("hb");  // committed before its answer
  api.create_bucket("ev");

  // Writes of three kinds, each with its own number; `acked` keeps the numbers answered 2xx.
  std::set<int> acked_heartbeats, acked_events, acked_settings;
  std::optional<int> first_failure;
  // Holds statuses of settings writes only: the other two kinds report just success and leave
  // status at 0, which is not recorded. -1 stands for no answer at all.
  std::set<int> statuses;
  auto write = [&](int i) {
    bool ok = false;
    int status = 0;
    // The remainder picks the kind: 3 is a heartbeat, 4 an event, 5 the setting "s5". No number is
    // used twice, so a lost write can be traced by its number.
    switch (i % 3) {
      case 0: ok = api.heartbeat("hb", i); if (ok) acked_heartbeats.insert(i); break;
      case 1: ok = api.insert("ev", i); if (ok) acked_events.insert(i); break;
      default: {
        auto r = c.Post("/api/0/settings/s" + std::to_string(i), "\"" + std::string(200, 'v') + "\"",
                        "application/json");
        status = r ? r->status : -1;
        ok = r && r->status >= 200 && r->status < 300;
        if (ok) acked_settings.insert(i);
      }
    }
    if (!ok && !first_failure) first_failure = i;
    if (status) statuses.insert(status);
  };
  int i = 0;
  for (; i < 30; ++i) write(i);
  // The first 30 writes have room, so a failure here would have a cause other than the full disk.
  ASSERT_FALSE(first_failure) << daemon.err();
  const fs::path ballast = disk.fill();
  // Goes on well past the first refusal, so that commits fail with acknowledged writes already
  // waiting in the batch.
  for (; i < 400; ++i) {
    write(i);
    if (i % 20 == 0) EXPECT_TRUE(api.count("hb").has_value()) << "reads stop on a full disk";
  }
  ASSERT_TRUE(first_failure) << "the disk never filled";
  // 507 is HTTP's Insufficient Storage, so the client learns the reason and not just that the
  // write failed.
  EXPECT_TRUE(statuses.count(507)) << "settings writes on a full disk";
  const int free_from = i;
  fs::remove(ballast);
  for (; i < free_from + 60; ++i) write(i);
  // With free_from at 400, writes 400 to 429 may still be refused while the daemon recovers, but
  // 430 to 459 must be acknowledged.
  for (int j = free_from + 30; j < free_from + 60; ++j)
    EXPECT_TRUE(acked_heartbeats.count(j) || acked_events.count(j) || acked_settings.count(j))
        << "write " << j << " refused after space returned";
  daemon.signal(SIGTERM);
  // The daemon has to be gone before the file is read, so that its last commit is included.
  ASSERT_EQ(daemon.wait_exit(10s), 0) << daemon.err();

  // What the database holds.
  std::set<int> stored_heartbeats, stored_events, stored_settings;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(home.db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT b.name, json_extract(e.data, '$.n') FROM events e JOIN buckets b ON b.id = e.bucketrow",
                     -1, &st, nullptr);
  // n is the number the write was given, so each stored row can be matched with its
  // acknowledgement.
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string bucket = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    (bucket == "hb" ? stored_heartbeats : stored_events).insert(sqlite3_column_int(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "SELECT key FROM key_value WHERE key LIKE 'settings.s%'", -1, &st, nullptr);
  // "settings.s" has 10 characters, so skipping them turns "settings.s5" into 5.
  while (sqlite3_step(st) == SQLITE_ROW)
    stored_settings.insert(std::stoi(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + 10));
  sqlite3_finalize(st);
  sqlite3_close(db);

  // No write answered 2xx is missing, not even those of the batch whose commit failed.
  size_t lost = 0;
  for (auto [acked, stored] : {std::pair{&acked_heartbeats, &stored_heartbeats}, {&acked_events, &stored_events},
                               {&acked_settings, &stored_settings}}) {
    // Checked in one direction only: a stored write that was never acknowledged is allowed, an
    // acknowledged one that is not stored is a loss.
    for (int n : *acked) {
      if (stored->count(n)) continue;
      ++lost;
      ADD_FAILURE() << "write " << n << " was acknowledged and is lost (first failure at " << *first_failure << ")";
    }
  }
  // These messages show that a commit really failed and later succeeded; without them the test
  // could pass without having met the case it is about.
  const std::string err = daemon.err();
  EXPECT_NE(err.find("answered since the last commit are kept and written again"), std::string::npos) << err;
  EXPECT_NE(err.find("Commits succeed again"), std::string::npos) << err;
  RecordProperty("acknowledged_writes_lost", static_cast<int>(lost));
}

}  // namespace
