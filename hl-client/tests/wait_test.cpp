// Waiting for the server: the pause schedule, immediate success and refusal, and giving up
// after 10 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "hl/client/blocking.h"
#include "test_support.h"
#include "wait_schedule.h"

namespace hl::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::RawServer;
using testing::StubServer;
using testing::TempDataHome;

// A body that decodes as Info, which is what a successful wait needs. `profile` is left out
// because it has a default.
constexpr const char* kInfo = R"({"hostname":"h","version":"v","testing":false,"device_id":"d"})";

double seconds_since(steady_clock::time_point t) {
  return std::chrono::duration<double>(steady_clock::now() - t).count();
}

// How late this machine wakes a sleeping thread while the test runs: the longest a 10 ms
// sleep overran. Upper bounds on pauses allow for it; lower bounds need no allowance.
class WakeLateness {
 public:
  WakeLateness()
      : thread_([this] {
          // Each pass measures one sleep: if 10 ms takes 35 ms, `late` is 0.025 and allowance()
          // returns at least 0.05. Since `worst_` starts at 0, the result is not negative.
          while (!stop_) {
            const auto t = steady_clock::now();
            std::this_thread::sleep_for(milliseconds(10));
            const double late = seconds_since(t) - 0.010;
            std::lock_guard lk(mu_);
            worst_ = std::max(worst_, late);
          }
        }) {}
  ~WakeLateness() {
    // The flag is seen after the current sleep, so the join takes about 10 ms, and the thread is
    // gone before the members it uses are destroyed.
    stop_ = true;
    thread_.join();
  }
  // Twice the worst lateness so far, in seconds.
  double allowance() {
    // Covers the lateness seen up to this call only, so tests ask for it after the wait they
    // measure.
    std::lock_guard lk(mu_);
    return 2 * worst_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  double worst_ = 0;
  // Declared last so that the flag, the mutex and `worst_` are initialised before the thread that
  // uses them starts.
  std::thread thread_;
};

blocking::HlClient connect(int port) {
  auto c = blocking::HlClient::create("127.0.0.1", static_cast<uint16_t>(port), "wait-test", std::nullopt);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // Creating a client needs no running server: the test without a server passes through here too.
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(WaitScheduleTest, PausesDoubleUpToOneSecond) {
  std::vector<long> pauses, timeouts;
  milliseconds p = wait_schedule::kFirstPause;
  for (int i = 0; i < 7; ++i) {
    pauses.push_back(static_cast<long>(p.count()));
    // The time-out of a probe is the pause, but at least 500 ms: a pause of 100 gives 500, while
    // 800 gives 800. The pause itself doubles until 1600 would exceed the cap and becomes 1000.
    timeouts.push_back(static_cast<long>(wait_schedule::attempt_timeout(p).count()));
    p = wait_schedule::next_pause(p);
  }
  EXPECT_EQ(pauses, (std::vector<long>{100, 200, 400, 800, 1000, 1000, 1000}));
  EXPECT_EQ(timeouts, (std::vector<long>{500, 500, 500, 800, 1000, 1000, 1000}));
  EXPECT_EQ(wait_schedule::kLimit, milliseconds(10'000));
}

TEST(WaitTest, ServerThatIsUpAnswersTheFirstProbe) {
  TempDataHome home;
  StubServer server;
  server.respond_with(200, kInfo);
  auto client = connect(server.port());
  WakeLateness late;
  auto t0 = steady_clock::now();
  EXPECT_TRUE(client.wait_for_start());
  // The bound lies just under the first pause of 100 ms, so on a punctual machine even a single
  // pause would fail the test.
  EXPECT_LT(seconds_since(t0), 0.09 + late.allowance()) << "no pause before success";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/0/info");
}

TEST(WaitTest, RefusalsAndBadAnswersEndTheWaitAtOnce) {
  TempDataHome home;
  StubServer server;
  auto client = connect(server.port());

  // An HTTP error status counts as an answer and is not retried, even a 503; the wait hands the
  // client's own error on, with its status.
  server.respond_with(503, "{}");
  auto t0 = steady_clock::now();
  auto starting = client.wait_for_start();
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error().text(),
            fmt::format("HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:{}/api/0/info)",
                        server.port()));
  ASSERT_NE(starting.error().client_error(), nullptr);
  EXPECT_EQ(starting.error().client_error()->status, 503);

  // The body is valid JSON but no Info. Column 16 is its closing brace, where the absence of
  // `version` becomes certain.
  server.respond_with(200, R"({"hostname":"h"})");
  auto bad = client.wait_for_start();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "missing field `version` at line 1 column 16");
  EXPECT_EQ(bad.error().debug_string(), "Error(\"missing field `version`\", line: 1, column: 16)");
  // `t0` was taken before the first wait, so this bound covers both waits together. Two requests
  // in all mean one probe for each.
  EXPECT_LT(seconds_since(t0), 0.5);
  EXPECT_EQ(server.requests().size(), 2u);
}

// Probes whose connection breaks off are retried after 0.1, 0.2, 0.4, 0.8, 1 and 1 s; the
// first answer that is an Info ends the wait.
TEST(WaitTest, ProbesFollowTheSchedule) {
  TempDataHome home;
  RawServer server([](int index, int fd) {
    // Connections 0 to 5 are dropped and the seventh is answered, which gives the six pauses
    // checked below.
    if (index < 6) return false;  // closed at once
    RawServer::read_head(fd);
    std::string body = kInfo;
    RawServer::send_all(fd,
                        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                    body.size(), body));
    // The connection stays open after the answer; Content-Length tells the client where the body
    // ends, so it need not wait for a close.
    return true;
  });
  auto client = connect(server.port());
  WakeLateness late;
  auto t0 = steady_clock::now();
  auto waited = client.wait_for_start();
  double elapsed = seconds_since(t0);
  ASSERT_TRUE(waited) << waited.error().text();
  auto times = server.accept_times();
  ASSERT_EQ(times.size(), 7u);
  // Gaps are measured between accepts on the server's side. A dropped connection fails at once, so
  // each gap is almost entirely the pause.
  const double expected[] = {0.1, 0.2, 0.4, 0.8, 1.0, 1.0};
  for (size_t i = 0; i + 1 < times.size(); ++i) {
    double gap = std::chrono::duration<double>(times[i + 1] - times[i]).count();
    EXPECT_GE(gap, expected[i] - 0.01) << "pause " << i;
    EXPECT_LT(gap, expected[i] + 0.25 + late.allowance()) << "pause " << i;
  }
  // The pauses add up to 3.5 s, which leaves 0.5 s for the probes themselves, plus one allowance
  // for each of the six pauses.
  EXPECT_LT(elapsed, 4.0 + 6 * late.allowance());
}

TEST(WaitTest, NoServerGivesUpAfterTenSeconds) {
  TempDataHome home;
  // Nothing listens on this port, so the limit of the wait has to end it and not an answer.
  int port = hl::test_support::free_port();
  auto client = connect(port);
  WakeLateness late;
  auto t0 = steady_clock::now();
  auto waited = client.wait_for_start();
  double elapsed = seconds_since(t0);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(),
            fmt::format("Server at http://127.0.0.1:{} not responding after 10 seconds of retrying", port));
  EXPECT_GE(elapsed, 9.95);
  EXPECT_LT(elapsed, 10.5 + late.allowance());
}

