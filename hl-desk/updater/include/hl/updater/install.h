// Installing a verified package: the safe unpack of its zip into a fresh sibling of the
// program folder, and the swap of the two folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "hl/models/result.h"

namespace hl::updater {

namespace fs = std::filesystem;

struct UnpackLimits {
  uint64_t max_entries = 20'000;
  uint64_t max_total_bytes = 1ull << 30;  // unpacked
};

// The program a package must hold at its top.
inline constexpr std::string_view kProgramName = "hl-desk";

// Checks every entry of the zip at `zip` before anything is written: relative paths only,
// no "." or ".." segments, no backslashes, no links, devices, pipes or sockets, no setuid or
// setgid bits, no encryption, at most the limits, and `kProgramName` as a regular file at the
// top. Then writes the entries into the existing folder `dest` (empty but for the updater's
// mark), counting the bytes again while they are written. The error text says which entry or
// limit failed.
Result<void, std::string> unpack_package(const fs::path& zip, const fs::path& dest, const UnpackLimits& limits);

// The names used beside a program folder F: F.old (the previous install, kept until the next
// good start), F.update-XXXXXX (unpacking), .F.download-XXXXXX.zip (the package in transfer;
// .exe for an installer, which stays until the next good start).
// Folders of these names are removed only when they hold the updater's mark: a file
// `kMarkFile` holding `kMarkText`, written into each folder the updater makes or moves aside.
// Anyone may own a folder named F.old.
fs::path previous_install_folder(const fs::path& program_folder);
inline constexpr std::string_view kMarkFile = ".hl-desk-update";
inline constexpr std::string_view kMarkText = "Made by the hl-desk updater, which removes this folder.\n";
// A folder (not a link to one) holding the mark as a regular file.
bool made_by_updater(const fs::path& folder);
std::string staging_prefix(const fs::path& program_folder);
std::string download_prefix(const fs::path& program_folder);

struct InstallOutcome {
  fs::path program;  // the installed program, to start at restart
  bool exchanged = false;  // true: one atomic exchange; false: two renames
  // The installer form: the installer runs now and starts the program itself; this process
  // must end for it to replace the folder.
  bool installer_started = false;
};

// Unpacks `zip` beside `program_folder`, syncs it, and swaps it in: the old folder becomes
// F.old (a left-over F.old of the updater's is removed first; when an F.old of someone else's
// is in the way, the old folder stays under its staging name until the next good start). A
// folder that cannot be written is an error naming it. On any error the program folder is as
// it was and the staging folder is removed.
Result<InstallOutcome, std::string> install_package(const fs::path& zip, const fs::path& program_folder,
                                                    const UnpackLimits& limits);

// At a good start: removes the updater's F.old and staging folders and download files beside F.
void remove_previous_install(const fs::path& program_folder);

}  // namespace hl::updater
