// Test helpers of the module manager: fake module programs (copies of the test module program
// with their steps beside them), waiting for a condition, and reading a module channel with a
// time limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fixture.h"
#include "hl/desk/module_table.h"
#include "hl/platform/install.h"
#include "hl/test_support/program.h"
#include "hl/test_support/wait.h"

namespace hl::desk::testing {

using hl::test_support::alive;
using hl::test_support::eventually;

#ifdef _WIN32
inline constexpr std::string_view kProgramSuffix = ".exe";
#else
inline constexpr std::string_view kProgramSuffix = "";
#endif

// A module program at `path` (plus ".exe" on Windows) doing `steps` (helper/test_module.cpp
// lists them); its path.
inline fs::path fake_module(const fs::path& path, const std::string& steps) {
  static const fs::path program =
      hl::platform::own_executable().value().parent_path() / ("hl-desk-test-module" + std::string(kProgramSuffix));
  const fs::path module = path.string() + std::string(kProgramSuffix);
  fs::create_directories(path.parent_path());
  fs::copy_file(program, module, fs::copy_options::overwrite_existing);
  write_file(path.string() + ".steps", steps + "\n");
  return module;
}

// The module name of a module program: its file name without ".exe".
inline std::string module_name(const fs::path& program) {
  const std::string name = program.filename().string();
  return name.substr(0, name.size() - kProgramSuffix.size());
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
