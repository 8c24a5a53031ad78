// The server on a filled datastore, for the REST load scripts in bench/rest/ (run.sh drives it
// with wrk and curl). Without --serve it only says so and exits, so the benchmark runner can
// pass it by.
//
// --serve [--port N] [--dir PATH] [--days N] [--step SECS] [--import-events N]
//         [--query-memory-mib N] [--query-memory-total-mib N]
// The datastore is a file in PATH (a fresh temporary folder by default) holding:
//   window_bench   N days up to now, one event per SECS s (10) among 20 app/title pairs
//   afk_bench      the same days, 50 minutes active and 10 away every hour
//   hb-0 .. hb-3   empty, for heartbeats
//   import_bench   the given number of events (100,000), for the import of a duplicate export
// Prints "listening on <port>" once it serves; SIGINT or SIGTERM stop it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/datastore/datastore.h"
#include "hl/models/log.h"
#include "hl/platform/system.h"
#include "hl/server/config.h"
#include "hl/server/endpoints/server.h"

namespace {

namespace fs = std::filesystem;
using hl::datastore::Datastore;
using hl::models::DateTime;
using hl::models::Duration;
using hl::models::Event;
using hl::models::Json;

// Fills a file datastore with made-up events, then serves that same datastore over HTTP until a
// stop signal ends the wait in main. The fill comes first, so clients never meet a half-filled
// history, and the port is printed only once the server listens. At the end the server is shut
// down and joined before the datastore is closed, and a temporary folder goes last.
constexpr int64_t kSec = 1'000'000'000;

// The random pick and the import loop both index this table modulo 20, so its length and those
// constants have to change together.
const char* const kWindows[20][2] = {
    {"editor", "server.cpp"},    {"editor", "client.cpp"},     {"browser", "Search"},
    {"browser", "Mailbox"},      {"browser", "Reference"},     {"shell", "make"},
    {"shell", "top"},            {"chat", "team"},             {"chat", "family"},
    {"meeting", "Weekly"},       {"music", "Album"},           {"mail", "Inbox"},
    {"paint", "sketch.png"},     {"vector", "logo.svg"},       {"writer", "notes.odt"},
    {"sheet", "costs.ods"},      {"player", "talk.mkv"},       {"games", "Chess"},
    {"files", "Downloads"},      {"settings", "Network"},
};

hl::models::Bucket bucket(const std::string& id, const std::string& type) {
  hl::models::Bucket b;
  b.id = id;
  b.type = type;
  b.client = "bench";
  b.hostname = "bench-host";
  return b;
}

// Mind the units: the start is in nanoseconds, the length in seconds.
Event event_at(int64_t start_ns, int64_t secs, Json data) {
  Event e;
  e.timestamp = DateTime::from_unix_nanos(start_ns);
  e.duration = Duration::from_secs(secs);
  e.data = std::move(data);
  return e;
}

// Inserts in slices of 10,000, the last one shorter: 25,000 events go in as 10,000, 10,000 and
// 5,000. The vector is emptied at the end because fill reuses it for the next bucket. A failed
// insert ends the whole program, since figures from a partly filled datastore would mislead.
void insert_in_batches(const Datastore& ds, const std::string& id, std::vector<Event>& events) {
  for (size_t i = 0; i < events.size(); i += 10'000) {
    std::vector<Event> batch(events.begin() + static_cast<ptrdiff_t>(i),
                             events.begin() + static_cast<ptrdiff_t>(std::min(events.size(), i + 10'000)));
    if (auto r = ds.insert_events(id, batch); !r) {
      std::fprintf(stderr, "fill failed: %s\n", r.error().debug_string().c_str());
      std::exit(1);
    }
  }
  events.clear();
}

void fill(const Datastore& ds, int days, int step, int import_events) {
  for (const auto& b : {bucket("window_bench", "currentwindow"), bucket("afk_bench", "afkstatus"),
                        bucket("import_bench", "currentwindow")})
    (void)ds.create_bucket(b);
  for (int i = 0; i < 4; ++i) (void)ds.create_bucket(bucket("hb-" + std::to_string(i), "currentwindow"));

  const int64_t now_s = DateTime::now().unix_secs();
  // Integer division rounds down to a full hour, which the hourly activity pattern starts from.
  // With now_s at 1,700,000,000 and 30 days, 1,697,408,000 becomes 1,697,407,200.
  const int64_t first = (now_s - int64_t{days} * 86400) / 3600 * 3600;
  std::vector<Event> events;
  uint64_t state = 42;
  int current = 0;
  // Ends a minute early: at the default step of 10 s the last event is over more than 50 s before
  // now.
  for (int64_t t = first; t < now_s - 60; t += step) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The top three bits are all zero in one case of eight, so at the default step a window lasts
    // about 80 s on average.
    if ((state >> 61) == 0) current = static_cast<int>((state >> 33) % 20);
    events.push_back(event_at(t * kSec, step, {{"app", kWindows[current][0]}, {"title", kWindows[current][1]}}));
  }
  insert_in_batches(ds, "window_bench", events);
  // Takes only hours that are already over, so the last away period ends before now.
  for (int64_t h = first; h < now_s - 3600; h += 3600) {
    events.push_back(event_at(h * kSec, 3000, {{"status", "not-afk"}}));
    events.push_back(event_at((h + 3000) * kSec, 600, {{"status", "afk"}}));
  }
  insert_in_batches(ds, "afk_bench", events);
  // 400 days back, which keeps these events clear of the window history at the default 30 days.
  const int64_t import_first = now_s - 400 * 86400;
  // One-second events start 2 s apart, so neighbours never touch, and the pairs come in table
  // order without chance. 100,000 of them span 200,000 s, a little over two days.
  for (int i = 0; i < import_events; ++i)
    events.push_back(event_at((import_first + int64_t{i} * 2) * kSec, 1,
                              {{"app", kWindows[i % 20][0]}, {"title", kWindows[i % 20][1]}}));
  insert_in_batches(ds, "import_bench", events);
  (void)ds.force_commit();
}

}  // namespace

int main(int argc, char** argv) {
  hl::platform::limit_memory_pools(hl::platform::kProgramMemoryPools);
  hl::platform::map_large_blocks_apart(hl::platform::kProgramLargeBlockBytes);
  bool serve = false;
  // Port 0 lets the system choose; the number printed later comes from the running server.
  int port = 0, days = 30, step = 10, import_events = 100'000;
  std::optional<uint64_t> query_memory_mib, query_memory_total_mib;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the following argument and moves i past it, so the loop doesn't read a value as an
    // option. A missing value gives an empty string, which atoi turns into 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--serve") serve = true;
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--dir") dir = next();
    else if (a == "--days") days = std::atoi(next().c_str());
    else if (a == "--step") step = std::max(1, std::atoi(next().c_str()));
    else if (a == "--import-events") import_events = std::atoi(next().c_str());
    else if (a == "--query-memory-mib") query_memory_mib = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--query-memory-total-mib") query_memory_total_mib = std::strtoull(next().c_str(), nullptr, 10);
  }
  if (!serve) {
    std::puts("bench_rest_server serves the REST load benchmarks; run bench/rest/run.sh for their figures.");
    return 0;
  }
  hl::log::add_sink(hl::log::stderr_sink());
  hl::log::set_max_level(hl::log::Level::Warn);

  // Noted before dir gets its default, because this decides whether the folder is deleted at the
  // end. A folder given with --dir is kept.
  const bool own_dir = dir.empty();
  if (own_dir) {
    dir = (fs::temp_directory_path() / ("hl-bench-rest-" + std::to_string(::getpid()))).string();
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir);
  }
  fs::create_directories(dir);
  Datastore ds = Datastore::spawn_worker(hl::datastore::DatastoreMethod::file(fs::path(dir) / "sqlite.db"), {});
  auto t0 = std::chrono::steady_clock::now();
  fill(ds, days, step, import_events);
  // Goes to stderr, so that a script reading stdout finds the port line first.
  std::fprintf(stderr, "filled in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  // The signals are waited for here, not delivered to whichever thread runs.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  hl::server::HLConfig config = hl::server::HLConfig::defaults_for("default");
  config.port = static_cast<uint16_t>(port);
  // Without the option the built-in limit per query stays. The total on the next line is assigned
  // either way, and is then empty.
  if (query_memory_mib) config.query_memory_mib = *query_memory_mib;
  config.query_memory_total_mib = query_memory_total_mib;
  auto state = std::make_unique<hl::server::endpoints::ServerState>(ds, std::nullopt, "bench-device");
  auto server = hl::server::endpoints::build_server(std::move(state), config);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  auto task = hl::server::endpoints::ServerTask::spawn(std::move(*server));
  if (!task.wait_until_listening(std::chrono::seconds(10))) {
    // Here join hands back the reason why the server ended.
    std::fprintf(stderr, "the server did not start: %s\n", task.join().message.c_str());
    return 1;
  }
  std::printf("listening on %u\n", task.port());
  // Output to a pipe is buffered, so without the flush a waiting script would not see the port
  // while the server runs.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  // shutdown asks the server to end and join waits for it, so no request is still using the
  // datastore when it is closed.
  task.shutdown();
  task.join();
  ds.close();
  if (own_dir) fs::remove_all(dir);
  return 0;
}
