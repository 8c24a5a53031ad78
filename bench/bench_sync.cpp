// Sync engine figures, side by side in one run:
//  - the first sync of one bucket (events 5 s apart) from server A to server B, A's push plus
//    B's pull, against exporting the bucket from A and importing it into B through the
//    server's routes; with the engine's peak resident memory for 250,000 and 1,000,000 events;
//  - an idle pass (mode both, nothing new) over 10 peers of 3 buckets of 10,000 events each,
//    1,000 of them in the last 7 days.
// The servers run in child processes (this program with --serve), so the memory figures are
// the engine's own.
//
// Debian's cpp-httplib is a compiled library built with TLS and compression support; its
// header must see the same switches for the types to match.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hl/client/blocking.h"
#include "hl/datastore/datastore.h"
#include "hl/models/log.h"
#include "hl/platform/process.h"
#include "hl/server/config.h"
#include "hl/server/endpoints/server.h"
#include "hl/sync/sync.h"

namespace fs = std::filesystem;
using hl::datastore::Datastore;
using hl::datastore::DatastoreMethod;
using hl::models::DateTime;
using hl::models::Duration;
using hl::models::Event;
using hl::models::Json;

namespace {

int serve(const char* db, const char* device) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Datastore ds = Datastore::spawn_worker(DatastoreMethod::file(db), {});
  hl::server::HLConfig config = hl::server::HLConfig::defaults_for("default");
  config.port = 0;
  auto state = std::make_unique<hl::server::endpoints::ServerState>(ds, std::nullopt, device);
  auto server = hl::server::endpoints::build_server(std::move(state), config);
  if (!server) return 1;
  auto task = hl::server::endpoints::ServerTask::spawn(std::move(*server));
  if (!task.wait_until_listening(std::chrono::seconds(10))) return 1;
  std::printf("%u\n", task.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  task.shutdown();
  task.join();
  ds.close();
  return 0;
}

class ServerProcess {
 public:
  ServerProcess(const fs::path& db, const std::string& device) {
    auto c = hl::platform::spawn("/proc/self/exe", {"--serve", db.string(), device});
    if (!c) throw std::runtime_error("spawn failed");
    child_.emplace(std::move(*c));
    out_ = child_->take_stdout();
    std::string line;
    char buf[64];
    while (line.find('\n') == std::string::npos) {
      auto n = out_.read(buf);
      if (!n || *n == 0) throw std::runtime_error("server did not start");
      line.append(buf, *n);
    }
    port_ = uint16_t(std::stoi(line));
    auto cl = hl::client::blocking::HlClient::create("127.0.0.1", port_, "hl-sync-bench-" + device, std::nullopt);
    if (!cl) throw std::runtime_error(cl.error().text());
    client_.emplace(std::move(*cl));
  }
  ~ServerProcess() {
    client_.reset();
    child_->handle()->send_signal(SIGTERM);
    child_->wait();
  }
  uint16_t port() const { return port_; }
  const hl::client::blocking::HlClient& client() const { return *client_; }