// Something accepts but never answers: each probe ends by its own time-out (0.5 s at first,
// though the first pause is 0.1 s), and the wait still ends at 10 s.
TEST(WaitTest, SilentServerProbesTimeOut) {
  TempDataHome home;
  // Returning true keeps each connection open without a reply, so a probe can end only by its
  // time-out.
  RawServer server([](int, int) { return true; });
  auto client = connect(server.port());
  WakeLateness late;
  auto t0 = steady_clock::now();
  auto waited = client.wait_for_start();
  double elapsed = seconds_since(t0);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(),
            fmt::format("Server at http://127.0.0.1:{} not responding after 10 seconds of retrying", server.port()));
  EXPECT_GE(elapsed, 9.95);
  EXPECT_LT(elapsed, 10.5 + late.allowance());
  auto times = server.accept_times();
  // Three accepts are the least that give the two gaps below. Each gap is a time-out plus the
  // pause after it, 0.5 + 0.1 and 0.5 + 0.2, so the sum shows that the pause starts after the
  // time-out and does not run alongside it.
  ASSERT_GE(times.size(), 3u);
  double first_gap = std::chrono::duration<double>(times[1] - times[0]).count();
  double second_gap = std::chrono::duration<double>(times[2] - times[1]).count();
  EXPECT_GE(first_gap, 0.6 - 0.15) << "0.5 s time-out, then 0.1 s pause";
  EXPECT_LT(first_gap, 0.6 + 0.15 + late.allowance()) << "0.5 s time-out, then 0.1 s pause";
  EXPECT_GE(second_gap, 0.7 - 0.15) << "0.5 s time-out, then 0.2 s pause";
  EXPECT_LT(second_gap, 0.7 + 0.15 + late.allowance()) << "0.5 s time-out, then 0.2 s pause";
}

}  // namespace
}  // namespace hl::client
