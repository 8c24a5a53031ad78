// Lines, toasts, counts, the lease and the paced worker; the intake's answers.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "hl/test_support/log_capture.h"
#include "hl/notify/delivery.h"
#include "hl/notify/intake.h"
#include "hl/notify/lease.h"
#include "hl/notify/telemetry.h"

namespace hl::notify {
namespace {

using models::Json;
using testing::utc;

// Keys come in alphabetical order without spaces, and the line break inside the message is
// escaped, so the only real one ends the record.
TEST(Delivery, OutputLinesAreCompactSortedAndOneLineEach) {
  Notification n{NotificationKind::External, "say \"hi\"", "two\nlines", "watcher-x"};
  EXPECT_EQ(output_line(n, utc(2025, 1, 6, 12)),
            "{\"app\":\"Hourloom\",\"message\":\"two\\nlines\",\"sender\":\"watcher-x\",\"timestamp\":"
            "\"2025-01-06T12:00:00+00:00\",\"title\":\"say \\\"hi\\\"\"}\n");
  // Without a sender the key is left out altogether, not written as null.
  n.sender.reset();
  // The fraction is given in nanoseconds: 250'000'000 prints as .250, while the whole second above
  // prints no fraction.
  EXPECT_EQ(output_line(n, models::DateTime::from_parts(utc(2025, 1, 6, 12).unix_secs(), 250'000'000)),
            "{\"app\":\"Hourloom\",\"message\":\"two\\nlines\",\"timestamp\":\"2025-01-06T12:00:00.250+00:00\","
            "\"title\":\"say \\\"hi\\\"\"}\n");
}

TEST(Delivery, ToastsAreCountedAndRecordedInTheLease) {
  testing::ScratchHome home;
  testing::TestClock clock(utc(2025, 1, 6, 12));
  auto toaster = std::make_shared<testing::RecordingToaster>();
  auto counters = std::make_shared<StatusCounters>(clock.now());
  Delivery delivery(false, toaster, counters, clock);
  auto lease = std::make_shared<LeaseStore>(CapabilityLease{42, "my-host", utc(2025, 1, 6, 11), std::nullopt, Json()});
  // Written before any delivery, so both receipt fields are still null. The text is compared
  // exactly, including the indentation and the missing final line break.
  ASSERT_TRUE(lease->write());
  const auto path = home.data() / "hourloom/hl-notify/lease.json";
  EXPECT_EQ(testing::read_file(path),
            "{\n  \"capability\": \"hl-notify\",\n  \"schema_version\": 1,\n  \"desired_state\": \"enabled\",\n"
            "  \"effective_state\": \"running\",\n  \"owner\": {\n    \"process\": \"hl-notify\",\n    \"pid\": 42,\n"
            "    \"hostname\": \"my-host\"\n  },\n  \"heartbeat\": {\n    \"last\": \"2025-01-06T11:00:00Z\",\n"
            "    \"expiry_after_seconds\": 120\n  },\n  \"delivery_receipt\": {\n    \"last_successful\": null,\n"
            "    \"last_payload\": null\n  }\n}");
  delivery.set_lease(lease);

  // One notification without a sender and one with: the toast title gains the sender in brackets
  // only in the second.
  ASSERT_TRUE(delivery.show({NotificationKind::Threshold, "Time spent", "All: 1h", std::nullopt}));
  ASSERT_TRUE(delivery.show({NotificationKind::External, "T", "M", "sender-a"}));
  EXPECT_EQ(toaster->taken(), (std::vector<std::pair<std::string, std::string>>{{"Time spent", "All: 1h"}, {"T (sender-a)", "M"}}));
  Json written = Json::parse(testing::read_file(path));
  // The receipt describes the latest delivery only and keeps the bare title apart from the sender,
  // unlike the toast's "T (sender-a)".
  EXPECT_EQ(written["delivery_receipt"]["last_payload"], (Json{{"sender", "sender-a"}, {"title", "T"}}));
  EXPECT_EQ(written["delivery_receipt"]["last_successful"], "2025-01-06T12:00:00Z");

  // A failed toast passes its error on and leaves no trace of success: the threshold count stays
  // at 1 and the receipt still names "T".
  toaster->fail = true;
  auto failed = delivery.show({NotificationKind::Threshold, "X", "Y", std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no notification server");
  EXPECT_EQ(counters->counts().at("threshold").shown, 1u);
  EXPECT_EQ(Json::parse(testing::read_file(path))["delivery_receipt"]["last_payload"]["title"], "T");

  // The heartbeat's data carry the counts of every kind.
  Json beat = status_heartbeat(*counters, false);
  // Only two kinds were used, yet all six are listed, so a reader need not handle missing keys.
  EXPECT_EQ(beat["counts"].size(), 6u);
  // The toast went to the desktop, so it counts as shown and not as forwarded.
  EXPECT_EQ(beat["counts"]["external"], (Json{{"dismissed", nullptr}, {"forwarded", 0u}, {"shown", 1u}}));
  EXPECT_EQ(beat["session_started"], "2025-01-06T12:00:00Z");
  EXPECT_EQ(beat["schema_version"], 1u);

  // Removal is final for this store: the refresh that follows reports success but must not bring
  // the file back.
  ASSERT_TRUE(lease->remove());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Nothing writes it again after the removal.
  ASSERT_TRUE(lease->refresh(clock.now()));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Delivery, WorkerStartsDeliveriesAtLeastOneSecondApart) {
  testing::TestClock clock(utc(2025, 1, 6, 12));
  testing::OutputFile out;
  auto counters = std::make_shared<StatusCounters>(clock.now());
  // Output-only mode writes lines to the given descriptor, so no toaster is needed.
  Delivery delivery(true, nullptr, counters, clock, out.fd());
  NotificationQueue queue;
  // All three are queued before the worker starts, so any gap between them comes from the worker's
  // pacing.
  for (int i = 0; i < 3; ++i) queue.push({NotificationKind::External, "t", std::to_string(i), std::nullopt});
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] { notification_worker(queue, delivery); });
  while (counters->counts().at("external").forwarded < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  // Three deliveries have two gaps of a second, hence about 2000 ms with a little tolerance. The
  // upper bound rules out a third pause, such as one before the first delivery.
  EXPECT_GE(took, std::chrono::milliseconds(1950));
  EXPECT_LT(took, std::chrono::milliseconds(2900));
  // Stopped with notifications waiting: they are dropped.
  queue.push({NotificationKind::External, "t", "late", std::nullopt});
  // The late item was pushed during the pause after the third delivery, so stop has to end that
  // pause and discard what is waiting.
  queue.stop();
  // Joined before the output is read, so no write can still be under way.
  worker.join();
  const std::string lines = out.drain();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  EXPECT_EQ(lines.find("late"), std::string::npos);
}

TEST(Intake, AnswersEachRequest) {
  // Has to match the port in the Host values below, apart from which only the host name varies.
  constexpr uint16_t kPort = 5667;
  NotificationQueue queue;
  // Builds a request that passes the header and route checks; each variant below changes what it
  // is about, so the status can be traced to that change.
  auto post = [](std::string body) {
    return IntakeRequest{"POST", "/notify", "127.0.0.1:5667", false, "application/json", std::move(body)};
  };
  struct Case {
    IntakeRequest request;
    int status;
    std::string body;
  };
  IntakeRequest foreign_host = post(R"({"title":"t","message":"m"})");
  // The port is right and only the name is foreign, so it is the name that gets refused.
  foreign_host.host = "evil.example:5667";
  IntakeRequest origin = post(R"({"title":"t","message":"m"})");
  origin.has_origin = true;
  IntakeRequest plain = post(R"({"title":"t","message":"m"})");
  plain.content_type = "text/plain";
  // The empty body is not valid JSON either, so a 404 here and for the trailing slash shows that
  // the route is judged before the body.
  IntakeRequest get = post("");
  get.method = "GET";
  IntakeRequest slash = post("");
  slash.target = "/notify/";
  // Accepted in spite of its differences: a query string after the path, an upper-case host name
  // and a charset parameter on the content type.
  IntakeRequest query = post(R"({"title":"q","message":"m"})");
  query.target = "/notify?x=1";
  query.host = "LOCALHOST:5667";
  query.content_type = "application/json; charset=utf-8";
  // The cases share one queue, and only the four answered with 200 add to it, in the order a, b,
  // c, q. The oversized body is one byte over the limit. sender and watcher name the same field,
  // so giving both is refused like a repeated title. An array is read by position, with null for
  // no sender.
  const std::vector<Case> cases = {
      {foreign_host, 403, "Forbidden"},
      {origin, 403, "Forbidden"},
      {get, 404, "Not Found"},
      {slash, 404, "Not Found"},
      {plain, 415, "Unsupported Media Type"},
      {post(std::string(kMaxIntakeBody + 1, ' ')), 413, "Payload Too Large"},
      {post("\"\xff\""), 400, "Failed to read body"},
      {post(R"({"title":"t"})"), 400, "Invalid JSON"},
      {post(R"({"title":1,"message":"m"})"), 400, "Invalid JSON"},
      {post(R"({"title":"t","message":"m","sender":"a","watcher":"b"})"), 400, "Invalid JSON"},
      {post(R"({"title":"t","message":"m","title":"u"})"), 400, "Invalid JSON"},
      {post(R"({"title":"t","message":"m"} x)"), 400, "Invalid JSON"},
      {post(R"(["t","m"])"), 400, "Invalid JSON"},
      {post(R"({"title":"a","message":"m"})"), 200, "OK"},
      {post(R"({"title":"b","message":"m","watcher":"w"})"), 200, "OK"},
      {post(R"(["c","m",null])"), 200, "OK"},
      {query, 200, "OK"},
  };
  for (const Case& c : cases) {
    IntakeReply reply = handle_intake(c.request, kPort, &queue);
    EXPECT_EQ(reply.status, c.status) << c.request.body << " " << c.request.target;
    EXPECT_EQ(reply.body, c.body);
  }
  // Refused requests must leave nothing behind in the queue.
  ASSERT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.pop()->sender, std::nullopt);
  auto watcher = queue.pop();
  // The name posted as watcher arrives in the sender field.
  EXPECT_EQ(watcher->sender, "w");
  EXPECT_EQ(watcher->kind, NotificationKind::External);

  // Nine waiting are accepted, the tenth waiting refuses.
  while (queue.size() < 9) queue.push({});
  // This request takes the tenth place, so the one after it finds the queue full.
  EXPECT_EQ(handle_intake(post(R"({"title":"t","message":"m"})"), kPort, &queue).status, 200);
  IntakeReply full = handle_intake(post(R"({"title":"t","message":"m"})"), kPort, &queue);
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "Too Many Requests (Buffer Full)");
  // A null queue is answered with 503, so the handler has to test for it before using it.
  EXPECT_EQ(handle_intake(post(R"({"title":"t","message":"m"})"), kPort, nullptr).status, 503);
}

// A poster's sender and title cannot start a log line of their own: line breaks, other
// control characters and quotes are escaped in the line that names them.
TEST(Intake, PostedTextsStayOnTheirLogLine) {
  NotificationQueue queue;
  // Info level is needed because the line under test reports a success.
  test_support::ScopedLogCapture log(log::Level::Info);
  IntakeRequest r{"POST", "/notify", "127.0.0.1:5667", false, "application/json",
                  R"({"title":"t\n[2026-01-01 00:00:00 ERROR hl_notify] fake\u001b[2J","message":"m","sender":"a\"b\r"})"};
  ASSERT_EQ(handle_intake(r, 5667, &queue).status, 200);
  EXPECT_EQ(log->count("Successfully queued HTTP notification request from \"a\\\"b\\r\": "
                       "t\\n[2026-01-01 00:00:00 ERROR hl_notify] fake\\u{1b}[2J"),
            1u)
      << log->all();
  // Searches everything captured, so no other line may carry the raw escape character either.
  EXPECT_EQ(log->all().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace hl::notify
