// The self-update on loopback: a 100 MB package fetched from a feed in another process
// (throughput and the growth of this process's resident memory), the window calls and log
// lines of one download, and the time from the end of the transfer to the swapped folder
// (signature check, unpack, sync, swap).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <fstream>

#include "feed_fixture.h"
#include "hl/desk/update.h"
#include "hl/models/log.h"
#include "hl/updater/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace hl::updater;
using namespace hl::updater::testing;

constexpr size_t kPayload = 100'000'000;

// Returns the number on the first status line that starts with `key`: for "VmRSS:     5120 kB" the
// search lands on the 5 and stoull stops at the space, giving 5120. A key that is not found gives
// 0. Keep the colon in `key` so that a longer field name cannot match.
uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoull(line.substr(line.find_first_of("0123456789")));
  return 0;
}

// A zip with the program and 100 MB of noise, stored without compression, written to `path`.
void write_package(const fs::path& path) {
  std::string noise(kPayload, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  // A xorshift step fills each 8-byte word. The payload size is a multiple of 8, so 12,500,000
  // steps cover the whole buffer and no zero tail is left.
  for (size_t i = 0; i + 8 <= noise.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(noise.data() + i, &x, 8);
  }
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  const std::string program = "#!/bin/sh\n";
  // The last argument 0 leaves the buffer with the caller. libzip reads it during zip_close, so
  // `program` and `noise` must both stay alive and unchanged until then.
  zip_int64_t p = zip_file_add(za, "hl-desk", zip_source_buffer(za, program.data(), program.size(), 0), 0);
  // Unix modes sit in the upper 16 bits of a zip entry's external attributes, hence the shift.
  // This marks the entry as a regular file with mode 0755, so an unpacker that honours modes can
  // restore it as executable.
  zip_file_set_external_attributes(za, p, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0755) << 16);
  zip_int64_t n = zip_file_add(za, "share/payload.bin", zip_source_buffer(za, noise.data(), noise.size(), 0), 0);
  zip_set_file_compression(za, n, ZIP_CM_STORE, 0);
  zip_close(za);
}

// The feed in a child process, so that its copy of the package does not count here.
struct ChildFeed {
  pid_t pid = -1;
  int port = 0;
  // Forks a child that binds a free port and sends the number back through the pipe. The parent's
  // read blocks until it arrives, so `port` is set once the constructor returns. The child leaves
  // through _exit, so it runs none of the destructors or exit handlers it inherited from the
  // parent.
  ChildFeed(const fs::path& package, const TestCertificates* certs) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::unique_ptr<httplib::Server> owned;
      if (certs) owned = std::make_unique<httplib::SSLServer>(certs->cert_file.c_str(), certs->key_file.c_str());
      else owned = std::make_unique<httplib::Server>();
      httplib::Server& server = *owned;
      server.Get("/pkg.zip", [&](const httplib::Request&, httplib::Response& res) {
        const uint64_t size = fs::file_size(package);
        // httplib calls the provider repeatedly with the next offset until `size` bytes are sent.
        // Each call reads at most 1 MiB, so the package takes about 96 calls and is not held in
        // memory whole. `package` is captured by value because the provider runs after this
        // handler has returned.
        res.set_content_provider(size, "application/octet-stream", [package](size_t offset, size_t length, httplib::DataSink& sink) {
          std::ifstream in(package, std::ios::binary);
          in.seekg(static_cast<std::streamoff>(offset));
          std::string buf(std::min<size_t>(length, 1 << 20), '\0');
          in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          sink.write(buf.data(), static_cast<size_t>(in.gcount()));
          return true;
        });
      });
      const int p = server.bind_to_any_port("127.0.0.1");
      if (::write(fds[1], &p, sizeof p) != sizeof p) ::_exit(1);
      server.listen_after_bind();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(fds[0]);
  }
  // The child sits in its listen loop, so it is ended by a signal; waitpid then reaps it and
  // leaves no zombie between the HTTP and HTTPS runs.
  ~ChildFeed() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

class CountingWindow : public hl::desk::PageProgressWindow {
 public:
  hl::Result<void, std::string> eval(const std::string&) override {
    ++calls;
    return {};
  }
  hl::Result<void, std::string> show() override { return {}; }
  hl::Result<void, std::string> focus() override { return {}; }
  hl::Result<void, std::string> close() override { return {}; }
  uint64_t calls = 0;
};

class CountingSink : public hl::log::Sink {
 public:
  void write(const hl::log::Record&) override { ++lines; }
  uint64_t lines = 0;
};

