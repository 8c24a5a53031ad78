// Start at login: the entry's command, its file, the one-line patch of `enabled`, the switch
// and the reconciliation at start.
#include "hl/desk/autostart.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "hl/desk/config_edit.h"

namespace hl::desk::autostart {
namespace {

using testing::ScopedLogCapture;
using testing::ScratchTest;
using testing::read_file;
using testing::write_file;

TEST(AutostartCommand, ParseCommand) {
  struct Case {
    std::string exec;
    std::optional<ParsedCommand> parsed;
  };
  const std::vector<Case> cases = {
      {"\"/opt/hl desk/hl-desk\" --profile work", ParsedCommand{"/opt/hl desk/hl-desk", 22}},
      {"\"/opt/hl-desk\"", ParsedCommand{"/opt/hl-desk", 14}},
      {"  /opt/hl-desk --mini", ParsedCommand{"/opt/hl-desk", 14}},
      {"/opt/my apps/hl-desk", ParsedCommand{"/opt/my", 7}},
      {R"("/a/\$x\`y\"z\\w%%/hl-desk" -v)", ParsedCommand{"/a/$x`y\"z\\w%/hl-desk", 27}},
      {"\"/opt/hl-desk\"--profile work", std::nullopt},
      {"\"/opt/hl-desk", std::nullopt},
      {"\"\" --x", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_command(c.exec), c.parsed) << c.exec;
}

TEST(AutostartCommand, RunValuesQuoteWithoutEscapes) {
  const std::string value = R"("C:\Program Files\hl-desk\hl-desk.exe" --profile work)";
  auto parsed = parse_command(value, CommandSyntax::RunValue);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (ParsedCommand{R"(C:\Program Files\hl-desk\hl-desk.exe)", 38}));
  auto fresh = refreshed_command(value, fs::path(R"(D:\Apps\hl-desk.exe)"), CommandSyntax::RunValue);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, R"("D:\Apps\hl-desk.exe" --profile work)");
  EXPECT_EQ(*refreshed_command(R"("C:\A\hl-desk.exe")", fs::path(R"(D:\hl-desk.exe)"), CommandSyntax::RunValue),
            R"("D:\hl-desk.exe")");
  EXPECT_EQ(exec_command(R"(C:\A B\hl-desk.exe)", " --profile x", CommandSyntax::RunValue),
            R"("C:\A B\hl-desk.exe" --profile x)");
  for (const char* refused : {R"("C:\hl-desk.exe"--profile work)", R"("C:\hl-desk.exe)", R"("" x)", "  "})
    EXPECT_EQ(parse_command(refused, CommandSyntax::RunValue), std::nullopt) << refused;
  auto cut = refreshed_command(R"(C:\Program Files\hl-desk.exe)", fs::path(R"(D:\hl-desk.exe)"), CommandSyntax::RunValue);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "unrecognized autostart command");
}

TEST(AutostartCommand, RefreshKeepsArgumentsAndRefusesOtherPrograms) {
  auto fresh = refreshed_command("\"/old/hl-desk\" --profile work", "/new place/hl-desk");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "\"/new place/hl-desk\" --profile work");
  EXPECT_EQ(*refreshed_command("\"/old/hl-desk\"", "/usr/bin/hl-desk"), "\"/usr/bin/hl-desk\"");
  EXPECT_EQ(*refreshed_command("/old/hl.AppImage", "/x/hl-1.2.AppImage"), "\"/x/hl-1.2.AppImage\"");
  // The new path is quoted by the entry's rules and reads back unchanged.
  auto odd = refreshed_command("/old/hl-desk -v", "/a$b/100%/hl-desk");
  ASSERT_TRUE(odd);
  EXPECT_EQ(parse_command(*odd)->program, "/a$b/100%/hl-desk");

  for (auto [exec, exe] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/bin/firefox", "/usr/bin/hl-desk"},
           {"/old/hl-desk", "/usr/bin/hl-desk-beta"},
           {"/old/hl-desk", "/usr/bin/HL-DESK"},
           {"/opt/my apps/hl-desk", "/usr/bin/hl-desk"},
           {"/old/hl-desk", "/bad\"dir/hl-desk"},
           {"/old/hl-desk", "/bad\ndir/hl-desk"}}) {
    auto r = refreshed_command(exec, exe);
    ASSERT_FALSE(r) << exec << " -> " << exe;
    EXPECT_EQ(r.error(), "unrecognized autostart command");
  }
  EXPECT_TRUE(runs_current_exe("/usr//bin/hl-desk", "/usr/bin/hl-desk"));
  EXPECT_FALSE(runs_current_exe("/usr/bin/HL-DESK", "/usr/bin/hl-desk"));
}

