// What src/posix/program.cpp and src/windows/program.cpp give the shared part.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hl/test_support/program.h"

namespace hl::test_support::detail {

// This process's environment, "NAME=value" entries in UTF-8.
std::vector<std::string> environment();

// The environment variables the system's temporary folder is read from.
std::vector<const char*> temporary_folder_variables();

// Fresh files in `home` for one run's standard output and error.
std::pair<std::filesystem::path, std::filesystem::path> output_files(const TempHome& home);

}  // namespace hl::test_support::detail
