// Windows: the data files that the programs carry beside their executable, which the libraries
// would otherwise look for in places of their own: ICU's data archive and the time-zone
// database (the IANA files with the Windows zone names).
#include <date/tz.h>
#include <unicode/putil.h>

#include "win.h"

namespace hl::platform::win {

namespace {

// Done before main, so that every program and test program has it before its first use.
struct ProgramData {
  ProgramData() {
    std::wstring own(MAX_PATH, L'\0');
    DWORD n;
    while ((n = ::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()))) == own.size())
      own.resize(own.size() * 2);
    own.resize(n);
    const std::filesystem::path folder = std::filesystem::path(own).parent_path();
    // An ICU_DATA of the environment wins, as ICU itself would have it.
    if (::GetEnvironmentVariableW(L"ICU_DATA", nullptr, 0) == 0) u_setDataDirectory(utf8(folder.native()).c_str());
    date::set_install(utf8((folder / L"tzdata").native()));
  }
};

}  // namespace

void prepare_program_data() { static ProgramData once; }

}  // namespace hl::platform::win
