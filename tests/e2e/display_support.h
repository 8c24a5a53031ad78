// What the end-to-end tests with a display share: commands run with an argument vector, the
// program's windows found by title with xdotool, screenshots for a person to look at, and the
// server's answer. Runs under Xvfb (the CTest entries start it).
#pragma once

#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hl/test_support/wait.h"

extern char** environ;

namespace hl::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a sanitizer build on a loaded machine starts its web process slowly (a window has
// been seen to take over 40 s at load 30). A passing test never waits this long.
inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 120s) {
  return hl::test_support::eventually(ok, limit);
}

// A command's standard output; the command is an argument vector, never a shell line.
inline std::string capture(std::vector<std::string> argv, int* status = nullptr) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int st = -1;
  if (rc == 0) ::waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

inline bool serving(uint16_t port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1s);
  auto r = c.Get("/api/0/info");
  return r && r->status == 200;
}

// ---- Windows (Xlib and xdotool) ----

inline std::vector<unsigned long> windows_of(pid_t pid, const std::string& name) {
  std::istringstream out(capture({"xdotool", "search", "--pid", std::to_string(pid), "--name", name}));
  std::vector<unsigned long> ids;
  // xdotool also lists windows of the process whose name it cannot read; check the name.
  const bool exact = name.size() > 2 && name.front() == '^' && name.back() == '$';
  for (unsigned long id; out >> id;) {
    std::string title = capture({"xdotool", "getwindowname", std::to_string(id)});
    if (!title.empty() && title.back() == '\n') title.pop_back();
    if (!exact || title == name.substr(1, name.size() - 2)) ids.push_back(id);
  }
  return ids;
}

inline bool mapped(unsigned long id) {
  return capture({"xwininfo", "-id", std::to_string(id)}).find("Map State: IsViewable") != std::string::npos;
}

inline std::optional<unsigned long> viewable_window(pid_t pid, const std::string& name) {
  for (auto id : windows_of(pid, name))
    if (mapped(id)) return id;
  return std::nullopt;
}

// "#rrggbb" of one pixel of the screen.
inline std::string pixel(int x, int y) {
  const fs::path shot = fs::temp_directory_path() / ("hl-gui-pixel-" + std::to_string(::getpid()) + ".png");
  capture({"import", "-window", "root", shot.string()});
  std::string out = capture({"convert", shot.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                             "-depth", "8", "txt:-"});
  fs::remove(shot);
  // "# ImageMagick pixel enumeration: ...\n0,0: (18,171,52)  #12AB34  srgb(18,171,52)"
  size_t hash = out.find('#', out.find("0,0:"));
  if (hash == std::string::npos) return "";
  std::string rgb = out.substr(hash, 7);
  for (char& c : rgb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rgb;
}

// How many pixels of the screen are exactly "#rrggbb": a flat colour that only one part of a
// page paints tells that the page has painted that part.
inline long pixels_of_colour(const std::string& rgb) {
  const fs::path shot = fs::temp_directory_path() / ("hl-gui-count-" + std::to_string(::getpid()) + ".png");
  capture({"import", "-window", "root", shot.string()});
  const std::string out = capture({"convert", shot.string(), "-fill", "black", "+opaque", rgb, "-fill", "white",
                                   "-opaque", rgb, "-format", "%[fx:round(mean*w*h)]", "info:"});
  fs::remove(shot);
  try {
    return std::stol(out);
  } catch (const std::exception&) {
    return -1;
  }
}

// Saves the screen for a person to look at when HL_E2E_SCREENS names a folder.
inline void screenshot(const std::string& name) {
  const char* folder = std::getenv("HL_E2E_SCREENS");
  if (!folder || !*folder) return;
  fs::create_directories(folder);
  capture({"import", "-window", "root", (fs::path(folder) / (name + ".png")).string()});
}


}  // namespace hl::e2e
