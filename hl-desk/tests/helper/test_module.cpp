// A stand-in module for the module runner and manager tests, the same on Linux and Windows. A
// test copies it to the module's name and writes what it is to do, one step per line, to
// "<base>.steps", where <base> is its own path without ".exe":
//   record              appends its arguments, joined by blanks, as a line to "<base>.runs"
//   args                prints each argument as "[argument]"
//   out TEXT, err TEXT  prints TEXT on standard output or error; "\n", "\r", "\\" and "\xHH"
//                       stand for those bytes, "$*" for the arguments joined by blanks
//   count-err N         prints the lines 1 to N on standard error
//   exit N              ends with status N (after the last step it ends with 0)
//   sleep               sleeps 600 seconds
//   await SUFFIX        waits until "<base>SUFFIX" exists, then removes it
//   spawn-sleeper       starts a copy of itself that keeps this one's standard output and error
//                       and sleeps 60 seconds; prints the copy's process id on a line and
//                       appends it as a line to "<base>.children"
//   if-runs-over N STEP the step only when "<base>.runs" has more than N lines
//   if-arg1 WORD STEP   the step only when the first argument is WORD
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "hl/platform/install.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSleeper = "--hl-test-module-sleeper";

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::string decoded(const std::string& text, const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "$*") == 0) {
      out += joined(args);
      ++i;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      if (c == 'n') out += '\n';
      else if (c == 'r') out += '\r';
      else if (c == 'x' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else out += c;
    } else {
      out += text[i];
    }
  }
  return out;
}

void write(std::FILE* to, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), to);
  std::fflush(to);
}

size_t line_count(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// Starts the sleeping copy with this process's standard output and error; its id, or 0.
unsigned long spawn_sleeper(const fs::path& self) {
#ifdef _WIN32
  std::wstring line = L"\"" + self.wstring() + L"\" " + fs::path(kSleeper).wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return 0;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
#else
  (void)self;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ::_exit(0);
  }
  return pid > 0 ? static_cast<unsigned long>(pid) : 0;
#endif
}

struct Module {
  fs::path self, base;
  std::vector<std::string> args;

  // Runs one step; false when the program is to end with `status`.
  bool step(std::istringstream& line, int& status) {
    std::string word;
    line >> word;
    std::string rest;
    std::getline(line, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    std::istringstream tail(rest);
    if (word == "record") {
      std::ofstream(fs::path(base.native() + fs::path(".runs").native()), std::ios::app | std::ios::binary)
          << joined(args) << "\n";
    } else if (word == "args") {
      for (const auto& a : args) write(stdout, "[" + a + "]");
    } else if (word == "out" || word == "err") {
      write(word == "out" ? stdout : stderr, decoded(rest, args));
    } else if (word == "count-err") {
      std::string lines;
      for (int i = 1, n = std::stoi(rest); i <= n; ++i) lines += std::to_string(i) + "\n";
      write(stderr, lines);
    } else if (word == "exit") {
      status = std::stoi(rest);
      return false;
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::seconds(600));
    } else if (word == "await") {
      const fs::path flag = base.native() + fs::path(rest).native();
      std::error_code ec;
      while (!fs::exists(flag, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fs::remove(flag, ec);
    } else if (word == "spawn-sleeper") {
      const std::string pid = std::to_string(spawn_sleeper(self)) + "\n";
      std::ofstream(fs::path(base.native() + fs::path(".children").native()), std::ios::app | std::ios::binary) << pid;
      write(stdout, pid);
    } else if (word == "if-runs-over") {
      size_t n = 0;
      tail >> n;
      tail.get();
      if (line_count(base.native() + fs::path(".runs").native()) > n) return step(tail, status);
    } else if (word == "if-arg1") {
      std::string expected;
      tail >> expected;
      tail.get();
      if (!args.empty() && args[0] == expected) return step(tail, status);
    } else if (!word.empty()) {
      write(stderr, "unknown step: " + word + "\n");
      status = 99;
      return false;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The bytes as they are: no line feed becomes a carriage return and a line feed.
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
#endif
  if (argc > 1 && std::string(argv[1]) == kSleeper) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  Module m;
  auto self = hl::platform::own_executable();
  if (!self) return 98;
  m.self = *self;
  m.base = m.self;
  if (m.base.extension() == ".exe") m.base.replace_extension();
  m.args.assign(argv + 1, argv + argc);
  std::ifstream steps(fs::path(m.base.native() + fs::path(".steps").native()), std::ios::binary);
  int status = 0;
  for (std::string l; std::getline(steps, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    std::istringstream line(l);
    if (!m.step(line, status)) break;
  }
  return status;
}