 private:
  std::optional<hl::platform::Child> child_;
  hl::platform::OutputPipe out_;
  uint16_t port_ = 0;
  std::optional<hl::client::blocking::HlClient> client_;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Peak resident set of this process in MB since the last reset.
double peak_rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "VmHWM:") {
      double kb = 0;
      f >> kb;
      return kb / 1024.0;
    }
    std::getline(f, key);
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

hl::models::Bucket make_bucket(const std::string& id, const std::string& host) {
  hl::models::Bucket b;
  b.id = id;
  b.type = "app.editor.activity";
  b.client = "hl-watcher-editor";
  b.hostname = host;
  b.created = DateTime::from_parts(1700000000, 0);
  return b;
}

// `n` events 5 s apart ending now, or with `recent` of them in the last 7 days and the rest
// spread over the 60 days before.
void seed(const fs::path& db, const std::string& bucket, size_t n, const std::string& host, size_t recent = 0) {
  fs::create_directories(db.parent_path());
  Datastore ds(db, false);
  ds.create_bucket(make_bucket(bucket, host));
  int64_t now = DateTime::now().unix_secs();
  std::vector<Event> chunk;
  for (size_t i = 0; i < n; ++i) {
    Event e;
    int64_t t;
    if (recent == 0)
      t = now - int64_t(n - i) * 5;
    else if (i < n - recent)
      t = now - 67 * 86400 + int64_t(i) * (60 * 86400 / int64_t(n - recent));
    else
      t = now - 6 * 86400 + int64_t(i - (n - recent)) * (6 * 86400 / int64_t(recent));
    e.timestamp = DateTime::from_parts(t, 0);
    e.duration = Duration::from_secs(5);
    e.data = Json{{"app", "editor"}, {"title", "file " + std::to_string(i % 100) + ".cpp"}};
    chunk.push_back(std::move(e));
    if (chunk.size() == 10000 || i + 1 == n) {
      ds.insert_events(bucket, chunk);
      chunk.clear();
    }
  }
  ds.close();
}

void first_sync(const fs::path& root, size_t n) {
  fs::path dir = root / ("first-" + std::to_string(n));
  seed(dir / "a.db", "editor_laptop", n, "laptop");
  ServerProcess a(dir / "a.db", "dev-a"), b(dir / "b.db", "dev-b"), c(dir / "c.db", "dev-c");
  hl::sync::PassOptions options;
  options.sync_dir = dir / "sync";

  reset_peak_rss();
  double rss_before = peak_rss_mb();
  auto t0 = std::chrono::steady_clock::now();
  auto pushed = hl::sync::sync_run(a.client(), options, hl::sync::SyncMode::Push);
  double push_s = seconds_since(t0);
  auto t1 = std::chrono::steady_clock::now();
  auto pulled = hl::sync::sync_run(b.client(), options, hl::sync::SyncMode::Pull);
  double pull_s = seconds_since(t1);
  double rss_peak = peak_rss_mb();
  if (!pushed || !pulled) {
    std::printf("sync failed: %s\n", (!pushed ? pushed.error() : pulled.error()).c_str());
    return;
  }
  int64_t arrived = *b.client().get_event_count("editor_laptop-synced-from-laptop", std::nullopt, std::nullopt);

  httplib::Client ha("127.0.0.1", a.port()), hc("127.0.0.1", c.port());
  for (auto* h : {&ha, &hc}) h->set_read_timeout(3600), h->set_write_timeout(3600);
  auto t2 = std::chrono::steady_clock::now();
  auto exported = ha.Get("/api/0/buckets/editor_laptop/export");
  double export_s = seconds_since(t2);
  auto t3 = std::chrono::steady_clock::now();
  auto imported = hc.Post("/api/0/import", exported ? exported->body : std::string(), "application/json");
  double import_s = seconds_since(t3);
  int64_t via_routes = *c.client().get_event_count("editor_laptop", std::nullopt, std::nullopt);

  double sync_s = push_s + pull_s, routes_s = export_s + import_s;
  std::printf("first sync of %zu events: push %.2f s + pull %.2f s = %.2f s (%lld arrived); export %.2f s + import "
              "%.2f s = %.2f s (status %d/%d, %lld arrived); ratio %.2fx; engine peak RSS %.1f MB (%.1f MB before)\n",
              n, push_s, pull_s, sync_s, (long long)arrived, export_s, import_s, routes_s,
              exported ? exported->status : 0, imported ? imported->status : 0, (long long)via_routes,
              sync_s / routes_s, rss_peak, rss_before);
  std::fflush(stdout);
}

// The 10 peer files of the idle pass: 3 buckets each in one database.
int seed_idle(const fs::path& sync) {
  for (int p = 0; p < 10; ++p)
    for (int k = 0; k < 3; ++k)
      seed(sync / ("peer-" + std::to_string(p)) / "sync.db", "bucket" + std::to_string(k), 10000,
           "peer" + std::to_string(p), 1000);
  return 0;
}

void idle_pass(const fs::path& root) {
  fs::path dir = root / "idle";
  fs::path sync = dir / "sync";
  // Seeded in a child, so that this process's memory figure is the passes' own.
  auto seeder = hl::platform::spawn("/proc/self/exe", {"--seed-idle", sync.string()});
  if (!seeder || !seeder->wait()) {
    std::printf("seeding the peers failed\n");
    return;
  }
  ServerProcess local(dir / "local.db", "dev-local");
  hl::sync::PassOptions options;
  options.sync_dir = sync;
  auto first = hl::sync::sync_run(local.client(), options, hl::sync::SyncMode::Both);
  if (!first) {
    std::printf("first pass failed: %s\n", first.error().c_str());
    return;
  }
  reset_peak_rss();
  double rss_before = peak_rss_mb();
  auto t0 = std::chrono::steady_clock::now();
  auto idle = hl::sync::sync_run(local.client(), options, hl::sync::SyncMode::Both);
  double s = seconds_since(t0);
  if (!idle) {
    std::printf("idle pass failed: %s\n", idle.error().c_str());
    return;
  }
  std::printf(
      "idle pass over 10 peers x 3 buckets x 10,000 events: %.3f s, %lld new events, peak RSS %.1f MB (%.1f MB "
      "before)\n",
      s, (long long)idle->total_new_events(), peak_rss_mb(), rss_before);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--seed-idle") return seed_idle(argv[2]);
  // --events N: only the first sync of N events; --idle: only the idle pass.
  std::vector<size_t> sizes = {250000, 1000000};
  bool idle = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--events" && i + 1 < argc) sizes = {size_t(std::stoull(argv[++i]))}, idle = false;
    if (std::string(argv[i]) == "--idle") sizes.clear();
  }
  hl::log::set_max_level(hl::log::Level::Error);
  fs::path root = fs::temp_directory_path() / ("hl-bench-sync-" + std::to_string(::getpid()));
  fs::create_directories(root);
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  setenv("HL_SYNC_LAST_REPORT", (root / "report.json").c_str(), 1);
  for (size_t n : sizes) first_sync(root, n);
  if (idle) idle_pass(root);
  fs::remove_all(root);
  return 0;
}
