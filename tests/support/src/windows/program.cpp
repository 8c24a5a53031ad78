// Running a program for a test on Windows: CreateProcessW with a console of its own (so that
// Ctrl+C reaches exactly that program), standard output and error in files, console events,
// TerminateProcess for SIGKILL with the exit code a killed POSIX process reports.
#include "hl/test_support/program.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <tlhelp32.h>  // needs windows.h first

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

// Ctrl+C to every process of `pid`'s console, through hl-test-console-event.
void send_ctrl_c(DWORD pid) {
  std::wstring line;
  append_quoted(line, wide(HL_TEST_CONSOLE_EVENT_PROGRAM));
  append_quoted(line, std::to_wstring(pid));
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

// A console control event raised in one process as the system raises each of them: a new
// thread of that process starting at kernelbase's CtrlRoutine with the event; that thread, or
// none when it could not start. Wine's consoles raise Ctrl+C alone (no Ctrl+Break, and a
// closed console ends its processes without an event).
HANDLE raise_console_event(HANDLE process, DWORD pid, DWORD event) {
  const HMODULE own = ::GetModuleHandleW(L"kernelbase.dll");
  const auto routine = own ? reinterpret_cast<const BYTE*>(::GetProcAddress(own, "CtrlRoutine")) : nullptr;
  if (routine == nullptr) {
    ADD_FAILURE() << "no CtrlRoutine in kernelbase.dll: error " << ::GetLastError();
    return nullptr;
  }
  // The library's place in the other process, where it may have been loaded elsewhere.
  const BYTE* base = nullptr;
  HANDLE modules = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (modules != INVALID_HANDLE_VALUE) {
    MODULEENTRY32W m{};
    m.dwSize = sizeof m;
    for (BOOL more = ::Module32FirstW(modules, &m); more && base == nullptr; more = ::Module32NextW(modules, &m))
      if (::CompareStringOrdinal(m.szModule, -1, L"kernelbase.dll", -1, TRUE) == CSTR_EQUAL) base = m.modBaseAddr;
    ::CloseHandle(modules);
  }
  if (base == nullptr) {
    ADD_FAILURE() << "no kernelbase.dll in process " << pid << ": error " << ::GetLastError();
    return nullptr;
  }
  const auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      const_cast<BYTE*>(base + (routine - reinterpret_cast<const BYTE*>(own))));
  HANDLE thread = ::CreateRemoteThread(process, nullptr, 0, start,
                                       reinterpret_cast<void*>(static_cast<DWORD_PTR>(event)), 0, nullptr);
  if (thread == nullptr)
    ADD_FAILURE() << "no console event " << event << " for process " << pid << ": error " << ::GetLastError();
  return thread;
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

// GetTempPathW reads TMP, then TEMP.
std::vector<const char*> detail::temporary_folder_variables() { return {"TMP", "TEMP"}; }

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

// SIGINT and SIGTERM are Ctrl+C, SIGBREAK is Ctrl+Break; anything else ends the process as
// SIGKILL does.
void ProgramRun::signal(int sig) const {
  if (pid_ <= 0 || status_) return;
  if (sig == SIGINT || sig == SIGTERM) {
    send_ctrl_c(static_cast<DWORD>(pid_));
  } else if (sig == SIGBREAK) {
    if (HANDLE thread = raise_console_event(handle_, static_cast<DWORD>(pid_), CTRL_BREAK_EVENT)) ::CloseHandle(thread);
  } else {
    ::TerminateProcess(handle_, 128 + 9);
  }
}

// Windows ends the process as soon as a handler returns from the close event; wine's CtrlRoutine
// then ends with 1 and leaves the process running, so this does what Windows would. A thread
// ended by the process's own exit has the process's exit code instead.
void ProgramRun::close_console() const {
  if (pid_ <= 0 || status_) return;
  HANDLE thread = raise_console_event(handle_, static_cast<DWORD>(pid_), CTRL_CLOSE_EVENT);
  if (thread == nullptr) return;
  const HANDLE ends[] = {thread, handle_};
  DWORD code = 0;
  if (::WaitForMultipleObjects(2, ends, FALSE, 60000) == WAIT_OBJECT_0 && ::GetExitCodeThread(thread, &code) &&
      code == 1)
    ::TerminateProcess(handle_, STATUS_CONTROL_C_EXIT);
  ::CloseHandle(thread);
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
