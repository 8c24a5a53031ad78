// The updater's test fixture: a scratch root with an installed program folder, and an updater
// configuration that reads a loopback feed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "feed_fixture.h"
#include "hl/test_support/files.h"
#include "hl/test_support/scratch.h"
#include "hl/updater/updater.h"

namespace hl::updater::testing {

using test_support::read_file;
using test_support::write_file;

// An updater at version 0.14.3 of `folder` that reads `feed` with `key`, over HTTP and HTTPS,
// giving up on a stalled transfer after one second.
inline UpdaterConfig loopback_config(const FeedServer& feed, const SigningKey& key, const fs::path& folder) {
  UpdaterConfig c;
  c.endpoint = feed.url("/latest.json");
  c.pubkey = key.public_key_base64();
  c.current_version = "0.14.3";
  c.target = "linux-x86_64";
  c.form = PackageForm::FolderZip;  // on every system: the installer form's tests set their own
  c.program_folder = folder;
  c.policy.protocols = "http,https";
  c.policy.low_speed_time = std::chrono::seconds(1);
  return c;
}

// A scratch root per test with an installed program folder Programs/Hourloom in it.
class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::ScratchDir>("hl-updater");
    root_ = scratch_->path();
    folder_ = root_ / "Programs" / "Hourloom";
    reset_folder();
  }
  void TearDown() override { scratch_.reset(); }

  void reset_folder() {
    fs::remove_all(folder_);
    fs::remove_all(folder_.parent_path() / "Hourloom.old");
    write_file(folder_ / "hl-desk", "old program");
    write_file(folder_ / "share" / "marker.txt", "old");
  }
  // Everything beside the program folder, by name.
  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_.parent_path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The folder byte for byte as installed, and nothing left beside it.
  void expect_untouched() const {
    EXPECT_EQ(read_file(folder_ / "hl-desk"), "old program");
    EXPECT_EQ(read_file(folder_ / "share" / "marker.txt"), "old");
    EXPECT_EQ(siblings(), std::vector<std::string>{"Hourloom"});
  }

  std::unique_ptr<test_support::ScratchDir> scratch_;
  fs::path root_, folder_;
};

}  // namespace hl::updater::testing
