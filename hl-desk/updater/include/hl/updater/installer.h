// The installer form of an update (Windows): the downloaded, verified installer is started
// through the system's shell and replaces the program folder once this process has ended.
//
// Its command line (the installer's own, packaging/windows/installer.nsi):
//   /S /WAITPID=<this process> /RUN=<hex> /D=<program folder>
// silent; wait for this process to end; then start the installed hl-desk.exe with the
// command-line tail that <hex> spells as UTF-16 code units, four hex digits each; the folder
// last and unquoted, as the installer reads it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/result.h"
#include "hl/updater/install.h"

namespace hl::updater {

// The UTF-16 code units of UTF-8 `text` as four lower-case hex digits each. An invalid sequence
// is one U+FFFD.
std::string utf16_hex(std::string_view text);

std::string installer_parameters(int pid, const std::vector<std::string>& restart_arguments,
                                 const std::filesystem::path& program_folder);

// Starts the installer at `installer` (kept on disk: it outlives this process) for
// `program_folder`. The error names the installer and the system's reason.
Result<InstallOutcome, std::string> start_installer(const std::filesystem::path& installer,
                                                    const std::filesystem::path& program_folder,
                                                    const std::vector<std::string>& restart_arguments);

}  // namespace hl::updater
