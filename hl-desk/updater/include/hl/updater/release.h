// The release description that the feed publishes, and the versions in it.
//
// The description is one JSON object:
//   {"version": "0.14.4", "notes": "...",
//    "packages": [{"target": "linux-x86_64", "url": "https://...", "size": N,
//                  "signature": "<Base64 of the minisign signature file>"}]}
// Unknown members are ignored; "notes" may be absent or null.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/result.h"

namespace hl::updater {

// The package target of this build, and what its package is: on Windows the installer itself
// (run to replace the program folder), elsewhere a zip of the program folder.
enum class PackageForm { FolderZip, Installer };
#if defined(_WIN32)
inline constexpr std::string_view kTarget = "windows-x86_64";
inline constexpr PackageForm kPackageForm = PackageForm::Installer;
#elif defined(__x86_64__)
inline constexpr std::string_view kTarget = "linux-x86_64";
inline constexpr PackageForm kPackageForm = PackageForm::FolderZip;
#elif defined(__aarch64__)
inline constexpr std::string_view kTarget = "linux-aarch64";
inline constexpr PackageForm kPackageForm = PackageForm::FolderZip;
#else
inline constexpr std::string_view kTarget = "linux-unknown";
inline constexpr PackageForm kPackageForm = PackageForm::FolderZip;
#endif

// A semantic version: MAJOR.MINOR.PATCH with an optional pre-release and build part.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers after '-'
  std::string build;             // after '+'; never compared

  // Precedence by the semantic versioning rules (a pre-release sorts before its release).
  std::strong_ordering operator<=>(const Version& o) const;
  bool operator==(const Version& o) const { return (*this <=> o) == 0; }
};

// Reads "1.2.3", "1.2.3-rc.1", "1.2.3+build"; one leading "v" is allowed. Numbers have no
// leading zeros. The error names the text.
Result<Version, std::string> parse_version(std::string_view text);

struct Package {
  std::string target;
  std::string url;
  uint64_t size = 0;
  std::string signature;  // Base64 of the signature file, as published
};

struct Release {
  std::string version;               // as published
  Version parsed;
  std::optional<std::string> notes;  // absent or null: none
  Package package;                   // the one for `target`
};

// Reads the description and picks the package of `target`. Every failure (not JSON, a member
// missing or of the wrong type, an unparsable version, no package for the target) is an error
// with a text fit for "Failed to check for updates: {}".
Result<Release, std::string> parse_release(std::string_view json, std::string_view target = kTarget);

}  // namespace hl::updater
