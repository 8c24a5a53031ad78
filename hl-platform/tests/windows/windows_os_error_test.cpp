// Windows: messages carry the system's own text for its error codes, and codes of the C
// runtime read as they do on every system.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "hl/models/os_error.h"
#include "hl/models/text.h"
#include "hl/platform/atomic_file.h"
#include "hl/platform/loadable_module.h"
#include "hl/platform/process.h"
#include "hl/test_support/files.h"
#include "hl/test_support/scratch.h"
#include "windows/win.h"

namespace hl::platform {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::error_code system_code(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

TEST(WindowsOsError, SystemCodesReadWithTheSystemsOwnText) {
  // A word that each code's text holds in the English wording of Windows and of wine alike.
  struct Case {
    DWORD code;
    const char* word;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, "file"},  // as std::filesystem gives it: not errno's 2
      {ERROR_ACCESS_DENIED, "denied"},  // errno's 5 is "Input/output error"
      {ERROR_BAD_EXE_FORMAT, "%1"},  // the insert is left in, not a failure to format
      {ERROR_PRIVILEGE_NOT_HELD, "privilege"},
  };
  for (const Case& c : cases) {
    const std::string message = models::os_error(system_code(c.code));
    const std::string tail = fmt::format(" (os error {})", c.code);
    ASSERT_TRUE(message.ends_with(tail)) << message;
    const std::string text = message.substr(0, message.size() - tail.size());
    EXPECT_EQ(text, win::system_text(c.code));
    EXPECT_NE(lower(text).find(c.word), std::string::npos) << message;
    EXPECT_FALSE(text.empty()) << message;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_NE(text.back(), ' ') << message;
  }
  // A code without a text of the system's (a customer code) still says what it is.
  EXPECT_EQ(models::os_error(system_code(0x20000001)), "Unknown error (os error 536870913)");
}

TEST(WindowsOsError, CodesOfTheCRuntimeReadAsOnEverySystem) {
  EXPECT_EQ(models::os_error(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(models::os_error(std::make_error_code(std::errc::no_such_file_or_directory)),
            "No such file or directory (os error 2)");
  // The system codes callers compare with std::errc arrive as those.
  EXPECT_EQ(models::os_error(win::error(ERROR_ACCESS_DENIED)), "Permission denied (os error 13)");
  EXPECT_EQ(models::os_error_debug(ENOENT),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST(WindowsOsError, FailuresOfRealCallsNameTheSystemsReason) {
  test_support::ScratchDir scratch("hl-os-error");
  const fs::path not_a_program = scratch.file("not-a-program.exe");
  test_support::write_file(not_a_program, "not a program");
  auto child = spawn(not_a_program, {});
  ASSERT_FALSE(child);
  EXPECT_EQ(models::os_error(child.error()), win::system_text(ERROR_BAD_EXE_FORMAT) + " (os error 193)");

  // std::filesystem gives the system's own code when the file is held open without sharing.
  const fs::path held = scratch.file("held");
  test_support::write_file(held, "x");
  win::Handle h(::CreateFileW(win::system_path(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(h.valid());
  std::error_code ec;
  EXPECT_FALSE(fs::remove(held, ec));
  ASSERT_EQ(ec, system_code(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(models::os_error(ec), win::system_text(ERROR_SHARING_VIOLATION) + " (os error 32)");
}

// The system's text arrives in messages as UTF-8, where the C++ library's own message for the
// code would be in the ANSI code page or "Unknown error code".
TEST(WindowsOsError, MessagesOfFailedCallsCarryTheSystemsTextInUtf8) {
  test_support::ScratchDir scratch("hl-os-error");
  const fs::path not_a_module = scratch.file("not-a-module.dll");
  test_support::write_file(not_a_module, "not a module");
  const fs::path no_module = scratch.file("no-module.dll");
  const fs::path held = scratch.file("held.toml");
  test_support::write_file(held, "a = 1\n");
  win::Handle holder(::CreateFileW(win::system_path(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());

  struct Case {
    const char* what;
    hl::Result<void, std::string> failure;
    std::string expected;
  };
  const auto failure_of = [](auto result) -> hl::Result<void, std::string> {
    if (result) return {};
    return hl::err(result.error());
  };
  const Case cases[] = {
      {"not a module", failure_of(module_symbol(not_a_module, "f")),
       fmt::format("cannot open {}: {}", not_a_module.string(), win::system_text(ERROR_BAD_EXE_FORMAT))},
      {"no module", failure_of(module_symbol(no_module, "f")),
       fmt::format("cannot open {}: {}", no_module.string(), win::system_text(ERROR_MOD_NOT_FOUND))},
      // A sharing violation is one of the codes callers compare with std::errc: it reads as
      // that code does on every system.
      {"held file", failure_of(write_file_atomic(held, "a = 2\n")),
       fmt::format("Failed to rename onto {}: Permission denied", held.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.failure);
    EXPECT_EQ(c.failure.error(), c.expected);
    EXPECT_TRUE(models::valid_utf8(c.failure.error()));
  }
}

}  // namespace
}  // namespace hl::platform
