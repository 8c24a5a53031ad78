// Running a program for a test on Windows: CreateProcessW with a console of its own (so that
// Ctrl+C and Ctrl+Break reach exactly that program), standard output and error in files,
// TerminateProcess for SIGKILL with the exit code a killed POSIX process reports.
#include "hl/test_support/program.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <tuple>

#include "../program_system.h"

namespace hl::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// One argument as CommandLineToArgvW reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

HANDLE inheritable_file(const fs::path& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Ctrl+C or Ctrl+Break to every process of `pid`'s console, through hl-test-console-event.
void send_console_event(DWORD pid, DWORD event) {
  std::wstring line;
  append_quoted(line, wide(HL_TEST_CONSOLE_EVENT_PROGRAM));
  append_quoted(line, std::to_wstring(pid));
  append_quoted(line, event == CTRL_C_EVENT ? L"c" : L"break");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring program = wide(HL_TEST_CONSOLE_EVENT_PROGRAM);
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                        &pi)) {
    ADD_FAILURE() << "hl-test-console-event: error " << ::GetLastError();
    return;
  }
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u) << "no console event for process " << pid;
}

}  // namespace

std::vector<std::string> detail::environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1)
    if (*e != L'=') out.push_back(narrow(e));  // "=C:=C:\..." entries are the drives' folders
  ::FreeEnvironmentStringsW(block);
  return out;
}

ProgramRun::ProgramRun(const TempHome& home, const fs::path& program, std::vector<std::string> args,
                       std::vector<std::string> extra_env) {
  std::tie(out_, err_) = detail::output_files(home);
  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& a : args) append_quoted(line, wide(a));
  std::vector<std::string> env = home.env(extra_env);
  // The known folders of the home, for programs that read them from the environment.
  env.push_back("USERPROFILE=" + home.root.string());
  env.push_back("LOCALAPPDATA=" + home.data_home.string());
  env.push_back("APPDATA=" + (home.root / ".config").string());
  std::wstring block;
  for (const auto& e : env) block += wide(e) + L'\0';
  block += L'\0';

  HANDLE out = inheritable_file(out_);
  HANDLE err = inheritable_file(err_);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = INVALID_HANDLE_VALUE;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
  ::CloseHandle(out);
  ::CloseHandle(err);
  EXPECT_TRUE(ok) << "CreateProcessW " << program << ": error " << ::GetLastError();
  if (!ok) return;
  ::CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  pid_ = static_cast<pid_t>(pi.dwProcessId);
}

ProgramRun::~ProgramRun() {
  if (pid_ > 0 && !status_) {
    ::TerminateProcess(handle_, 128 + 9);
    wait_exit(10s);
  }
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

// SIGINT and SIGTERM are Ctrl+C, SIGBREAK is Ctrl+Break (which wine 8 does not deliver);
// anything else ends the process as SIGKILL does.
void ProgramRun::signal(int sig) const {
  if (pid_ <= 0 || status_) return;
  if (sig == SIGINT || sig == SIGTERM)
    send_console_event(static_cast<DWORD>(pid_), CTRL_C_EVENT);
  else if (sig == SIGBREAK)
    send_console_event(static_cast<DWORD>(pid_), CTRL_BREAK_EVENT);
  else
    ::TerminateProcess(handle_, 128 + 9);
}

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || status_) return status_;
  if (::WaitForSingleObject(handle_, static_cast<DWORD>(std::max<int64_t>(limit.count(), 0))) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(handle_, &code);
    status_ = static_cast<int>(code);
  }
  return status_;
}

bool alive(pid_t pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

}  // namespace hl::test_support
