// Check-ins, the server setting, rules and thresholds against the real server in this process.
#include <gtest/gtest.h>

#include <httplib.h>

#include <sstream>
#include <thread>

#include "fixture.h"
#include "hl/test_support/log_capture.h"
#include "hl/test_support/net.h"
#include "hl/test_support/wait.h"
#include "hl/client/blocking.h"
#include "hl/notify/categories.h"
#include "hl/notify/checkins.h"
#include "hl/notify/service.h"
#include "hl/notify/thresholds.h"

namespace hl::notify {
namespace {

using models::DateTime;
using models::Json;
using testing::utc;

// Runs check-ins, thresholds and the new-day loop against a live server, with only the clock and
// the toaster replaced. A test writes events and settings over HTTP, sets the clock, runs a
// command or calls the classes directly, and then reads the output file, the toaster, the counters
// or the log. Events must be inserted for the day the test clock shows, because the queries take
// their periods from it. Tests that need an API key or no server at all build their own
// surroundings instead of using the fixture.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = client::blocking::HlClient::create("127.0.0.1", server_.port(), "test-writer", std::nullopt);
    ASSERT_TRUE(c) << c.error().text();
    writer_.emplace(std::move(*c));
    // Events can only go into buckets that exist, so both are made before any test body runs.
    // Their ids end in the host name, which is how the window and AFK data of one machine are
    // paired.
    for (const char* kind : {"window", "afk"}) {
      models::Bucket b;
      b.id = fmt::format("hl-watcher-{}_{}", kind, host_);
      b.type = kind;
      b.client = "test";
      b.hostname = host_;
      ASSERT_TRUE(writer_->create_bucket(b));
    }
  }

  // Takes minutes and stores seconds. A failed `ASSERT` in a helper like this returns from the
  // helper only: the test is marked as failed but its body runs on.
  void window(DateTime start, int64_t minutes, std::string app, std::string title = "t") {
    models::Event e;
    e.timestamp = start;
    e.duration = models::Duration::from_secs(minutes * 60);
    e.data = Json{{"app", std::move(app)}, {"title", std::move(title)}};
    ASSERT_TRUE(writer_->insert_events("hl-watcher-window_" + host_, {e}));
  }
  // Window time counts in the summaries only where it overlaps a `not-afk` event, so tests lay one
  // of these over the windows they want counted.
  void active(DateTime start, int64_t minutes) {
    models::Event e;
    e.timestamp = start;
    e.duration = models::Duration::from_secs(minutes * 60);
    e.data = Json{{"status", "not-afk"}};
    ASSERT_TRUE(writer_->insert_events("hl-watcher-afk_" + host_, {e}));
  }
  // Posts the JSON text as it stands, without going through the client's types, so that tests can
  // also store settings of the wrong shape.
  void setting(const std::string& key, const std::string& json) {
    httplib::Client raw("127.0.0.1", server_.port());
    auto r = raw.Post(("/api/0/settings/" + key).c_str(), json, "application/json");
    ASSERT_TRUE(r);
    ASSERT_LT(r->status, 300) << r->body;
  }

  // Goes through the real argument parser and then points the command at this server's port.
  // Errors come back as a `Failure`, so a test can check the message. `env` borrows the clock and
  // the descriptor, and both outlive the call.
  Result<void, Failure> run(std::vector<std::string_view> args, const Clock& clock) {
    auto cli = parse_cli(args);
    EXPECT_TRUE(cli);
    cli->port = server_.port();
    Environment env;
    env.clock = &clock;
    env.toaster = toaster_;
    env.out_fd = out_.fd();
    return dispatch_command(*cli, env);
  }

  // A day of 65 minutes of Work and 40 of Media, local 09:00 in Berlin on 2025-01-06.
  void work_and_media() {
    // Active from 08:00 to 10:00 UTC. The windows fill 08:00 to 09:05 and 09:05 to 09:45, so they
    // neither overlap nor leave the active span, and the totals stay exactly 65 and 40 minutes.
    active(utc(2025, 1, 6, 8), 120);
    window(utc(2025, 1, 6, 8), 65, "libreoffice");
    window(utc(2025, 1, 6, 9, 5), 40, "VLC");
  }

