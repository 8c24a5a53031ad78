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
#include "hl/test_support/program.h"
#include "hl/test_support/wait.h"

namespace hl::desk::testing {

using hl::test_support::alive;
using hl::test_support::eventually;

// Writes an executable shell script.
inline fs::path fake_module(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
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

}  // namespace hl::desk::testing
