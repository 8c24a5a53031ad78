// The updater's three steps over fetch, minisign and install.
#include "hl/updater/updater.h"

#include <fmt/format.h>

#include "hl/models/os_error.h"
#include "hl/platform/descriptors.h"
#include "hl/platform/install.h"
#include "hl/updater/installer.h"

namespace hl::updater {

namespace fs = std::filesystem;

// Checks for a newer release, downloads its package and hands it on for installation.
// Updater::create validates the configuration, check returns a release only if it is newer than
// the running version, and download stores, limits and verifies the package before returning it.
// DownloadedPackage owns the file on disk: a non-empty path_ means that its destructor, or an
// assignment over it, deletes the file. install takes the package by value and so ends that
// ownership.
DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
    // Emptying the source's path leaves one owner; otherwise the source's destructor would delete
    // the file just taken over.
    path_ = std::exchange(o.path_, {});
    size_ = o.size_;
  }
  return *this;
}

DownloadedPackage::~DownloadedPackage() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

namespace {

// Matches the address against a comma-separated list of schemes. The appended "://" keeps "http"
// from matching an https address. Case and blanks count, empty entries are skipped, and an empty
// list allows nothing.
bool allowed_scheme(const std::string& url, const std::string& protocols) {
  size_t start = 0;
  while (start <= protocols.size()) {
    size_t comma = protocols.find(',', start);
    std::string proto = protocols.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!proto.empty() && url.starts_with(proto + "://")) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

std::string too_large(uint64_t limit) {
  return fmt::format("Update package is larger than {} bytes", limit);
}

// Pure Ed25519 needs the whole message: the legacy "Ed" form maps the file.
Result<void, std::string> verify_whole_file(const PublicKey& key, const Signature& sig, const fs::path& path,
                                            uint64_t size) {
  auto map = platform::MappedFile::open(path, size);
  if (!map) return hl::err(fmt::format("Cannot read the downloaded package: {}", models::os_error_text(map.error())));
  return verify(key, sig, map->bytes());
}

}  // namespace

// Checks everything that can be checked without the network, so an Updater exists only with a
// parsed key, an allowed endpoint, a valid current version and a program folder. The error texts
// read config, so it is moved only at the end.
Result<Updater, std::string> Updater::create(UpdaterConfig config) {
  auto key = parse_public_key_base64(config.pubkey);
  if (!key) return hl::err(key.error());
  if (!allowed_scheme(config.endpoint, config.policy.protocols))
    return hl::err(fmt::format("the update endpoint {} is not an address of {}", config.endpoint, config.policy.protocols));
  auto current = parse_version(config.current_version);
  if (!current) return hl::err("the running version: " + current.error());
  if (config.program_folder.empty()) return hl::err(std::string("the program folder is unknown"));
  return Updater(std::move(config), *key, std::move(*current));
}

Result<std::optional<Release>, std::string> Updater::check() const {
  std::string body;
  const BodyFn collect = [&](std::span<const uint8_t> piece) -> Result<void, std::string> {
    // Tested before appending, so body never grows past the limit, however large the piece.
    if (body.size() + piece.size() > kMaxDescriptionBytes)
      return hl::err(fmt::format("release description is larger than {} bytes", kMaxDescriptionBytes));
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  };
  auto head = fetch(config_.endpoint, {"Accept: application/json"}, config_.policy, "Release description", {}, collect);
  if (!head) return hl::err(head.error());
  auto release = parse_release(body, config_.target);
  if (!release) return hl::err(release.error());
  // An equal or older version is a successful result with no release. A difference in build
  // metadata alone doesn't count as newer.
  if (!(release->parsed > current_)) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

Result<DownloadedPackage, std::string> Updater::download(const Release& release, const ChunkFn& on_chunk,
                                                         const FinishedFn& on_finished) const {
  const Package& pkg = release.package;
  // Both checked before a byte is fetched.
  auto sig = parse_signature_base64(pkg.signature);
  if (!sig) return hl::err(sig.error());
  if (!allowed_scheme(pkg.url, config_.policy.protocols))
    return hl::err(fmt::format("the package address {} is not an address of {}", pkg.url, config_.policy.protocols));
  // The smaller bound wins: a package described as 80 bytes with a configured maximum of 50 is
  // stopped at 50.
  const uint64_t limit = std::min(pkg.size, config_.max_package_bytes);

  auto file = platform::make_unique_file(download_prefix(config_.program_folder),
                                         config_.form == PackageForm::Installer ? ".exe" : ".zip");
  if (!file)
    return hl::err(fmt::format("Cannot store the download beside {}: {}", config_.program_folder.string(),
                               models::os_error_text(file.error())));
  // Deletes the partial or unverified file on each return below, until guard.path is cleared after
  // verification.
  struct RemoveOnError {
    fs::path path;
    ~RemoveOnError() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } guard{file->path};
  const int fd = file->fd;

  Blake2b512 hash;
  uint64_t received = 0;
  std::optional<uint64_t> content_length;
  const HeadFn on_head = [&](const ResponseHead& head) -> Result<void, std::string> {
    content_length = head.content_length;
    // Refuses an oversized download from its announced length alone. Without a length, the running
    // count in on_body is what enforces the limit.
    if (content_length && *content_length > limit)
      return hl::err(fmt::format("{} (the server announces {})", too_large(limit), *content_length));
    return {};
  };
  const BodyFn on_body = [&](std::span<const uint8_t> piece) -> Result<void, std::string> {
    // Comes before progress, hashing and writing: with a limit of 100 and 90 received, a piece of
    // 16 is refused and none of it is stored.
    if (received + piece.size() > limit) return hl::err(too_large(limit));
    if (on_chunk) on_chunk(piece.size(), content_length);
    received += piece.size();
    // Hashing the pieces as they arrive spares a prehashed signature a second read of the file.
    hash.update(piece);
    auto stored = platform::write_all(fd, std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    if (!stored) return hl::err(fmt::format("Cannot store the download: {}", models::os_error_text(stored.error())));
    return {};
  };
  auto head = fetch(pkg.url, {"Accept: application/octet-stream"}, config_.policy, "Download", on_head, on_body);
  // Closed before head is examined, so a failed fetch doesn't leak the descriptor. The result of
  // closing matters too, since a delayed write error may surface only here.
  const std::error_code closed = platform::close_descriptor(fd);
  if (!head) return hl::err(head.error());
  if (closed) return hl::err(fmt::format("Cannot store the download: {}", models::os_error_text(closed)));
  // Signals the end of the transfer, not success: the signature hasn't been checked yet.
  if (on_finished) on_finished();

  const Digest512 digest = hash.finish();
  auto verified = sig->prehashed ? verify(key_, *sig, digest) : verify_whole_file(key_, *sig, file->path, received);
  if (!verified) return hl::err(verified.error());
  // Hands the file over to the DownloadedPackage; with the path still set, the guard would delete
  // the verified file on return.
  guard.path.clear();
  return DownloadedPackage(file->path, received);
}

Result<InstallOutcome, std::string> Updater::install(DownloadedPackage package) const {
  // start_installer itself deletes the file if the start fails. In the other form package keeps
  // its path during the call, and its destructor cleans up afterwards.
  if (config_.form == PackageForm::Installer)
    return start_installer(package.release(), config_.program_folder, config_.restart_arguments);
  return install_package(package.path(), config_.program_folder, config_.unpack);
}

}  // namespace hl::updater
