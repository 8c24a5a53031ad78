// What the Windows end-to-end tests share: the programs' folder, a clean product folder in the
// wine prefix's profile and hl-desk's log there, a program folder of a test's own, and a few
// calls of the server API.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "hl/platform/known_folders.h"
#include "hl/test_support/files.h"
#include "hl/test_support/net.h"
#include "hl/test_support/program.h"

namespace hl::e2e {

namespace fs = std::filesystem;

inline fs::path bin_dir() { return fs::path(HL_BIN_DIR); }

// Removes the product's folders from the profile's LocalAppData and RoamingAppData now and
// at the end of the test: each test starts as a first run.
class CleanProfile {
 public:
  CleanProfile() { clear(); }
  ~CleanProfile() { clear(); }
  CleanProfile(const CleanProfile&) = delete;
  CleanProfile& operator=(const CleanProfile&) = delete;

 private:
  static void clear() {
    const auto k = platform::known_folders();
    std::error_code ec;
    for (const auto& folder : {k->local_app_data(), k->roaming_app_data()})
      if (folder) fs::remove_all(*folder / "hourloom", ec);
  }
};

// The product's folder in the profile's LocalAppData.
inline fs::path local_product_folder() { return *platform::known_folders()->local_app_data() / "hourloom"; }

// What hl-desk has logged so far ("" before its log exists).
inline std::string desk_log() {
  std::error_code ec;
  const fs::path file = local_product_folder() / "Logs" / "hl-desk" / "hl-desk.log";
  return fs::exists(file, ec) ? test_support::read_file(file) : std::string();
}

// A program folder below `home` holding `programs` (file names in bin_dir()) and the files they
// read beside them: ICU's data and the time-zone database.
inline fs::path program_folder(const test_support::TempHome& home, std::initializer_list<const char*> programs) {
  const fs::path dir = home.root / "programs";
  fs::create_directories(dir);
  auto place = [&](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  };
  for (const char* p : programs) place(bin_dir() / p, dir / p);
  for (const auto& entry : fs::directory_iterator(bin_dir()))
    if (entry.path().extension() == ".dat") place(entry.path(), dir / entry.path().filename());
  fs::copy(bin_dir() / "tzdata", dir / "tzdata", fs::copy_options::recursive);
  return dir;
}

// RFC 3339 time `i` seconds after 2024-01-01T00:00:00Z (i below one day).
inline std::string stamp(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2024-01-01T%02d:%02d:%02d.000000Z", i / 3600, (i / 60) % 60, i % 60);
  return buf;
}

inline int post(uint16_t port, const std::string& target, const nlohmann::json& body) {
  return test_support::http(port, "POST", target, {"Content-Type: application/json"}, body.dump()).status;
}

inline int create_bucket(uint16_t port, const std::string& id) {
  return post(port, "/api/0/buckets/" + id, {{"client", "e2e"}, {"type", "test"}, {"hostname", "e2e-host"}});
}

inline int heartbeat(uint16_t port, const std::string& id, int i) {
  return post(port, "/api/0/buckets/" + id + "/heartbeat?pulsetime=0",
              {{"timestamp", stamp(i)}, {"duration", 0.5}, {"data", {{"n", i}}}});
}

inline int insert(uint16_t port, const std::string& id, int i) {
  return post(port, "/api/0/buckets/" + id + "/events",
              nlohmann::json::array({{{"timestamp", stamp(i)}, {"duration", 0.5}, {"data", {{"n", i}}}}}));
}

inline std::optional<int64_t> count(uint16_t port, const std::string& id) {
  auto a = test_support::http(port, "GET", "/api/0/buckets/" + id + "/events/count");
  if (a.status != 200) return std::nullopt;
  return nlohmann::json::parse(a.body).get<int64_t>();
}

}  // namespace hl::e2e