  // Members are built in this order. The scratch folders must be in force before the server
  // starts, because `server_options` tells it not to set up its own.
  testing::ScratchHome home_;
  test_support::InProcessServer server_{testing::server_options()};
  // `run` passes no host name, so the buckets have to carry the one the commands find for
  // themselves.
  const std::string host_ = local_hostname();
  std::optional<client::blocking::HlClient> writer_;
  std::shared_ptr<testing::RecordingToaster> toaster_ = std::make_shared<testing::RecordingToaster>();
  testing::OutputFile out_;
};

constexpr std::string_view kSummary = R"(- \ud83d\udcbc Work: 1h 5m\n- \ud83d\udcf1 Media: 40m)";

TEST_F(ServerTest, CheckinPrintsTodayAfterMidnightUntilFour) {
  work_and_media();
  testing::write_file(home_.config() / "hourloom/hl-notify/config.toml", "enabled = true\n");
  // 01:30 local on the next calendar date: the hours after midnight still belong to the day.
  testing::TestClock clock(utc(2025, 1, 7, 0, 30), "Europe/Berlin");
  auto r = run({"--output-only", "checkin"}, clock);
  ASSERT_TRUE(r) << r.error().report();
  const std::string line = out_.drain();
  const std::string expected_message = "- \U0001F4BC Work: 1h 5m\n- \U0001F4F1 Media: 40m";
  Json parsed = Json::parse(line);
  EXPECT_EQ(parsed.at("message"), expected_message);
  // Pins the whole line: keys in alphabetical order, the timestamp in UTC although the clock's
  // zone is Berlin, and one closing newline. The message goes through `dump()` so that its line
  // break is escaped in the same way on both sides.
  EXPECT_EQ(line, "{\"app\":\"Hourloom\",\"message\":" + Json(expected_message).dump() +
                      ",\"timestamp\":\"2025-01-07T00:30:00+00:00\",\"title\":\"Time today\"}\n");
  (void)kSummary;
  EXPECT_TRUE(toaster_->taken().empty());

  // Shown as a toast without --output-only; the detailed form lists parents and children.
  auto shown = run({"checkin-detailed"}, clock);
  ASSERT_TRUE(shown) << shown.error().report();
  // A count of one also proves that the earlier `--output-only` run left the toaster alone.
  ASSERT_EQ(toaster_->taken().size(), 1u);
  EXPECT_EQ(toaster_->taken()[0].first, "Detailed Time Summary");
  // The parent `Media` and its child `Media > Video` both show the same 40 minutes, since the
  // parent's figure includes its children. Work was matched at the top level, so it has no child
  // row.
  EXPECT_EQ(toaster_->taken()[0].second, "- \U0001F4BC Work: 1h 5m\n- \U0001F4F1 Media: 40m\n- \U0001F4CA Media > Video: 40m");
}

// Without a notification service (no session bus, no desktop) a check-in's summary is printed
// as its output line, and one warning says so; outside text in log lines stays on its line.
TEST_F(ServerTest, ACheckinWithoutANotificationServiceIsPrintedAndSaidSo) {
  work_and_media();
  testing::write_file(home_.config() / "hourloom/hl-notify/config.toml", "enabled = true\n");
  testing::TestClock clock(utc(2025, 1, 6, 12), "Europe/Berlin");
  // From here `show` returns an error and records nothing. Its text, `no notification server`, is
  // what the expected warning carries in brackets.
  toaster_->fail = true;
  test_support::ScopedLogCapture log(log::Level::Info);
  auto r = run({"checkin"}, clock);
  // The failed toast must not fail the command, because the printed line takes its place.
  ASSERT_TRUE(r) << r.error().report();
  Json line = Json::parse(out_.drain());
  EXPECT_EQ(line.at("title"), "Time today");
  EXPECT_EQ(line.at("message"), "- \U0001F4BC Work: 1h 5m\n- \U0001F4F1 Media: 40m");
  EXPECT_EQ(log->count("No notification service is reachable (no notification server); the summary went to "
                       "standard output as a JSON line"),
            1u)
      << log->all();
  // The log shows the summary's line break escaped, on the one line of the record.
  EXPECT_EQ(log->count("Showing: \"Time today\\n- \U0001F4BC Work: 1h 5m\\n- \U0001F4F1 Media: 40m\""), 1u)
      << log->all();
}

