// Loadable modules with dlopen.
#include "hl/platform/loadable_module.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace hl::platform {

// Builds a library's file name and looks up one symbol in a library file; failures come back as
// text, from dlerror where it has any.
std::string module_file_name(std::string_view name) { return fmt::format("lib{}.so", name); }

hl::Result<void*, std::string> module_symbol(const std::filesystem::path& file, const char* symbol) {
  // Never closed: a toolkit once started cannot be unloaded.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return hl::err(std::string(why ? why : "cannot open " + file.string()));
  }
  ::dlerror();
  void* address = ::dlsym(module, symbol);
  // A symbol whose value is null also counts as missing; dlerror then has no message and the
  // fallback text is used.
  if (!address) {
    const char* why = ::dlerror();
    return hl::err(std::string(why ? why : fmt::format("{}: no symbol {}", file.string(), symbol)));
  }
  return address;
}

}  // namespace hl::platform
