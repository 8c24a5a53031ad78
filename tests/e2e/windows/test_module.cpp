// A stand-in module for hl-desk on Windows: it appends "<pid> <arguments>" to "<own path>.runs",
// starts a helper child of its own (a second copy of itself, "--helper") whose id goes to
// "<own path>.helpers", and then waits to be ended. With "--open" first it is the stand-in for
// the default browser instead: it appends its other arguments to "<own path>.opened" and ends.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string utf8(const std::wstring& s) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t own[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, own, 32768);
  const std::wstring self(own, n);
  if (argc > 1 && std::wstring(argv[1]) == L"--helper") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (argc > 1 && std::wstring(argv[1]) == L"--open") {
    std::string opened;
    for (int i = 2; i < argc; ++i) opened += (i > 2 ? " " : "") + utf8(argv[i]);
    std::ofstream(std::filesystem::path(self + L".opened"), std::ios::app | std::ios::binary) << opened << "\n";
    return 0;
  }
  std::string line = std::to_string(::GetCurrentProcessId());
  for (int i = 1; i < argc; ++i) line += " " + utf8(argv[i]);
  std::ofstream(std::filesystem::path(self + L".runs"), std::ios::app | std::ios::binary) << line << "\n";

  std::wstring command = L"\"" + self + L"\" --helper";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    std::ofstream(std::filesystem::path(self + L".helpers"), std::ios::app | std::ios::binary) << pi.dwProcessId << "\n";
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::Sleep(INFINITE);
  return 0;
}