TEST_F(ServerTest, ServerSettingDecidesAndErrorAnswersAreNoSetting) {
  work_and_media();
  testing::TestClock clock(utc(2025, 1, 6, 12), "Europe/Berlin");
  // First run: the default file (disabled) is written; nothing is sent.
  ASSERT_TRUE(run({"-o", "checkin"}, clock));
  // `drain` returns only what was added since its last call, so an empty string here and after the
  // third run speaks for that run alone.
  EXPECT_EQ(out_.drain(), "");
  EXPECT_TRUE(std::filesystem::exists(home_.config() / "hourloom/hl-notify/config.toml"));
  // The server setting replaces the local record whole.
  setting("hl-notify", R"({"enabled": true})");
  // The file on disk still says disabled, so a printed line can only come from the server's
  // setting.
  ASSERT_TRUE(run({"-o", "checkin"}, clock));
  EXPECT_NE(out_.drain().find("\"title\":\"Time today\""), std::string::npos);
  // A setting that does not read leaves the local record (disabled) in force.
  setting("hl-notify", R"({"enabled": "yes"})");
  // `"yes"` is a string where a boolean is expected. The server stores it without complaint, and
  // it is the reader that turns it down.
  ASSERT_TRUE(run({"-o", "checkin"}, clock));
  EXPECT_EQ(out_.drain(), "");
}

TEST(ServerKeyTest, RefusedAnswersAreFailuresNotDefaults) {
  testing::ScratchHome home;
  test_support::InProcessServer server(testing::server_options("s3cret"));
  // The local record has to be enabled, or the check-in would end quietly before it sent the query
  // whose refusal is tested.
  testing::write_file(home.config() / "hourloom/hl-notify/config.toml", "enabled = true\n");
  testing::TestClock clock(utc(2025, 1, 6, 12));
  testing::OutputFile out;
  Cli cli;
  cli.port = server.port();
  // No toaster is set in `env`, so the check-in is limited to the output file.
  cli.output_only = true;
  cli.command = Command::Checkin;
  Environment env;
  env.clock = &clock;
  env.out_fd = out.fd();
  // The refused setting keeps the local record (enabled); the refused query is the error.
  auto r = dispatch_command(cli, env);
  ASSERT_FALSE(r);
  // The URL ends in `/query`, which shows that the earlier 401 for the setting was passed over and
  // did not end the command.
  EXPECT_EQ(r.error().message,
            fmt::format("HTTP status client error (401 Unauthorized) for url (http://127.0.0.1:{}/api/0/query)", server.port()));
  EXPECT_EQ(out.drain(), "");
}

TEST(ServerDownTest, TheServiceTriesFiveTimesACheckInOnce) {
  testing::ScratchHome home;
  testing::TestClock clock(utc(2025, 1, 6, 12));
  const uint16_t port = test_support::free_port();
  Environment env;
  env.clock = &clock;
  // Four waits separate five attempts. They are kept to milliseconds, 150 ms in total, so that the
  // test does not sit through real startup delays.
  env.startup_waits = {std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(40),
                       std::chrono::milliseconds(80)};
  test_support::ScopedLogCapture log(log::Level::Warn);
  Cli cli;
  cli.port = port;
  // `cli.command` is left at its default, which starts the service; this is the path that retries.
  auto start = dispatch_command(cli, env);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "Hourloom server unavailable after 5 startup attempts");
  ASSERT_EQ(start.error().causes.size(), 1u);
  // `rfind` from position 0 is a prefix test. The rest of the message comes from the failed
  // connection and is left open.
  EXPECT_EQ(start.error().causes[0].rfind(fmt::format("error sending request for url (http://127.0.0.1:{}/api/0/info)", port), 0), 0u);
  // The first four failures each log a warning with the next wait. The fifth has no wait after it
  // and becomes the returned error.
  EXPECT_EQ(log->count("Hourloom server not ready (attempt "), 4u) << log->all();
  // The waits are printed in whole seconds, so 10 to 80 ms all read as `0s`.
  EXPECT_EQ(log->count("retrying in 0s"), 4u);

  cli.command = Command::Checkin;
  auto checkin = dispatch_command(cli, env);
  ASSERT_FALSE(checkin);
  EXPECT_TRUE(checkin.error().causes.empty());
  // The log capture spans both commands, so a count still at 4 means the check-in added no retry
  // warning. Its error has no causes either, unlike the one from the service.
  EXPECT_EQ(log->count("Hourloom server not ready"), 4u);
}

