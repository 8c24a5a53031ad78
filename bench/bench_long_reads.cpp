// Writes beside long reads, over HTTP against a running bench_rest_server (one month of window
// events: --serve --step 5). Without --port it only says so and exits, so the benchmark runner
// can pass it by.
//
// --port N [--seconds S] [--bucket ID] [--only paced|parallel|throughput] [--beside both|events|query]
// (--beside: which long reads loop beside the paced heartbeats)
// Figures, each on keep-alive connections of its own:
//   1. heartbeats paced at 1,000/s on one connection, alone and then while one connection loops
//      a 30-day events read and another a 30-day query (cache=false); latency counted from the
//      time each heartbeat was due, so a stall counts for every heartbeat it delays
//   2. one 30-day query alone against four at once on four connections (wall time)
//   3. 40 heartbeat connections as fast as they go, alone and beside 8 looping query connections
// Heartbeats go to buckets of their own ("long-reads-<n>"), each with rising timestamps that
// merge into its last event. Figures only; nothing here fails on timing.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hl/models/datetime.h"
#include "hl/models/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using hl::models::DateTime;
using hl::models::Duration;

// Set once by main before the first client() call and only read afterwards, so the threads share
// it without a lock. Zero stands for "not given" and makes main print its hint and exit.
int port = 0;
std::string window_bucket = "window_bench";
std::string beside = "both";

// Each call returns a separate client, and so a separate connection, to the port held at that
// moment. No-delay keeps small heartbeat requests from being held back to be joined with later
// data, which would show up as latency. The 120 s timeouts leave room for long reads; one that
// runs past them counts as a failure.
std::unique_ptr<httplib::Client> client() {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  c->set_read_timeout(120, 0);
  c->set_write_timeout(120, 0);
  return c;
}

std::string rfc3339(DateTime t) { return hl::models::format_datetime(t); }

DateTime days_ago(int days) { return *DateTime::now().checked_sub(Duration::from_secs(int64_t{days} * 86400)); }

// The 30-day window is worked out when this is called, so a caller that keeps the string repeats
// exactly the same range.
std::string events_path() {
  return "/api/0/buckets/" + window_bucket + "/events?start=" + rfc3339(days_ago(30)) +
         "&end=" + rfc3339(DateTime::now());
}

// The dashboard's summary query over the last 30 days.
std::string query_body() {
  // Later statements use names assigned by earlier ones, so their order matters. Only the window
  // bucket follows --bucket; the afk bucket's name is fixed.
  hl::models::Json program = hl::models::Json::array({
      "events = flood(query_bucket(\"" + window_bucket + "\"));",
      "not_afk = flood(query_bucket(\"afk_bench\"));",
      "not_afk = filter_keyvals(not_afk, \"status\", [\"not-afk\"]);",
      "events = filter_period_intersect(events, not_afk);",
      "events = merge_events_by_keys(events, [\"app\", \"title\"]);",
      "events = sort_by_duration(events);",
      "RETURN = {\"events\": events, \"duration\": sum_durations(events)};",
  });
  hl::models::Json body{{"query", program},
                        {"timeperiods", hl::models::Json::array({rfc3339(days_ago(30)) + "/" +
                                                                 rfc3339(DateTime::now())})}};
  return hl::models::to_json_text(body);
}

// A result without a response is false, and the test of r first keeps the status from being read
// in that case. Any status other than 200 counts as a failure.
bool ok(const httplib::Result& r) { return r && r->status == 200; }

// One heartbeat connection with its own bucket and timestamps 1 ms apart.
class HeartbeatSender {
 public:
  explicit HeartbeatSender(int n) : http_(client()), path_("/api/0/buckets/long-reads-" + std::to_string(n)) {
    std::string b = R"({"id":"long-reads-)" + std::to_string(n) + R"(","type":"currentwindow","client":"bench",)"
                    R"("hostname":"bench-host"})";
    // A bucket left by an earlier run is kept and only a missing one is created. The outcome of
    // the POST is ignored here.
    if (!ok(http_->Get(path_))) (void)http_->Post(path_, b, "application/json");
    auto last = http_->Get(path_ + "/events?limit=1");
    // Starting point for a bucket with no events: six hours back, which leaves room for the rising
    // timestamps before they reach the present.
    next_ = *DateTime::now().checked_sub(Duration::from_secs(6 * 3600));
    if (ok(last)) {
      auto j = hl::models::parse_json(last->body);
      if (j && j->is_array() && !j->empty()) {
        // The value read is the event's timestamp, not its timestamp plus duration, so the added
        // hour has to cover the length merged so far. With 1 ms per heartbeat, an event of 600,000
        // heartbeats is 10 minutes long, and the next run begins 50 minutes after its end, well
        // outside the 120 s pulsetime.
        auto end = hl::models::parse_datetime_strict((*j)[0]["timestamp"].get<std::string>());
        if (end) next_ = *end->checked_add(Duration::from_secs(3600));
      }
    }
    // Until here path_ is the bucket's own path, which the lookups above need; from here on it is
    // the heartbeat address that send() posts to.
    path_ += "/heartbeat?pulsetime=120";
  }
  bool send() {
    // The time moves on before the request and stays moved if it fails, so a sender never repeats
    // a timestamp. There is no lock, so a sender belongs to one thread at a time.
    next_ = *next_.checked_add(Duration::from_nanos(1'000'000));
    std::string body = R"({"timestamp":")" + rfc3339(next_) +
                       R"(","duration":0,"data":{"app":"editor","title":"bench.cpp"}})";
    return ok(http_->Post(path_, body, "application/json"));
  }

 private:
  std::unique_ptr<httplib::Client> http_;
  std::string path_;
  DateTime next_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because it sorts, leaving the caller's values in the order they were measured. The