TEST(AutostartCommand, EntryHasProfileArg) {
  EXPECT_TRUE(entry_has_profile_arg("\"/x/hl-desk\" --profile work", "work"));
  EXPECT_FALSE(entry_has_profile_arg("\"/x/hl-desk\" --profile workshop", "work"));
  EXPECT_FALSE(entry_has_profile_arg("\"/x/hl-desk\" --profile", "work"));
  EXPECT_FALSE(entry_has_profile_arg("\"/x/hl-desk\" --profile default", "default"));
}

TEST(AutostartConfig, PatchEnabledLine) {
  struct Case {
    std::string in;
    bool enabled;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"port = 1\n[autostart]\n  enabled = true # with the session\nminimized = true\n", false,
       "port = 1\n[autostart]\n  enabled = false\nminimized = true\n"},
      {"[autostart]\r\nenabled=false\r\n", true, "[autostart]\r\nenabled = true\r\n"},
      {"[autostart]\nenabled = true", false, "[autostart]\nenabled = false"},
      {"autostart . enabled = true\n[autostart]\nenabled = true\n", false,
       "autostart.enabled = false\n[autostart]\nenabled = true\n"},
      {"[other]\nenabled = true\n[autostart] # here\nenabled = true\n", false,
       "[other]\nenabled = true\n[autostart] # here\nenabled = false\n"},
      {"[[autostart.modules]]\nenabled = true\n", false, std::nullopt},
      {"[ autostart ]\nenabled = true\n", false, std::nullopt},
      {"[autostart]\nminimized = true\n", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(patch_enabled_line(c.in, c.enabled), c.out) << c.in;
}

class AutostartFiles : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    forget_cached_state();
    folder = root / "autostart";
    config = local / "hourloom" / "hl-desk" / "config.toml";
  }
  void TearDown() override {
    store_item(nullptr);
    forget_cached_state();
    ScratchTest::TearDown();
  }
  XdgAutostart entry(std::vector<std::string> args = {}) {
    return XdgAutostart(folder, entry_name(), "/opt/hour loom/hl-desk", std::move(args));
  }
  fs::path folder, config;
};

TEST_F(AutostartFiles, EntryFileRoundTrip) {
  auto xdg = entry({"--profile", "work"});
  EXPECT_EQ(*xdg.is_enabled("hl-desk"), false);
  ASSERT_TRUE(xdg.enable());
  const std::string text = read_file(folder / "hl-desk.desktop");
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/hour loom/hl-desk\" --profile work\n"), std::string::npos);
  EXPECT_EQ(*xdg.is_enabled("hl-desk"), true);
  EXPECT_EQ(*xdg.read_command("hl-desk"), "\"/opt/hour loom/hl-desk\" --profile work");

  ASSERT_TRUE(xdg.write_command("hl-desk", "\"/new/hl-desk\" --profile work"));
  EXPECT_EQ(*xdg.read_command("hl-desk"), "\"/new/hl-desk\" --profile work");
  write_file(folder / "hl-desk.desktop", read_file(folder / "hl-desk.desktop") + "Hidden=true\n");
  EXPECT_EQ(*xdg.is_enabled("hl-desk"), false);
  ASSERT_TRUE(xdg.disable());
  EXPECT_FALSE(fs::exists(folder / "hl-desk.desktop"));
  EXPECT_TRUE(xdg.disable());

  XdgAutostart newline(folder, "hl-desk", "/opt/a\nX-Evil=1/hl-desk", {});
  EXPECT_FALSE(newline.enable());
  EXPECT_FALSE(fs::exists(folder / "hl-desk.desktop"));
}