TEST_F(ServerTest, RulesFromTheServerWithQuotesAndBackslashes) {
  active(utc(2025, 1, 6, 8), 60);
  window(utc(2025, 1, 6, 8), 30, "Edit7");
  window(utc(2025, 1, 6, 8, 30), 20, "other", "say \"hi\"");
  // After JSON decoding the regexes are `Edit\d`, `"hi"` and `x\`. The last ends in a backslash,
  // which would swallow the closing quote in the query text, so that rule has to be dropped while
  // the other two still work.
  setting("classes", R"([{"name": ["Digits\\d"], "rule": {"type": "regex", "regex": "Edit\\d"}},
                         {"name": ["Q\"uote"], "rule": {"type": "regex", "regex": "\"hi\""}},
                         {"name": ["Broken"], "rule": {"type": "regex", "regex": "x\\"}}])");
  testing::TestClock clock(utc(2025, 1, 6, 12), "Europe/Berlin");
  TimeQueries times(*writer_, host_, clock);
  auto map = times.time_today(CategoryGrouping::Leaf);
  ASSERT_TRUE(map) << map.error();
  // 30 minutes of `Edit7` give 1800 s and 20 minutes of the quoted title give 1200 s, 3000 s in
  // all. The category names come back from the server with their backslash and quote intact.
  EXPECT_EQ(*map, (TimeMap{{"All", 3000}, {"Digits\\d", 1800}, {"Q\"uote", 1200}}));
}

TEST_F(ServerTest, MalformedClassesGiveBuiltInRulesWithOneWarning) {
  setting("classes", R"({"not": "a list"})");
  testing::TestClock clock(utc(2025, 1, 6, 12));
  TimeQueries times(*writer_, host_, clock);
  test_support::ScopedLogCapture log(log::Level::Warn);
  // The built-in rules used after a failed read are kept for a while too, so the second call
  // neither asks again nor warns again.
  EXPECT_EQ(times.classes_or_default(), default_classes());
  EXPECT_EQ(times.classes_or_default(), default_classes());
  // The rules are kept for about 300 seconds by `now()`: 299 s later there is still one warning,
  // and at 301 s the setting is read again and a second appears. `advance` does not move
  // `steady_now()`, so the age cannot be measured by that.
  clock.advance(299);
  EXPECT_EQ(times.classes_or_default().size(), 13u);
  EXPECT_EQ(log->count("Failed to deserialize classes setting: invalid type: map, expected a sequence"), 1u) << log->all();
  clock.advance(2);
  times.classes_or_default();
  EXPECT_EQ(log->count("Failed to deserialize classes setting"), 2u);
}

TEST_F(ServerTest, ActivityOfTheLastThreeMinutes) {
  testing::TestClock clock(utc(2025, 1, 6, 12));
  TimeQueries times(*writer_, host_, clock);
  // Empty buckets are a valid answer meaning no activity, not an error.
  auto none = times.check_activity();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, false);
  // Two minutes up to 12:00 lie inside the three-minute window. Both events are needed, since
  // activity is window time that overlaps active time. Their 120 s are well above the 10 s limit
  // of `read_activity_answer`.
  active(utc(2025, 1, 6, 11, 58), 2);
  window(utc(2025, 1, 6, 11, 58), 2, "vim");
  auto busy = times.check_activity();
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(*busy, true);
}

