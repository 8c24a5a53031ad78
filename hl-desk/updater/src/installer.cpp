// Starting a verified installer with the command line it reads.
#include "hl/updater/installer.h"

#include <fmt/format.h>

#include "hl/models/os_error.h"
#include "hl/models/text.h"
#include "hl/platform/install.h"
#include "hl/platform/path_text.h"
#include "hl/platform/quoted_argument.h"
#include "hl/platform/system.h"

namespace hl::updater {

namespace fs = std::filesystem;

namespace {

// Builds the command line for a downloaded installer and starts it through the shell.
// start_installer normalizes the program folder, installer_parameters joins the restart arguments
// and passes them on as hexadecimal UTF-16 units, and the outcome names the program's path inside
// that folder. When the start fails, the installer file is deleted and the error is returned.
void append_unit(std::string& out, uint32_t unit) { out += fmt::format("{:04x}", unit); }

uint32_t code_point(std::string_view s, size_t i, size_t len) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

}  // namespace

std::string utf16_hex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t len = models::utf8_sequence_length(text, i);
    if (len == 0) {
      // A byte that starts no valid sequence becomes U+FFFD and only that byte is skipped, so
      // decoding resumes at the next one.
      append_unit(out, 0xfffd);
      ++i;
      continue;
    }
    const uint32_t cp = code_point(text, i, len);
    if (cp >= 0x10000) {
      // Beyond U+FFFF two surrogates are needed: U+1F600 less 0x10000 is 0xf600, which gives d83d
      // and de00.
      append_unit(out, 0xd800 + ((cp - 0x10000) >> 10));
      append_unit(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      append_unit(out, cp);
    }
    i += len;
  }
  return out;
}

std::string installer_parameters(int pid, const std::vector<std::string>& restart_arguments,
                                 const fs::path& program_folder) {
  std::string tail;
  for (const std::string& a : restart_arguments) {
    if (!tail.empty()) tail += ' ';
    tail += platform::quoted_argument(std::string_view(a));
  }
  const fs::path folder = fs::path(program_folder).make_preferred();
  const std::string folder_text = platform::path_utf8(folder).value_or(folder.string());
  // Hex keeps the quotes and blanks of the restart arguments out of this line. The folder is
  // unquoted, so it has to stay last.
  return fmt::format("/S /WAITPID={} /RUN={} /D={}", pid, utf16_hex(tail), folder_text);
}

Result<InstallOutcome, std::string> start_installer(const fs::path& installer, const fs::path& program_folder,
                                                    const std::vector<std::string>& restart_arguments) {
  fs::path folder = program_folder.lexically_normal();
  // Normalizing keeps a trailing separator, which leaves the filename empty; the parent path is
  // then the same folder without it.
  if (!folder.has_filename()) folder = folder.parent_path();
  const std::string parameters = installer_parameters(platform::process_id(), restart_arguments, folder);
  if (auto e = platform::open_with_shell(installer, parameters)) {
    std::error_code ignored;
    fs::remove(installer, ignored);
    return hl::err(fmt::format("Cannot start the installer {}: {}", installer.string(), models::os_error_text(e)));
  }
  InstallOutcome out;
  out.program = folder / (std::string(kProgramName) + ".exe");
  out.installer_started = true;
  return out;
}

}  // namespace hl::updater
