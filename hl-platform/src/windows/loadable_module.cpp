// Loadable modules with LoadLibraryExW: a DLL beside the program.
#include "hl/platform/loadable_module.h"

#include <fmt/format.h>

#include "hl/models/os_error.h"

#include "win.h"

namespace hl::platform {

std::string module_file_name(std::string_view name) { return fmt::format("{}.dll", name); }

hl::Result<void*, std::string> module_symbol(const std::filesystem::path& file, const char* symbol) {
  // Never freed: a toolkit once started cannot be unloaded. The DLL's own dependencies are
  // looked for beside it.
  HMODULE module = ::LoadLibraryExW(win::system_path(file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    const std::error_code failed = win::last_error();  // before the path's conversion can set another
    return hl::err(fmt::format("cannot open {}: {}", file.string(), models::os_error_text(failed)));
  }
  void* address = reinterpret_cast<void*>(::GetProcAddress(module, symbol));
  if (address == nullptr) return hl::err(fmt::format("{}: no symbol {}", file.string(), symbol));
  return address;
}

}  // namespace hl::platform