TEST_F(ServerTest, ThresholdsAnnounceOncePerDayAndReArm) {
  testing::TestClock clock(utc(2025, 1, 6, 9), "Europe/Berlin");
  TimeQueries times(*writer_, host_, clock);
  auto counters = std::make_shared<StatusCounters>(clock.now());
  Delivery delivery(false, toaster_, counters, clock, out_.fd());
  Notifier notifier(delivery);
  notifier.enable();
  // Media's thresholds hold a zero and a duplicate on purpose: neither may cause an extra notice.
  // The last field selects the title, `Goal reached!` for true and `Time spent` for false.
  std::vector<AlertConfig> alerts = {{"Work", std::nullopt, {15, 30, 60}, true}, {"Media", "\U0001F4FA Media", {0, 20, 20}, false}};
  ThresholdMonitor monitor(alerts, notifier, times);

  active(utc(2025, 1, 6, 7), 300);
  window(utc(2025, 1, 6, 7), 40, "libreoffice");
  monitor.pass(true);  // 40 minutes already: recorded, not announced
  // With 40 minutes, 30 is the highest of 15, 30 and 60 that has been reached. It is kept in
  // seconds, so 1800.
  EXPECT_EQ(monitor.states()[0].highest_reached, 30 * 60);
  EXPECT_TRUE(toaster_->taken().empty());

  // Work jumps past 60 (61 min) and Media reaches 20 exactly: one notice each.
  window(utc(2025, 1, 6, 7, 40), 21, "libreoffice");
  window(utc(2025, 1, 6, 8, 1), 20, "VLC");
  clock.advance(21 * 60);
  monitor.pass(false);
  // A second pass over unchanged times must add nothing, because the thresholds it finds are
  // already recorded as reached.
  monitor.pass(false);
  auto shown = toaster_->taken();
  ASSERT_EQ(shown.size(), 2u);
  // The threshold comes first and the real time follows in brackets. Media below has no brackets
  // because its time equals the threshold.
  EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{"Goal reached!", "Work: 1h  (1h 1m)"}));
  EXPECT_EQ(shown[1], (std::pair<std::string, std::string>{"Time spent", "\U0001F4FA Media: 20m"}));
  EXPECT_EQ(counters->counts().at("threshold").shown, 2u);

  // The next day counts from zero again: its first 15 minutes are announced.
  active(utc(2025, 1, 7, 7), 60);
  window(utc(2025, 1, 7, 7), 16, "libreoffice");
  // 09:00 in Berlin on the 7th, past the 04:00 change of day. Without a reset, the 60 minutes
  // reached on the 6th would keep 16 minutes from being announced.
  clock.set(utc(2025, 1, 7, 8));
  monitor.pass(false);
  shown = toaster_->taken();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2], (std::pair<std::string, std::string>{"Goal reached!", "Work: 15m  (16m)"}));
}

TEST_F(ServerTest, TheNewDayIsGreetedAtFourWhenTheUserIsActiveThenScored) {
  // Berlin, 2025-01-07 03:59 local: still the day of the 6th.
  testing::TestClock clock(utc(2025, 1, 7, 2, 59), "Europe/Berlin");
  TimeQueries times(*writer_, host_, clock);
  auto counters = std::make_shared<StatusCounters>(clock.now());
  // Output-only delivery needs no toaster. Its counters record such messages as `forwarded` rather
  // than `shown`, which is what the wait further down relies on.
  Delivery delivery(true, nullptr, counters, clock, out_.fd());
  Notifier notifier(delivery);
  notifier.enable();
  // The scores are per hour, and one is given as a string to show that this is read too. 65
  // minutes at +2 give 2.17 and 40 minutes at -1 give -0.67, which makes the expected +1.5.
  setting("classes", R"([{"name": ["Work"], "rule": {"type": "regex", "regex": "libreoffice"}, "data": {"score": 2}},
                         {"name": ["Media"], "rule": {"type": "regex", "regex": "VLC"}, "data": {"score": "-1"}}])");
  work_and_media();  // on the 6th: 65 minutes of work, 40 of media

  Shutdown shutdown;
  std::thread loop([&] { new_day_loop(shutdown, notifier, times, true, std::chrono::milliseconds(50), std::chrono::milliseconds(50)); });
  // Gives the loop several of its 50 ms rounds while the clock still shows the 6th. If it first
  // looked after 04:00, it would see no change of day to greet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 04:01, but the user is away: no greeting yet.
  clock.set(utc(2025, 1, 7, 3, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(out_.drain(), "");
  // Active in the last three minutes: the greeting, then yesterday's score.
  active(utc(2025, 1, 7, 2, 58), 3);
  window(utc(2025, 1, 7, 2, 58), 3, "vim");
  // The score is sent after the greeting, so once it is counted both lines are due in the file.
  // The loop ends only on the signal, which therefore has to come before `join`.
  ASSERT_TRUE(test_support::eventually([&] { return counters->counts().at("productivity_score").forwarded == 1; }, std::chrono::seconds(10)));
  shutdown.signal();
  loop.join();
  std::vector<std::string> lines;
  std::istringstream in(out_.drain());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Exactly two lines: the greeting is not repeated on later rounds, although the user still
  // counts as active.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0])["title"], "New day");
  EXPECT_EQ(Json::parse(lines[0])["message"], "It is Tuesday, 2025-01-07");
  EXPECT_EQ(Json::parse(lines[1])["title"], "Productivity Score");
  // 65 min at +2 and 40 at -1, and the 2 uncategorised minutes before 04:00: 65 of 107 productive.
  EXPECT_EQ(Json::parse(lines[1])["message"], "+1.5 (60.7% productive)");
}

}  // namespace
}  // namespace hl::notify