void BM_Update100MB(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("hl-bench-update-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path folder = root / "Programs" / "Hourloom";
  fs::create_directories(folder);
  std::ofstream(folder / "hl-desk") << "old";
  const fs::path package = root / "package.zip";
  write_package(package);
  SigningKey key;
  std::string signature;
  {
    // The signature over the digest, computed by streaming the file.
    Blake2b512 h;
    std::ifstream in(package, std::ios::binary);
    std::string buf(1 << 20, '\0');
    // The last block is usually short, which makes read fail although bytes arrived; the gcount
    // test still hashes them. The following read gets 0 bytes and ends the loop.
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0)
      h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(in.gcount())));
    const Digest512 d = h.finish();
    const std::string sig = key.sign_raw(std::string(reinterpret_cast<const char*>(d.data()), d.size()));
    // Builds a minisign signature: "ED" marks one made over the BLAKE2b digest, followed by the
    // key id and the signature bytes. The second signature covers the first plus the trusted
    // comment, so `trusted` must be the same text in both places.
    std::string line = "ED";
    line.append(reinterpret_cast<const char*>(key.id().data()), key.id().size());
    line += sig;
    const std::string trusted = "timestamp:1\tfile:package.zip";
    signature = "untrusted comment: bench\n" + base64_encode(line) + "\ntrusted comment: " + trusted + "\n" +
                base64_encode(key.sign_raw(sig + trusted)) + "\n";
  }
  const uint64_t size = fs::file_size(package);
  const bool tls = state.range(0) == 1;
  std::unique_ptr<TestCertificates> certs;
  if (tls) certs = std::make_unique<TestCertificates>(root / "tls");
  ChildFeed feed(package, certs.get());

  UpdaterConfig config;
  config.endpoint = tls ? "https://127.0.0.1/unused" : "http://127.0.0.1/unused";
  config.pubkey = key.public_key_base64();
  config.current_version = "0.14.3";
  config.program_folder = folder;
  config.policy.protocols = tls ? "https" : "http";
  if (tls) config.policy.ca_file = certs->ca_file;
  // The release is filled in by hand and passed straight to download, so the configured endpoint
  // is not needed for a feed lookup.
  auto updater = Updater::create(config);
  Release release;
  release.version = "0.14.4";
  release.package = {"linux-x86_64", std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(feed.port) + "/pkg.zip", size,
                     base64_encode(signature)};

  auto sink = std::make_shared<CountingSink>();
  hl::log::add_sink(sink);
  hl::log::set_max_level(hl::log::Level::Info);
  double transfer_s = 0, after_s = 0, rss_growth_mb = 0;
  uint64_t calls = 0, lines = 0;
  for (auto _ : state) {
    auto window = std::make_shared<CountingWindow>();
    hl::desk::DownloadProgress progress(window);
    sink->lines = 0;
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak count
    const uint64_t rss_before = status_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    // Set by the second callback when the transfer ends. It splits the work in two: what download
    // does after that point counts with install, not with the throughput.
    std::chrono::steady_clock::time_point finished;
    auto pkg = updater->download(
        release, [&](uint64_t len, std::optional<uint64_t> total) { progress.on_chunk(len, total); },
        [&] { finished = std::chrono::steady_clock::now(); });
    if (!pkg) {
      state.SkipWithError(pkg.error().c_str());
      break;
    }
    // Read before install, so that unpacking does not count as download memory. The values become
    // doubles before subtracting, since unsigned ones would wrap if the peak were below the start.
    // 51200 KiB before and a peak of 61440 give 10 MB; the largest iteration is kept, while the
    // other figures come from the last one.
    rss_growth_mb =
        std::max(rss_growth_mb, (static_cast<double>(status_kib("VmHWM:")) - static_cast<double>(rss_before)) / 1024.0);
    auto installed = updater->install(std::move(*pkg));
    const auto done = std::chrono::steady_clock::now();
    if (!installed) {
      state.SkipWithError(installed.error().c_str());
      break;
    }
    transfer_s = std::chrono::duration<double>(finished - start).count();
    after_s = std::chrono::duration<double>(done - finished).count();
    calls = window->calls;
    lines = sink->lines;
  }
  // Sinks are registered for the whole process, so without this the next argument's run would
  // still be feeding this one.
  hl::log::remove_sink(sink);
  state.counters["MB_per_s"] = static_cast<double>(size) / 1e6 / transfer_s;
  state.counters["rss_growth_MB"] = rss_growth_mb;
  state.counters["window_calls"] = static_cast<double>(calls);
  state.counters["log_lines"] = static_cast<double>(lines);
  state.counters["verify_unpack_swap_s"] = after_s;
  fs::remove_all(root);
}
// Argument 0: plain HTTP; 1: HTTPS with a test authority.
BENCHMARK(BM_Update100MB)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
