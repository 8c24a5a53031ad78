// Test helpers of hl-desk: the shared fixtures (files, environment variables for one scope, log
// capture) and a scratch folder with the known folders inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "hl/test_support/files.h"
#include "hl/test_support/log_capture.h"
#include "hl/test_support/scratch.h"

namespace hl::desk::testing {

namespace fs = std::filesystem;

using hl::test_support::LogCapture;
using hl::test_support::read_file;
using hl::test_support::ScopedEnv;
using hl::test_support::ScopedLogCapture;
using hl::test_support::kCanMakeLinks;
using hl::test_support::kNoLinksReason;
using hl::test_support::write_file;

// Whether an environment variable can hold bytes that are not UTF-8: Windows keeps the
// environment as UTF-16, so such bytes arrive there as U+FFFD.
#ifdef _WIN32
inline constexpr bool kNonUtf8Environment = false;
#else
inline constexpr bool kNonUtf8Environment = true;
#endif

// A fresh folder per test with Local and Roaming below it, installed as the known folders.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local = root / "Local";
    roaming = root / "Roaming";
    fs::create_directories(local);
    fs::create_directories(roaming);
    install(local);
  }
  void TearDown() override { hl::test_support::restore_known_folders(); }
  void install(std::optional<fs::path> local_folder) {
    hl::test_support::use_known_folders(std::move(local_folder), roaming, root);
  }

 private:
  hl::test_support::ScratchDir scratch_{"hl-desk-test"};

 protected:
  fs::path root = scratch_.path(), local, roaming;
  ScopedEnv profile_{"HL_PROFILE", std::nullopt};
};

}  // namespace hl::desk::testing
