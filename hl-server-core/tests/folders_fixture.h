// Test fixtures of the server's core: the shared scratch folders, files and log capture, and a
// known-folder layer pointing into a scratch folder. The server's own tests use them too.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "hl/test_support/files.h"
#include "hl/test_support/log_capture.h"
#include "hl/test_support/scratch.h"

namespace hl::server::testing {

namespace fs = std::filesystem;

using hl::test_support::LogCapture;
using hl::test_support::read_file;
using hl::test_support::ScopedLogCapture;
using hl::test_support::ScratchDir;
using hl::test_support::write_file;

// Local and Roaming folders inside a scratch folder, installed for the test's duration.
class FoldersFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    local = scratch.path() / "Local";
    roaming = scratch.path() / "Roaming";
    fs::create_directories(local);
    fs::create_directories(roaming);
    install(local, roaming);
  }
  void TearDown() override { hl::test_support::restore_known_folders(); }

  void install(std::optional<fs::path> l, std::optional<fs::path> r) {
    hl::test_support::use_known_folders(std::move(l), std::move(r));
  }

  ScratchDir scratch;
  fs::path local, roaming;
};

}  // namespace hl::server::testing
