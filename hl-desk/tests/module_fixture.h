// Test helpers of the module manager: fake module programs (shell scripts in a scratch
// folder), waiting for a condition, and reading a module channel with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fixture.h"
#include "hl/desk/module_table.h"

namespace hl::desk::testing {

// Writes an executable shell script.
inline fs::path fake_module(const fs::path& path, const std::string& body) {
  spit(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// True once `pred` holds, polling for at most `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The next message, or a failed test after `limit`.
inline std::optional<manager::ModuleMessage> next_message(Receiver<manager::ModuleMessage>& rx,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  manager::ModuleMessage m;
  if (rx.recv_for(limit, m) != RecvStatus::Ok) {
    ADD_FAILURE() << "no module message";
    return std::nullopt;
  }
  return m;
}

template <class T>
T expect_message(Receiver<manager::ModuleMessage>& rx) {
  auto m = next_message(rx);
  if (!m) return T{};
  if (auto* t = std::get_if<T>(&*m)) return std::move(*t);
  ADD_FAILURE() << "unexpected message kind " << m->index();
  return T{};
}

// A process id, as a number that signals could reach.
inline bool alive(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace hl::desk::testing