// index is cut down to a whole number: for three values, p = 50 gives 1.5, so index 1, the median.
// For p = 100 the index would be 3 and is held at 2, the largest value. Empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

// A connection that repeats one request until told to stop; counts and times them.
struct Loop {
  // Checked only between requests, so finish() waits for the one in progress. It is never set back
  // to false, so a Loop serves for one run.
  std::atomic<bool> stop{false};
  // Written by the loop's thread without a lock, as is failures. Read them only after finish() has
  // joined that thread.
  std::vector<double> times_ms;
  int failures = 0;
  std::thread thread;

  template <class F>
  void start(F request) {
    // The thread holds a pointer to this Loop, which must therefore stay in place and alive until
    // finish(). The request is copied in, and the client is created inside the thread and used by
    // it alone.
    thread = std::thread([this, request] {
      auto http = client();
      while (!stop.load()) {
        auto t0 = Clock::now();
        // Only successful requests leave a time, so quick failures cannot pull the mean down.
        if (request(*http))
          times_ms.push_back(ms(Clock::now() - t0));
        else
          ++failures;
      }
    });
  }
  // Call it once, and only after start(): joining a thread that was never started throws.
  void finish() {
    stop = true;
    thread.join();
  }
  std::string summary() const {
    double sum = 0;
    for (double t : times_ms) sum += t;
    return std::to_string(times_ms.size()) + " done, mean " +
           std::to_string(times_ms.empty() ? 0.0 : sum / static_cast<double>(times_ms.size())) + " ms" +
           (failures ? ", " + std::to_string(failures) + " failed" : "");
  }
};

auto events_read() {
  return [path = events_path()](httplib::Client& c) { return ok(c.Get(path)); };
}
auto query_run() {
  // The body, including its time period, is built once and repeated unchanged. cache=false asks
  // for each repeat to be computed rather than answered from an earlier result.
  return [body = query_body()](httplib::Client& c) {
    return ok(c.Post("/api/0/query?cache=false", body, "application/json"));
  };
}

void paced(const char* label, int seconds, int bucket, bool with_reads) {
  Loop reads, queries;
  // Each loop is left out only when the option names the other one. The same two flags later
  // decide which loops to finish, so a loop that was not started is not joined.
  const bool events_beside = with_reads && beside != "query", query_beside = with_reads && beside != "events";
  if (events_beside) reads.start(events_read());
  if (query_beside) queries.start(query_run());
  // Gives the loops half a second to get their first requests under way before the heartbeats
  // begin.
  if (with_reads) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  HeartbeatSender hb(bucket);
  const int total = seconds * 1000;
  std::vector<double> latency;
  // Reserved in full so that the vector does not reallocate within the timed loop.
  latency.reserve(static_cast<size_t>(total));
  int failures = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < total; ++i) {
    // Due times come from t0 and not from the previous send. If heartbeat 0 takes 5 ms, heartbeat
    // 1 was due at 1 ms, goes out at once and records more than 4 ms.
    auto due = t0 + std::chrono::microseconds(1000) * i;
    std::this_thread::sleep_until(due);
    if (!hb.send()) ++failures;
    latency.push_back(ms(Clock::now() - due));
  }
  // Taken before the loops are finished, since finish() may wait for a whole 30-day read.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  if (events_beside) reads.finish();
  if (query_beside) queries.finish();
  std::printf("%s: %d heartbeats in %.2f s (%.0f/s, due rate 1000/s)%s\n", label, total, elapsed, total / elapsed,
              failures ? (", " + std::to_string(failures) + " failed").c_str() : "");
  std::printf("  latency from due time: p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  p99.9 %.3f ms  max %.3f ms\n",
              percentile(latency, 50), percentile(latency, 90), percentile(latency, 99), percentile(latency, 99.9),
              percentile(latency, 100));
  if (events_beside) std::printf("  30-day events reads meanwhile: %s\n", reads.summary().c_str());
  if (query_beside) std::printf("  30-day queries meanwhile:      %s\n", queries.summary().c_str());
  std::fflush(stdout);
}

