// hl-notify.exe --output-only under wine beside hl-desk.exe --daemon: with the server setting
// turned on it serves its intake, prints each forwarded notification as a JSON line, and ends
// with exit status 0 on Ctrl+C.
#include <csignal>

#include "e2e_support.h"
#include "hl/test_support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace ts = hl::test_support;
using namespace std::chrono_literals;

TEST(WindowsNotify, OutputOnlyPrintsForwardedNotificationsAndEndsOnCtrlC) {
  const hl::e2e::CleanProfile profile;
  ts::TempHome home("hl-e2e-notify");
  const fs::path bin = hl::e2e::program_folder(home, {"hl-desk.exe", "hl-notify.exe"});
  const uint16_t port = ts::free_port();
  const uint16_t intake = ts::free_port();
  ts::ProgramRun desk(home, bin / "hl-desk.exe", {"--daemon", "--port", std::to_string(port)});
  ASSERT_TRUE(desk.wait_serving(port)) << desk.err();
  const int set = hl::e2e::post(port, "/api/0/settings/hl-notify",
                                {{"enabled", true}, {"http_port", intake}, {"new_day_greetings", false}, {"hourly_checkins", false}});
  ASSERT_TRUE(set == 200 || set == 201) << set;

  ts::ProgramRun notify(home, bin / "hl-notify.exe", {"--port", std::to_string(port), "--output-only"});
  ASSERT_TRUE(ts::eventually([&] {
    return ts::http(intake, "POST", "/notify", {"Content-Type: application/json"},
                    R"({"title":"Build","message":"done","sender":"make"})")
               .status == 200;
  }, 60s)) << notify.err();
  ASSERT_TRUE(ts::eventually([&] { return notify.out().find("\"sender\":\"make\"") != std::string::npos; }, 30s))
      << notify.out() << notify.err();
  // A page's request from another origin is refused.
  EXPECT_EQ(ts::http(intake, "POST", "/notify", {"Content-Type: text/plain", "Origin: http://evil.example"},
                     R"({"title":"x","message":"y"})")
                .status,
            403);

  notify.signal(SIGINT);
  EXPECT_EQ(notify.wait_exit(30s), 0) << notify.err();
  desk.signal(SIGINT);
  EXPECT_EQ(desk.wait_exit(30s), 0) << desk.err();
}

}  // namespace
