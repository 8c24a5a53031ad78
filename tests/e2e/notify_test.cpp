// hl-notify as a user runs it: against the real hl-desk --daemon, alone and as its module,
// printing lines, posting heartbeats, holding its lease and lock, stopping on SIGTERM; and its
// toasts on a private session bus with a stand-in notification server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <list>
#include <mutex>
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
namespace ts = hl::test_support;
using nlohmann::json;
using namespace std::chrono_literals;

std::string hostname() {
  char buf[256] = {0};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// A zone whose local hour is far from the day's start at 04:00, so that the last minutes are
// part of today whenever the test runs.
std::string daytime_zone() {
  const int utc_hour = static_cast<int>((std::time(nullptr) / 3600) % 24);
  for (int shift : {0, 8, -8}) {
    const int local = ((utc_hour + shift) % 24 + 24) % 24;
    if (local >= 6 && local <= 22) return shift == 0 ? "UTC" : (shift > 0 ? "Etc/GMT-" : "Etc/GMT+") + std::to_string(std::abs(shift));
  }
  return "UTC";
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.root / "opt" / "hourloom";
    fs::create_directories(bin_);
    fs::copy_file(HL_DESK_PROGRAM, bin_ / "hl-desk");
  }

  void start_desk() {
    desk_.emplace(home_, bin_ / "hl-desk", std::vector<std::string>{"--daemon", "--port", std::to_string(port_)}, env_);
    ASSERT_TRUE(desk_->wait_serving(port_)) << desk_->err();
  }
  void stop_desk() {
    desk_->signal(SIGTERM);
    ASSERT_EQ(desk_->wait_exit(30s), 0);
  }

  void post(const std::string& path, const json& body) {
    httplib::Client api("127.0.0.1", port_);
    auto r = api.Post(path.c_str(), body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_LT(r->status, 300) << path << ": " << r->body;
  }

  // Buckets of this machine's watchers with twenty minutes of work ending a minute ago.
  void tracked_work() {
    const auto now = std::chrono::system_clock::now();
    for (std::string kind : {"window", "afk"}) {
      post("/api/0/buckets/hl-watcher-" + kind + "_" + host_,
           json{{"client", "e2e"}, {"type", kind}, {"hostname", host_}});
    }
    post("/api/0/buckets/hl-watcher-window_" + host_ + "/events",
         json::array({json{{"timestamp", rfc3339(now - 21min)}, {"duration", 1200}, {"data", {{"app", "libreoffice"}, {"title", "doc"}}}}}));
    post("/api/0/buckets/hl-watcher-afk_" + host_ + "/events",
         json::array({json{{"timestamp", rfc3339(now - 21min)}, {"duration", 1200}, {"data", {{"status", "not-afk"}}}}}));
  }

  std::optional<int> notify(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    args.insert(args.begin(), {"--port", std::to_string(port_)});
    ts::ProgramRun run(home_, HL_NOTIFY_PROGRAM, args, env_);
    auto status = run.wait_exit(60s);
    if (out) *out = run.out();
    if (err) *err = run.err();
    return status;
  }

  fs::path lease_path() const { return home_.data_home / "hourloom" / "hl-notify" / "lease.json"; }

  ts::TempHome home_{"hl-e2e-notify"};
  fs::path bin_;
  const uint16_t port_ = ts::free_port();
  const uint16_t intake_ = ts::free_port();
  const std::string host_ = hostname();
  const std::vector<std::string> env_{"TZ=" + daytime_zone()};
  std::optional<ts::ProgramRun> desk_;
};

TEST_F(NotifyTest, AloneAgainstTheDesktopServer) {
  start_desk();
  tracked_work();
  std::string out, err;
  // First run: the default file is written; it leaves notifications off.
  ASSERT_EQ(notify({"--output-only", "checkin"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("Notifications disabled; set enabled = true in hl-notify settings to opt in"), std::string::npos) << err;
  EXPECT_EQ(ts::read_file(home_.root / ".config/hourloom/hl-notify/config.toml").rfind("enabled = false\nhourly_checkins = true\n", 0), 0u);

  post("/api/0/settings/hl-notify", json{{"enabled", true}, {"http_port", intake_}, {"new_day_greetings", false}});
  ASSERT_EQ(notify({"--output-only", "checkin"}, &out, &err), 0) << err;
  json line = json::parse(out);
  EXPECT_EQ(line["title"], "Time today");
  EXPECT_EQ(line["message"], "- \U0001F4BC Work: 20m");
  EXPECT_EQ(line["app"], "Hourloom");

  // The service: start-up check-in line, intake, heartbeats, lease, lock.
  ts::ProgramRun service(home_, HL_NOTIFY_PROGRAM, {"--port", std::to_string(port_), "--output-only"}, env_);
  ASSERT_TRUE(ts::eventually([&] { return service.out().find("\"title\":\"Time today\"") != std::string::npos; }, 30s))
      << service.err();
  ASSERT_TRUE(ts::eventually([&] { return fs::exists(lease_path()); }));
  json lease = json::parse(ts::read_file(lease_path()));
  EXPECT_EQ(lease["owner"]["pid"], service.pid());
  EXPECT_EQ(lease["owner"]["hostname"], host_);

  ASSERT_TRUE(ts::eventually([&] {
    auto a = ts::http(intake_, "POST", "/notify", {"Content-Type: application/json"}, R"({"title":"Build","message":"done","sender":"make"})");
    return a.status == 200;
  }));
  ASSERT_TRUE(ts::eventually([&] { return service.out().find("\"sender\":\"make\"") != std::string::npos; })) << service.err();
  auto page = ts::http(intake_, "POST", "/notify", {"Content-Type: text/plain", "Origin: http://evil.example"},
                       R"({"title":"x","message":"y"})");
  EXPECT_EQ(page.status, 403);

  httplib::Client api("127.0.0.1", port_);
  ASSERT_TRUE(ts::eventually([&] {
    auto r = api.Get(("/api/0/buckets/hl-notify_" + host_ + "/events").c_str());
    if (!r || r->status != 200) return false;
    json events = json::parse(r->body);
    return !events.empty() && events[0]["data"]["counts"]["external"]["forwarded"] == 1;
  }, 20s));
  auto bucket = json::parse(api.Get(("/api/0/buckets/hl-notify_" + host_).c_str())->body);
  EXPECT_EQ(bucket["type"], "app.hl-notify.status");

  ASSERT_EQ(notify({"--output-only"}, &out, &err), 1);
  EXPECT_NE(err.find("Failed to create client: Another instance is already running"), std::string::npos) << err;
  ASSERT_EQ(notify({"-o", "checkin"}, &out, &err), 0) << err;  // a check-in runs beside the service

  // The server goes away and comes back: one notice each way, no restart.
  stop_desk();
  ASSERT_TRUE(ts::eventually([&] { return service.out().find("\"title\":\"Server Unavailable\"") != std::string::npos; }, 30s))
      << service.err();
  EXPECT_TRUE(ts::eventually([&] { return service.err().find("Failed to send liveness heartbeat: ") != std::string::npos; }));
  start_desk();
  ASSERT_TRUE(ts::eventually([&] { return service.out().find("\"title\":\"Server Available\"") != std::string::npos; }, 30s))
      << service.err();

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(10s), 0) << service.err();
  EXPECT_FALSE(fs::exists(lease_path()));
  EXPECT_NE(service.err().find("Shutdown complete"), std::string::npos);
  for (const std::string& l : lines_of(service.out())) EXPECT_EQ(l.substr(0, 1), "{") << l;

  stop_desk();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(notify({"checkin"}, &out, &err), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_NE(err.find("Error: error sending request for url (http://127.0.0.1:" + std::to_string(port_) + "/api/0/info)"),
            std::string::npos)
      << err;
}

TEST_F(NotifyTest, AsTheDesktopProgramsModule) {
  start_desk();
  post("/api/0/settings/hl-notify", json{{"enabled", true}, {"http_port", intake_}});
  stop_desk();
  fs::copy_file(HL_NOTIFY_PROGRAM, bin_ / "hl-notify");
  start_desk();
  ASSERT_TRUE(ts::eventually([&] {
    auto a = ts::http(intake_, "POST", "/notify", {"Content-Type: application/json"}, R"({"title":"Hi","message":"from e2e"})");
    return a.status == 200;
  }, 30s));
  const fs::path log = home_.data_home / "hourloom/Logs/hl-desk/hl-desk.log";
  // hl-desk writes the raw line first and what it parsed from it right after.
  ASSERT_TRUE(ts::eventually([&] {
    return ts::read_file(log).find("hl-notify output: {\"app\":\"Hourloom\",\"message\":\"from e2e\"") != std::string::npos;
  })) << ts::read_file(log);
  EXPECT_TRUE(ts::eventually([&] { return ts::read_file(log).find("Parsed JSON notification: title='Hi'") != std::string::npos; }))
      << ts::read_file(log);
  ASSERT_TRUE(ts::eventually([&] { return !ts::read_file(lease_path()).empty(); }));
  const int pid = json::parse(ts::read_file(lease_path()))["owner"]["pid"];
  EXPECT_NE(ts::read_file(log).find("Using special hl-notify handler for module: hl-notify"), std::string::npos);
  stop_desk();
  EXPECT_TRUE(ts::eventually([&] { return !ts::alive(pid); }, 10s));
}

TEST_F(NotifyTest, ToastsOnTheSessionBus) {
  start_desk();
  tracked_work();
  post("/api/0/settings/hl-notify",
       json{{"enabled", true}, {"http_port", intake_}, {"new_day_greetings", false}, {"hourly_checkins", false}});
  const fs::path record = home_.root / "notify-calls.jsonl";
  auto on_bus = [&](std::vector<std::string> server_args, std::vector<std::string> notify_args) {
    std::vector<std::string> args = {"--"};
    if (!server_args.empty()) {
      args.push_back(HL_NOTIFICATION_SERVER);
      args.insert(args.end(), server_args.begin(), server_args.end());
      args.push_back("--");
    }
    args.push_back(HL_NOTIFY_PROGRAM);
    args.insert(args.end(), {"--port", std::to_string(port_)});
    args.insert(args.end(), notify_args.begin(), notify_args.end());
    return std::make_unique<ts::ProgramRun>(home_, "/usr/bin/dbus-run-session", args, env_);
  };
  auto calls = [&] {
    std::vector<json> out;
    for (const std::string& l : lines_of(ts::read_file(record))) out.push_back(json::parse(l));
    return out;
  };

  auto checkin = on_bus({record.string()}, {"checkin"});
  ASSERT_EQ(checkin->wait_exit(60s), 0) << checkin->err();
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], (json{{"app_name", "Hourloom"}, {"summary", "Time today"}, {"body", "- \U0001F4BC Work: 20m"},
                              {"expire_timeout", 5000}}));

  // The service on a bus whose server reads markup: posted text is escaped, the toast counted
  // and recorded in the lease.
  auto service = on_bus({record.string(), "--markup"}, {});
  ASSERT_TRUE(ts::eventually([&] { return calls().size() >= 2; }, 30s)) << service->err();  // today only: yesterday is empty
  ASSERT_TRUE(ts::eventually([&] {
    return ts::http(intake_, "POST", "/notify", {"Content-Type: application/json"},
                    R"({"title":"T","message":"<a href='x'>click</a>","sender":"s"})")
               .status == 200;
  }));
  auto posted = [&]() -> std::optional<json> {
    for (const json& c : calls())
      if (c["summary"] == "T (s)") return c;
    return std::nullopt;
  };
  ASSERT_TRUE(ts::eventually([&] { return posted().has_value(); })) << service->err();
  EXPECT_EQ((*posted())["body"], "&lt;a href=&apos;x&apos;&gt;click&lt;/a&gt;");
  ASSERT_TRUE(ts::eventually([&] {
    auto text = ts::read_file(lease_path());
    return !text.empty() && json::parse(text)["delivery_receipt"]["last_payload"] == json{{"sender", "s"}, {"title", "T"}};
  }));
  const int pid = json::parse(ts::read_file(lease_path()))["owner"]["pid"];
  ::kill(pid, SIGTERM);
  EXPECT_EQ(service->wait_exit(20s), 0) << service->err();
  EXPECT_FALSE(fs::exists(lease_path()));

  // No notification server on the bus: one line says so and where the summary went instead.
  auto nobody = on_bus({}, {"checkin"});
  ASSERT_EQ(nobody->wait_exit(60s), 0) << nobody->err();
  EXPECT_NE(nobody->err().find("No notification service is reachable ("), std::string::npos) << nobody->err();
  EXPECT_NE(nobody->err().find("); the summary went to standard output as a JSON line\n"), std::string::npos)
      << nobody->err();
  EXPECT_EQ(json::parse(nobody->out())["title"], "Time today");
  stop_desk();
}

// A stand-in server on loopback: it answers what hl-notify asks, except the requests that
// stall() names, which it takes and never answers (until it is destroyed).
class StallingServer {
 public:
  explicit StallingServer(json notify_setting) {
    auto answer = [this](const std::string& body) {
      return [this, body](const httplib::Request& req, httplib::Response& res) {
        if (!hold(req.path)) res.set_content(body, "application/json");
      };
    };
    srv_.Get("/api/0/info", answer(R"({"hostname":"h","version":"v0.14.3","testing":false,"device_id":"d"})"));
    srv_.Get("/api/0/settings/hl-notify", answer(notify_setting.dump()));
    srv_.Get(R"(/api/0/settings/.*)", answer("null"));
    srv_.Post("/api/0/query", answer(R"([{"duration":0,"cat_events":[]}])"));
    srv_.Post(R"(/api/0/buckets/.*)", answer("{}"));
    port_ = static_cast<uint16_t>(srv_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~StallingServer() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Requests whose path starts with one of `prefixes` are held from now on.
  void stall(std::vector<std::string> prefixes) {
    std::lock_guard lk(mu_);
    stalled_ = std::move(prefixes);
  }
  // How many requests whose path starts with `prefix` are held now.
  int held(std::string_view prefix) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const std::string& p : held_)
      if (p.starts_with(prefix)) ++n;
    return n;
  }

 private:
  bool hold(const std::string& path) {
    std::unique_lock lk(mu_);
    bool stall = false;
    for (const std::string& p : stalled_) stall = stall || path.starts_with(p);
    if (!stall) return false;
    auto it = held_.insert(held_.end(), path);
    cv_.wait(lk, [&] { return released_; });
    held_.erase(it);
    return true;
  }

  httplib::Server srv_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> stalled_;
  std::list<std::string> held_;
  bool released_ = false;
};

// A server that takes requests and never answers holds neither the other loops nor the stop:
// the loops' calls run side by side, a loop notices the silence within its own period, and a
// termination request ends the service at once with requests still under way.
TEST_F(NotifyTest, AStalledServerHoldsNeitherTheOtherLoopsNorTheStop) {
  StallingServer server(json{{"enabled", true}, {"http_port", 0}, {"hourly_checkins", false},
                             {"new_day_greetings", false}, {"productivity_score", false}, {"alerts", json::array()}});
  const std::vector<std::string> args{"--port", std::to_string(server.port()), "--output-only"};
  auto stop_at_once = [](ts::ProgramRun& service) {
    const auto asked = std::chrono::steady_clock::now();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(60s), 0) << service.err();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, 2s) << service.err();
    ::testing::Test::RecordProperty("exit_after_sigterm_ms",
                                    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_NE(service.err().find("Shutdown complete"), std::string::npos) << service.err();
  };

  // Only the identity and the settings are answered: the telemetry's bucket and the start-up
  // check-in's query (a minute's time-out) are under way together when the stop comes.
  server.stall({"/api/0/buckets/", "/api/0/query"});
  {
    ts::ProgramRun service(home_, HL_NOTIFY_PROGRAM, args, env_);
    ASSERT_TRUE(ts::eventually([&] { return server.held("/api/0/buckets/") > 0 && server.held("/api/0/query") > 0; }, 60s))
        << service.err();
    stop_at_once(service);
  }

  // Everything answered until the service runs; then nothing is, not even the identity.
  server.stall({});
  ts::ProgramRun service(home_, HL_NOTIFY_PROGRAM, args, env_);
  ASSERT_TRUE(ts::eventually([&] { return service.err().find("Starting server monitor thread") != std::string::npos; }, 60s))
      << service.err();
  ASSERT_TRUE(ts::eventually([&] { return fs::exists(lease_path()); }));
  const json first_lease = json::parse(ts::read_file(lease_path()));
  server.stall({"/api/0/"});
  // Noticed within the monitor's period and its call's time-out, not the client's two minutes.
  ASSERT_TRUE(ts::eventually([&] { return service.out().find("\"title\":\"Server Unavailable\"") != std::string::npos; }, 60s))
      << service.err();
  // With no alert configured the lease is still refreshed.
  ASSERT_TRUE(ts::eventually([&] {
    const std::string text = ts::read_file(lease_path());
    return !text.empty() && json::parse(text)["heartbeat"]["last"] != first_lease["heartbeat"]["last"];
  }, 60s));
  EXPECT_EQ(json::parse(ts::read_file(lease_path()))["heartbeat"]["expiry_after_seconds"], 120);
  EXPECT_GT(server.held("/api/0/"), 0);
  stop_at_once(service);
}

}  // namespace
