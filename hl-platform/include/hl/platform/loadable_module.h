// Code opened at run time: a shared object beside the program, found by name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl::platform {

// The file name of the loadable module `name` on this system ("lib<name>.so").
std::string module_file_name(std::string_view name);

// Opens the module file (every symbol bound now; it stays open for the life of the process)
// and returns the address of its symbol `symbol`. The error text is the system's.
hl::Result<void*, std::string> module_symbol(const std::filesystem::path& file, const char* symbol);

}  // namespace hl::platform
