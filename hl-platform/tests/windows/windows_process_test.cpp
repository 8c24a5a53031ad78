// Windows: a child's job takes the child's own children with it, a child is stopped with exit
// code 1, and a console's control event reaches the termination watcher.
#include <windows.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "hl/platform/install.h"
#include "hl/platform/process.h"
#include "windows/win.h"

namespace hl::platform {
namespace {

namespace fs = std::filesystem;

// The helper program is built beside the test program.
const fs::path kChild = own_executable().value().parent_path() / "hl-platform-test-child.exe";

// The first line of the pipe's output.
std::string first_line(OutputPipe& pipe) {
  std::string text;
  char buf[64];
  while (text.find('\n') == std::string::npos) {
    auto n = pipe.read(buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  return text.substr(0, text.find_first_of("\r\n"));
}

// Whether process `pid` ends within `limit` (a bound for a hung test, not a guess of speed).
bool ends(DWORD pid, DWORD limit_ms) {
  win::Handle p(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (p.get() == nullptr) return true;  // gone already
  return ::WaitForSingleObject(p.get(), limit_ms) == WAIT_OBJECT_0;
}

TEST(WindowsProcess, AKilledChildTakesItsOwnChildrenWithIt) {
  auto child = spawn(kChild, {"grandchild"});
  ASSERT_TRUE(child) << child.error().message();
  OutputPipe out = child->take_stdout();
  const std::string line = first_line(out);
  ASSERT_FALSE(line.empty());
  const DWORD grandchild = static_cast<DWORD>(std::stoul(line));
  EXPECT_FALSE(ends(grandchild, 0));

  ASSERT_FALSE(child->handle()->kill());
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1u);  // TerminateProcess's code, as for a crash
  EXPECT_TRUE(ends(grandchild, 60000));
  // The grandchild held the pipe's write end too: once the child has ended the read ends.
  char buf[16];
  auto rest = out.read(buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 0u);
}

TEST(WindowsProcess, AChildThatWasNotWaitedForEndsWithItsHandle) {
  DWORD grandchild = 0;
  {
    auto child = spawn(kChild, {"grandchild"});
    ASSERT_TRUE(child);
    OutputPipe out = child->take_stdout();
    grandchild = static_cast<DWORD>(std::stoul(first_line(out)));
  }
  EXPECT_TRUE(ends(grandchild, 60000));
}

TEST(WindowsProcess, ArgumentsArriveWordForWord) {
  // A mode with a blank comes through as one word (an unknown one), and quotes and a
  // trailing backslash do not run into the next argument.
  auto child = spawn(kChild, {"no such mode", "with \"quotes\"", "trailing\\"});
  ASSERT_TRUE(child);
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2u);  // an unknown mode, read as one word
}

TEST(WindowsProcess, CtrlCReachesTheTerminationWatcherAndIsHandled) {
  // A console of the helper's own, so that the event reaches the helper alone.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
  win::Handle reader(read_end), writer(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  std::wstring line = win::quoted_argument(kChild.native()) + L" watch";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(kChild.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, nullptr,
                               &si, &pi));
  win::Handle process(pi.hProcess), thread(pi.hThread);
  writer.reset();
  auto read_line = [&] {
    std::string text;
    char c;
    DWORD n;
    while (::ReadFile(reader.get(), &c, 1, &n, nullptr) && n == 1 && c != '\n') text += c;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  };
  ASSERT_EQ(read_line(), "ready");

  // Ctrl+C on the helper's console, sent from inside it (this process ignores it meanwhile).
  ::FreeConsole();
  ASSERT_TRUE(::AttachConsole(pi.dwProcessId));
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  const bool sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  ::FreeConsole();
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ASSERT_TRUE(sent);

  EXPECT_EQ(read_line(), std::to_string(SIGINT));
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  ::GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 0u);  // handled by the watcher, not the default end
}

}  // namespace
}  // namespace hl::platform
