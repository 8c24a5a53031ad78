// What installing a program folder in place and starting the installed program again need of
// the system: durable writes of a folder tree, the swap of two folders, a check that a folder
// can be written, replacing this process by another program, and starting an installer.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace hl::platform {

// fsyncs the file or folder at `path` (opened without following a final link).
std::error_code sync_path(const std::filesystem::path& path);

// fsyncs every regular file and folder below `root`, `root` last.
std::error_code sync_tree(const std::filesystem::path& root);

// Swaps the two names atomically (renameat2 with RENAME_EXCHANGE): afterwards `a` names what
// `b` named and the other way round. Both must exist on the same file system. The error is
// std::errc::not_supported (or invalid_argument) when the file system cannot exchange.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Renames `from` to `to`, failing with file_exists instead of replacing an existing `to`.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether this process may create and remove entries in the folder (access W_OK|X_OK).
bool folder_writable(const std::filesystem::path& folder);

// Creates a fresh folder named `<prefix>XXXXXX` (mkdtemp), mode 0700.
tl::expected<std::filesystem::path, std::error_code> make_unique_folder(const std::string& prefix);

// Creates a fresh file named `<prefix>XXXXXX<suffix>` exclusively (mode 0600) and returns its
// open descriptor (close-on-exec) with its path.
struct UniqueFile {
  int fd = -1;
  std::filesystem::path path;
};
tl::expected<UniqueFile, std::error_code> make_unique_file(const std::string& prefix, const std::string& suffix);

// Replaces this process by `program` with `args` (args[0] included) and the current
// environment. Every descriptor above standard error is marked close-on-exec first, so that
// locks, sockets and pipes of this process do not reach the new one. Returns only on failure.
std::error_code exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts `file` through the system's shell with the verb "open" (an installer, on Windows) and
// the command-line tail `parameters` as it is, without waiting for it: it runs on its own and
// may outlive this process. Windows only; elsewhere std::errc::not_supported.
std::error_code open_with_shell(const std::filesystem::path& file, const std::string& parameters);

// The resolved path of this process's executable (/proc/self/exe).
tl::expected<std::filesystem::path, std::error_code> own_executable();

}  // namespace hl::platform
