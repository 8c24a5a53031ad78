// Windows: start at login on the real Run key of the current user, read back through the
// system's own calls: the switch, the list of start-up applications switching a value off,
// the repair of a value that starts another copy, and the move of the older "hl-desk" value.
#include <windows.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "hl/desk/autostart.h"
#include "hl/desk/config_edit.h"
#include "hl/platform/run_at_login.h"

namespace hl::desk::autostart {
namespace {

using testing::ScopedLogCapture;
using testing::ScratchTest;
using testing::write_file;

constexpr wchar_t kRun[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApproved[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The value as the system keeps it, read with the registry calls themselves.
std::optional<std::wstring> system_value(const std::wstring& name) {
  wchar_t data[2048];
  DWORD size = sizeof data;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRun, name.c_str(), RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

void set_system_value(const std::wstring& name, const std::wstring& data) {
  HKEY key;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), 0);
  ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

// What the list of start-up applications writes when the user switches an entry off.
void switch_off(const std::wstring& name) {
  HKEY key;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kApproved, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr), 0);
  const BYTE off[12] = {3};
  ::RegSetValueExW(key, name.c_str(), 0, REG_BINARY, off, sizeof off);
  ::RegCloseKey(key);
}

class RunKey : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    forget_cached_state();
    // A profile of this process alone: tests run side by side in one registry.
    profile_name = "wintest" + std::to_string(::GetCurrentProcessId());
    env.emplace("HL_PROFILE", profile_name);
    name = "hl-desk-" + profile_name;
    wname = std::wstring(name.begin(), name.end());
    config = local / ("hourloom-" + profile_name) / "hl-desk" / "config.toml";
  }
  void TearDown() override {
    (void)platform::delete_run_value(name);
    forget_cached_state();
    env.reset();
    ScratchTest::TearDown();
  }
  RunKeyAutostart facility(const std::string& exe = "C:\\Program Files\\Hourloom\\hl-desk.exe") {
    return RunKeyAutostart(name, exe, {"--profile", profile_name});
  }

  std::string profile_name, name;
  std::wstring wname;
  fs::path config;
  std::optional<testing::ScopedEnv> env;
};

TEST_F(RunKey, TheSwitchWritesAndRemovesTheRunValue) {
  auto run = facility();
  EXPECT_EQ(*run.is_enabled(name), false);
  ASSERT_TRUE(run.enable());
  EXPECT_EQ(system_value(wname), L"\"C:\\Program Files\\Hourloom\\hl-desk.exe\" --profile " +
                                     std::wstring(profile_name.begin(), profile_name.end()));
  EXPECT_EQ(*run.is_enabled(name), true);

  // Switched off in the list of start-up applications: present but not enabled, until the
  // program enables it again.
  switch_off(wname);
  EXPECT_EQ(*run.is_enabled(name), false);
  ASSERT_TRUE(run.enable());
  EXPECT_EQ(*run.is_enabled(name), true);

  ASSERT_TRUE(run.disable());
  EXPECT_EQ(system_value(wname), std::nullopt);
  EXPECT_TRUE(run.disable());  // missing is success
}

TEST_F(RunKey, StartUpRepairsAValueOfAnotherCopyKeepingItsArguments) {
  write_file(config, render_user_config(default_user_config()));
  set_system_value(wname, L"\"C:\\Old Place\\hl-desk.exe\" --profile " + std::wstring(profile_name.begin(), profile_name.end()));
  auto run = facility();
  ScopedLogCapture log;
  sync_on_startup(run, true, false, fs::path(L"D:\\Apps\\hl-desk.exe"));
  EXPECT_EQ(system_value(wname), L"\"D:\\Apps\\hl-desk.exe\" --profile " + std::wstring(profile_name.begin(), profile_name.end()));
  EXPECT_EQ(log->count("Autostart entry now runs 'D:\\Apps\\hl-desk.exe'"), 1u);

  // Another program's value is never rewritten.
  set_system_value(wname, L"\"C:\\Tools\\other.exe\" --profile x");
  forget_cached_state();
  sync_on_startup(run, true, false, fs::path(L"D:\\Apps\\hl-desk.exe"));
  EXPECT_EQ(system_value(wname), L"\"C:\\Tools\\other.exe\" --profile x");
  EXPECT_EQ(log->count("Failed to refresh the autostart entry: unrecognized autostart command"), 1u);
}

TEST_F(RunKey, TheOlderValueOfThisProfileMovesToItsOwnName) {
  const std::wstring legacy = L"\"C:\\Hourloom\\hl-desk.exe\" --profile " + std::wstring(profile_name.begin(), profile_name.end());
  const std::optional<std::wstring> kept = system_value(L"hl-desk");  // the machine's own, put back after
  set_system_value(L"hl-desk", legacy);
  auto run = facility();
  auto moved = migrate_legacy_entry(run, profile_name);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, std::optional<bool>(true));
  EXPECT_EQ(system_value(L"hl-desk"), std::nullopt);
  EXPECT_TRUE(system_value(wname).has_value());

  // A value that names another profile stays.
  set_system_value(L"hl-desk", L"\"C:\\Hourloom\\hl-desk.exe\" --profile someone-else");
  EXPECT_EQ(*migrate_legacy_entry(run, profile_name), std::nullopt);
  EXPECT_TRUE(system_value(L"hl-desk").has_value());
  if (kept) set_system_value(L"hl-desk", *kept);
  else (void)platform::delete_run_value("hl-desk");
}

}  // namespace
}  // namespace hl::desk::autostart
