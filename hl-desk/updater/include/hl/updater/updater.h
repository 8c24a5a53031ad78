// The updater: asks the feed for the release description, downloads the package of this
// target into a temporary file beside the program folder (hashing it on the way), verifies
// its minisign signature and installs it in place of the program folder (or, on Windows,
// starts it: the package is the installer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hl/models/result.h"
#include "hl/updater/fetch.h"
#include "hl/updater/install.h"
#include "hl/updater/minisign.h"
#include "hl/updater/release.h"

namespace hl::updater {

inline constexpr uint64_t kMaxPackageBytes = 256ull << 20;
inline constexpr uint64_t kMaxDescriptionBytes = 1ull << 20;

struct UpdaterConfig {
  std::string endpoint;  // the release description's address
  std::string pubkey;    // Base64 of the minisign public key file
  std::string current_version;
  std::string target = std::string(kTarget);
  std::filesystem::path program_folder;  // the folder of the running program, resolved at start
  FetchPolicy policy;                    // carries the CA file of test builds
  uint64_t max_package_bytes = kMaxPackageBytes;
  UnpackLimits unpack;
  PackageForm form = kPackageForm;
  // The installer form: the arguments (after the program's name) that the installer starts the
  // installed program with once it has replaced the folder.
  std::vector<std::string> restart_arguments;
};

// The package on disk, verified. Removes its file when it goes away.
class DownloadedPackage {
 public:
  DownloadedPackage() = default;
  DownloadedPackage(std::filesystem::path path, uint64_t size) : path_(std::move(path)), size_(size) {}
  DownloadedPackage(DownloadedPackage&& o) noexcept : path_(std::exchange(o.path_, {})), size_(o.size_) {}
  DownloadedPackage& operator=(DownloadedPackage&& o) noexcept;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();

  const std::filesystem::path& path() const { return path_; }
  // Gives up the file: it is no longer removed when this goes away.
  std::filesystem::path release() { return std::exchange(path_, {}); }
  uint64_t size() const { return size_; }

 private:
  std::filesystem::path path_;
  uint64_t size_ = 0;
};

// Called for every piece of the body before it is written, with its length and the content
// length of the response when it has one.
using ChunkFn = std::function<void(uint64_t length, std::optional<uint64_t> content_length)>;
// Called once after the last piece, before the signature is checked.
using FinishedFn = std::function<void()>;

class Updater {
 public:
  // Fails when the key does not read as a minisign public key, the endpoint is not an address
  // of an allowed protocol, the current version does not parse or the program folder is unknown.
  static Result<Updater, std::string> create(UpdaterConfig config);

  // nullopt: nothing newer than the running version.
  Result<std::optional<Release>, std::string> check() const;

  // Fetches the package (at most its declared size and at most max_package_bytes, refused at
  // once from Content-Length and while streaming), then calls `on_finished`, then verifies
  // the signature. Any error removes the temporary file.
  Result<DownloadedPackage, std::string> download(const Release& release, const ChunkFn& on_chunk,
                                                  const FinishedFn& on_finished) const;

  // The zip form: unpacks and swaps the verified package in; the package file is removed
  // afterwards. The installer form: starts the verified installer (installer.h), which waits
  // for this process to end; the caller then ends the program.
  Result<InstallOutcome, std::string> install(DownloadedPackage package) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, PublicKey key, Version current)
      : config_(std::move(config)), key_(key), current_(std::move(current)) {}
  UpdaterConfig config_;
  PublicKey key_;
  Version current_;
};

}  // namespace hl::updater