// Wall time of `n` queries started together on `n` connections, in seconds.
double queries_at_once(int n) {
  std::vector<std::unique_ptr<httplib::Client>> conns;
  for (int i = 0; i < n; ++i) conns.push_back(client());
  for (auto& c : conns) (void)c->Get("/api/0/info");  // connected before the clock starts
  const std::string body = query_body();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    // The index is captured by value because the loop changes it while threads start. Each thread
    // uses only its own connection; the body is shared but not modified.
    threads.emplace_back([&, i] {
      if (!ok(conns[static_cast<size_t>(i)]->Post("/api/0/query?cache=false", body, "application/json"))) ++failed;
    });
  }
  // The clock stops once all threads are joined, so the figure is set by the slowest query.
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::printf("  (%d queries failed)\n", failed.load());
  return s;
}

void parallel_queries() {
  (void)queries_at_once(1);  // warm
  std::vector<double> one, four;
  for (int i = 0; i < 3; ++i) one.push_back(queries_at_once(1));
  for (int i = 0; i < 3; ++i) four.push_back(queries_at_once(4));
  // The median of three runs, so one outlier does not decide the ratio. Of b / a, 1.00x means four
  // together took no longer than one, and 4.00x means they took as long as four in a row.
  double a = percentile(one, 50), b = percentile(four, 50);
  std::printf("one 30-day query alone: median %.3f s (of %.3f %.3f %.3f)\n", a, one[0], one[1], one[2]);
  std::printf("four at once on four connections: median %.3f s (of %.3f %.3f %.3f) = %.2fx one alone\n", b, four[0],
              four[1], four[2], b / a);
  std::fflush(stdout);
}

// Heartbeats per second over `seconds` from `n` connections, beside `queries` query loops.
double heartbeat_rate(int n, int queries, int seconds, int first_bucket, std::string* detail) {
  std::vector<std::unique_ptr<HeartbeatSender>> senders;
  // Each sender looks up or creates its bucket here, before any load or timing starts. With n = 40
  // and first_bucket = 100 the buckets are 100 to 139; main passes 200 for the second run, so the
  // two do not share buckets.
  for (int i = 0; i < n; ++i) senders.push_back(std::make_unique<HeartbeatSender>(first_bucket + i));
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < queries; ++i) {
    loops.push_back(std::make_unique<Loop>());
    loops.back()->start(query_run());
  }
  if (queries) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (auto& s : senders) {
    threads.emplace_back([&, sender = s.get()] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (sender->send())
          done.fetch_add(1, std::memory_order_relaxed);
        else
          failed.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Read before stop is set, so heartbeats that end while the threads wind down are left out of
  // the rate.
  const int64_t counted = done.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : threads) t.join();
  size_t query_count = 0;
  // The query loops end after the heartbeat threads, so the load lasts through the whole measured
  // span. Their count also takes in the half second before it and the requests finishing after it.
  for (auto& l : loops) {
    l->finish();
    query_count += l->times_ms.size();
  }
  *detail = std::to_string(query_count) + " queries meanwhile";
  if (failed) *detail += ", " + std::to_string(failed.load()) + " heartbeats failed";
  return static_cast<double>(counted) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each result appear as it is printed, even when the output goes to a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int seconds = 10;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the following argument and moves i past it. A flag at the very end yields an empty
    // string, so a bare --port becomes 0 and leads to the hint below.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--seconds") seconds = std::atoi(next().c_str());
    else if (a == "--bucket") window_bucket = next();
    else if (a == "--only") only = next();
    else if (a == "--beside") beside = next();
  }
  if (port == 0) {
    std::puts("bench_long_reads drives a running bench_rest_server: bench_long_reads --port N [--seconds S]");
    return 0;
  }
  {
    auto c = client();
    auto count = c->Get("/api/0/buckets/" + window_bucket + "/events/count?start=" + rfc3339(days_ago(30)) +
                        "&end=" + rfc3339(DateTime::now()));
    std::printf("%s holds %s events in the last 30 days\n", window_bucket.c_str(),
                ok(count) ? count->body.c_str() : "?");
  }
  auto run = [&](std::string_view phase) { return only.empty() || only == phase; };
  if (run("paced")) {
    // The run alone gets half the time but at least 3 s: 10 gives 5, and 4 gives 3. It uses bucket
    // 0 and the run beside the reads bucket 1, so neither adds to the other's events.
    paced("paced heartbeats alone", std::max(3, seconds / 2), 0, false);
    paced(beside == "both"     ? "paced heartbeats beside a looping 30-day events read and a looping 30-day query"
          : beside == "events" ? "paced heartbeats beside a looping 30-day events read"
                               : "paced heartbeats beside a looping 30-day query",
          seconds, 1, true);
  }
  if (run("parallel")) parallel_queries();
  if (!run("throughput")) return 0;
  std::string alone_detail, beside_detail;
  double alone = heartbeat_rate(40, 0, seconds, 100, &alone_detail);
  // Always eight query loops, whatever --beside says. From here on the name beside means this rate
  // and hides the option string.
  double beside = heartbeat_rate(40, 8, seconds, 200, &beside_detail);
  std::printf("40 heartbeat connections: %.0f/s alone (%s); %.0f/s beside 8 looping query connections (%s) = "
              "%.2f of alone\n",
              alone, alone_detail.c_str(), beside, beside_detail.c_str(), beside / alone);
  return 0;
}