TEST_F(AutostartFiles, StartUpFollowsAnEntryRemovedOutside) {
  write_file(config, render_user_config(default_user_config()));
  auto xdg = entry();
  ScopedLogCapture log;
  // A first start: the configured value wins and the entry is written.
  sync_on_startup(xdg, true, true, std::nullopt);
  EXPECT_TRUE(fs::exists(folder / "hl-desk.desktop"));
  EXPECT_EQ(log->count("Registered for autostart: true"), 1u);

  // The entry removed outside: the next start writes that one line.
  fs::remove(folder / "hl-desk.desktop");
  forget_cached_state();
  const std::string before = read_file(config);
  sync_on_startup(xdg, true, false, std::nullopt);
  EXPECT_EQ(log->count("OS autostart is false but config says true"), 1u);
  std::string expected = before;
  expected.replace(expected.find("enabled = true"), 14, "enabled = false");
  EXPECT_EQ(read_file(config), expected);
}

TEST_F(AutostartFiles, StartUpRepairsAnEntryOfAnotherCopy) {
  auto xdg = entry();
  ASSERT_TRUE(xdg.enable());
  ASSERT_TRUE(xdg.write_command("hl-desk", "\"/old/place/hl-desk\" --verbose"));
  write_file(config, render_user_config(default_user_config()));
  ScopedLogCapture log;
  sync_on_startup(xdg, true, false, fs::path("/opt/new/hl-desk"));
  EXPECT_EQ(*xdg.read_command("hl-desk"), "\"/opt/new/hl-desk\" --verbose");
  EXPECT_EQ(log->count("Autostart entry now runs '/opt/new/hl-desk'"), 1u);
}

TEST_F(AutostartFiles, LegacyEntryOfThisProfileMoves) {
  testing::ScopedEnv profile("HL_PROFILE", "work");
  XdgAutostart legacy(folder, "hl-desk", "/opt/hl-desk", {"--profile", "work"});
  ASSERT_TRUE(legacy.enable());
  auto xdg = entry({"--profile", "work"});
  auto moved = migrate_legacy_entry(xdg, "work");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, std::optional<bool>(true));
  EXPECT_FALSE(fs::exists(folder / "hl-desk.desktop"));
  EXPECT_TRUE(fs::exists(folder / "hl-desk-work.desktop"));
  // Another profile's entry stays.
  XdgAutostart other(folder, "hl-desk", "/opt/hl-desk", {"--profile", "home"});
  ASSERT_TRUE(other.enable());
  EXPECT_EQ(*migrate_legacy_entry(xdg, "work"), std::nullopt);
  EXPECT_TRUE(fs::exists(folder / "hl-desk.desktop"));
}

// A system side that works while the file write fails: the switch puts the system back.
class FakeFacility final : public Facility {
 public:
  bool state = false;
  hl::Result<bool, std::string> is_enabled(std::string_view) override { return state; }
  hl::Result<void, std::string> enable() override {
    state = true;
    return {};
  }
  hl::Result<void, std::string> disable() override {
    state = false;
    return {};
  }
  std::optional<std::string> read_command(std::string_view) override { return std::nullopt; }
  hl::Result<void, std::string> write_command(std::string_view, const std::string&) override { return {}; }
  hl::Result<void, std::string> remove(std::string_view) override { return {}; }
};

class Mark final : public manager::CheckItem {
 public:
  bool checked = false;
  hl::Result<void, std::string> set_checked(bool c) override {
    checked = c;
    return {};
  }
  hl::Result<bool, std::string> is_checked() const override { return checked; }
};

TEST_F(AutostartFiles, SwitchRollsBackWhenTheFileCannotBeWritten) {
  FakeFacility f;
  auto mark = std::make_shared<Mark>();
  store_item(mark);
  write_file(config, "port = \"x\"\n");  // malformed: neither patched nor rewritten
  std::vector<std::string> dialogs;
  mark->checked = true;  // the click flipped it
  on_tray_click(f, [&](const std::string& title, const std::string& text) { dialogs.push_back(title + ": " + text); });
  EXPECT_FALSE(f.state);
  EXPECT_FALSE(mark->checked);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].starts_with("Autostart: Could not change the start-at-login setting.\n\nConfig file "));

  write_file(config, render_user_config(default_user_config()));
  on_tray_click(f, [&](const std::string&, const std::string&) { FAIL() << "no dialog expected"; });
  EXPECT_TRUE(f.state);
  EXPECT_TRUE(mark->checked);
  EXPECT_EQ(parse_user_config(read_file(config))->autostart.enabled, true);
  EXPECT_EQ(*set_autostart_enabled_cmd(f, false), false);
  EXPECT_FALSE(mark->checked);
  EXPECT_EQ(parse_user_config(read_file(config))->autostart.enabled, false);
}

}  // namespace
}  // namespace hl::desk::autostart
