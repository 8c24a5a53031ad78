// Page commands: who may call what, and what a call must carry before a body runs.
#include "hl/desk/commands.h"

#include <gtest/gtest.h>

namespace hl::desk::commands {
namespace {

constexpr uint16_t kPort = 5600;

PageOrigin local_page() { return origin_of("hl-module-alert://localhost/"); }
PageOrigin remote(std::string url) { return origin_of(url); }

TEST(CommandAccess, GrantsByCommandWindowAndOrigin) {
  struct Case {
    std::string command, window;
    PageOrigin origin;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"greet", "module-alert", local_page(), true},
      {"greet", "update-progress", local_page(), false},
      {"greet", "main", remote("http://localhost:5600/"), false},
      {"restart_app", "update-progress", origin_of("hl-update://localhost/"), true},
      {"restart_app", "main", local_page(), false},
      {"close_update_progress", "module-alert", local_page(), false},
      {"close_update_progress", "update-progress", local_page(), true},
      {"get_autostart_enabled", "main", remote("http://localhost:5600/#/settings"), false},
      {"set_autostart_enabled", "main", local_page(), true},
      {"open_external", "main", remote("http://localhost:5600/"), true},
      {"open_external", "main", remote("http://127.0.0.1:5600/?token=k"), true},
      // Only the in-process server's own origin: another local service is not the dashboard.
      {"open_external", "main", remote("http://localhost:8080/"), false},
      {"open_external", "main", remote("http://localhost:56001/"), false},
      {"open_external", "main", remote("http://localhost:5600.evil.example/"), false},
      {"open_external", "main", remote("https://localhost:5600/"), false},
      {"open_external", "module-alert", remote("http://localhost:5600/"), false},
      {"open_external", "Main", remote("http://localhost:5600/"), false},
      {"open_external", "main2", local_page(), false},
      {"Greet", "main", local_page(), false},
      {"greet ", "main", local_page(), false},
      {"plugin:autostart|enable", "main", local_page(), false},
      {"plugin:shell|execute", "main", local_page(), false},
  };
  for (const auto& c : cases) {
    auto r = admit(c.command, c.window, c.origin, kPort);
    EXPECT_EQ(r.has_value(), c.admitted) << c.command << " from " << c.window << " at " << c.origin.url;
    if (!r) {
      EXPECT_EQ(r.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(CommandAccess, ServerPagesAndOpenableAddresses) {
  EXPECT_TRUE(is_server_page("http://localhost:5600", kPort));
  EXPECT_TRUE(is_server_page("http://127.0.0.1:5600#x", kPort));
  EXPECT_FALSE(is_server_page("http://localhost.example:5600/", kPort));
  EXPECT_FALSE(is_server_page("http://localhost:5600@evil.example/", kPort));
  for (std::string_view ok : {"https://example.org/", "HTTP://example.org", "mailto:a@b.c", "tel:+123"})
    EXPECT_TRUE(external_url_allowed(ok)) << ok;
  for (std::string_view no : {"file:///etc/passwd", "javascript:alert(1)", "/home/u/x.desktop", "smb://h/s", ""})
    EXPECT_FALSE(external_url_allowed(no)) << no;
}

class Recorder final : public CommandBodies {
 public:
  std::vector<std::string> calls;
  void restart_app() override { calls.push_back("restart"); }
  void close_update_progress() override { calls.push_back("close"); }
  void open_external(const std::string& url) override { calls.push_back("open " + url); }
  hl::Result<bool, std::string> get_autostart_enabled() override { return hl::err(std::string("no entry folder")); }
  hl::Result<bool, std::string> set_autostart_enabled(bool enabled) override {
    calls.push_back(enabled ? "set true" : "set false");
    return enabled;
  }
};

TEST(CommandDispatch, ArgumentsAreCheckedBeforeAnyBody) {
  Recorder r;
  const auto local = local_page();
  auto greet = invoke("greet", {{"name", "Ada"}}, "main", local, kPort, r);
  ASSERT_TRUE(greet.ok);
  EXPECT_TRUE(greet.value.get<std::string>().starts_with("Hello, Ada! You've been greeted from "));

  struct Bad {
    std::string command;
    nlohmann::json args;
  };
  for (const auto& b : std::vector<Bad>{{"set_autostart_enabled", nlohmann::json::object()},
                                        {"set_autostart_enabled", {{"enabled", "true"}}},
                                        {"open_external", {{"url", 5}}},
                                        {"greet", nlohmann::json::array()}}) {
    auto reply = invoke(b.command, b.args, "main", local, kPort, r);
    EXPECT_FALSE(reply.ok) << b.command << " " << b.args.dump();
    EXPECT_TRUE(reply.value.is_string());
  }
  EXPECT_TRUE(r.calls.empty());

  auto failed = invoke("get_autostart_enabled", nlohmann::json::object(), "main", local, kPort, r);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "no entry folder");
  EXPECT_TRUE(invoke("set_autostart_enabled", {{"enabled", false}}, "main", local, kPort, r).ok);
  EXPECT_TRUE(invoke("open_external", {{"url", "https://x.org"}}, "main", origin_of("http://localhost:5600/"), kPort, r)
                  .value.is_null());
  EXPECT_FALSE(invoke("restart_app", nlohmann::json::object(), "main", origin_of("http://localhost:5600/"), kPort, r).ok);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"set false", "open https://x.org"}));
}

}  // namespace
}  // namespace hl::desk::commands
