// Known folders on Windows: SHGetKnownFolderPath (LocalAppData, RoamingAppData, Profile,
// Downloads), GetComputerNameExW with the physical DNS host name, GetTempPathW.
#include "hl/platform/known_folders.h"

#include <shlobj.h>

#include <mutex>

#include "win.h"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

// Finds the user's folders, the computer's name and the temporary folder. Per-user folders go
// through known_folder, which turns a failed or empty answer into nullopt. The class's methods
// pass that absence on, while the two free functions fall back to the current folder, so their
// callers get a path either way.
std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR found = nullptr;
  std::optional<fs::path> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found)) && found != nullptr && found[0] != L'\0')
    out = fs::path(std::wstring(found));
  ::CoTaskMemFree(found);
  return out;
}

}  // namespace

std::optional<fs::path> SystemKnownFolders::local_app_data() const { return known_folder(FOLDERID_LocalAppData); }

std::optional<fs::path> SystemKnownFolders::roaming_app_data() const { return known_folder(FOLDERID_RoamingAppData); }

std::optional<fs::path> SystemKnownFolders::home() const { return known_folder(FOLDERID_Profile); }

std::optional<fs::path> SystemKnownFolders::downloads() const {
  if (auto d = known_folder(FOLDERID_Downloads)) return d;
  // Without a registered Downloads folder the usual place under the profile is assumed; it is not
  // checked for existence.
  if (auto h = home()) return *h / "Downloads";
  return std::nullopt;
}

std::optional<std::string> SystemKnownFolders::computer_name() const {
  // The first call has no buffer and only reports the size needed, terminator included; the second
  // sets size to the length without it. For "pc1" that is 4, then 3, hence the resize below.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return std::nullopt;
  name.resize(size);
  return win::utf8(name);
}

fs::path temporary_folder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // Zero means failure, and a result beyond the buffer is the size needed, with no usable path in
  // buf.
  if (n == 0 || n > MAX_PATH + 1) return fs::path(L".");
  return fs::path(std::wstring(buf, n));
}

fs::path user_cache_folder() {
  if (auto local = known_folder(FOLDERID_LocalAppData)) return *local;
  return fs::path(L".");
}

}  // namespace hl::platform
