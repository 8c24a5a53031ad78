// Windows: the Run key through RegOpenKeyExW, RegQueryValueExW, RegSetValueExW and
// RegDeleteValueW. The list of start-up applications keeps its switch apart, as a binary value
// of the same name under Explorer\StartupApproved\Run whose first byte is odd when the entry
// is switched off.
#include "hl/platform/run_at_login.h"

#include <vector>

#include "win.h"

namespace hl::platform {

namespace {

constexpr wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovedKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// An open key, closed on every path.
class Key {
 public:
  // ERROR_FILE_NOT_FOUND (as no_such_file_or_directory) when the key is missing.
  std::error_code open(const wchar_t* path, REGSAM access) {
    const LSTATUS s = ::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, access, &key_);
    if (s != ERROR_SUCCESS) key_ = nullptr;
    return s == ERROR_SUCCESS ? std::error_code() : win::error(static_cast<DWORD>(s));
  }
  std::error_code create(const wchar_t* path, REGSAM access) {
    const LSTATUS s = ::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, access, nullptr, &key_, nullptr);
    if (s != ERROR_SUCCESS) key_ = nullptr;
    return s == ERROR_SUCCESS ? std::error_code() : win::error(static_cast<DWORD>(s));
  }
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

bool missing(std::error_code e) { return e == std::errc::no_such_file_or_directory; }

// The raw bytes and type of value `name`; nullopt when it is missing.
hl::Result<std::optional<std::pair<DWORD, std::vector<BYTE>>>, std::error_code> query(HKEY key, const std::wstring& name) {
  DWORD type = 0, size = 0;
  LSTATUS s = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data;
  while (s == ERROR_SUCCESS || s == ERROR_MORE_DATA) {  // more: it grew between the calls
    data.resize(size);
    s = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    if (s == ERROR_SUCCESS) {
      data.resize(size);
      return std::optional(std::pair(type, std::move(data)));
    }
  }
  if (s == ERROR_FILE_NOT_FOUND) return std::nullopt;
  return hl::err(win::error(static_cast<DWORD>(s)));
}

std::error_code delete_value(HKEY key, const std::wstring& name) {
  const LSTATUS s = ::RegDeleteValueW(key, name.c_str());
  if (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) return {};
  return win::error(static_cast<DWORD>(s));
}

}  // namespace

hl::Result<std::optional<std::string>, std::error_code> read_run_value(std::string_view name) {
  Key key;
  if (auto e = key.open(kRunKey, KEY_READ)) {
    if (missing(e)) return std::nullopt;
    return hl::err(e);
  }
  auto value = query(key.get(), win::wide(name));
  if (!value) return hl::err(value.error());
  if (!*value) return std::nullopt;
  const auto& [type, data] = **value;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return hl::err(std::make_error_code(std::errc::invalid_argument));
  std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return std::optional(win::utf8(text));
}

hl::Result<void, std::error_code> write_run_value(std::string_view name, std::string_view command) {
  const std::wstring n = win::wide(name), data = win::wide(command);
  {
    Key key;
    if (auto e = key.create(kRunKey, KEY_READ | KEY_WRITE)) return hl::err(e);
    const LSTATUS s = ::RegSetValueExW(key.get(), n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (s != ERROR_SUCCESS) return hl::err(win::error(static_cast<DWORD>(s)));
  }
  // An entry switched off earlier in the system's list is on again once it was written anew.
  Key approved;
  if (auto e = approved.open(kApprovedKey, KEY_SET_VALUE)) {
    if (missing(e)) return {};
    return hl::err(e);
  }
  if (auto e = delete_value(approved.get(), n)) return hl::err(e);
  return {};
}

hl::Result<void, std::error_code> delete_run_value(std::string_view name) {
  const std::wstring n = win::wide(name);
  for (const wchar_t* path : {kRunKey, kApprovedKey}) {
    Key key;
    if (auto e = key.open(path, KEY_READ | KEY_SET_VALUE)) {
      if (missing(e)) continue;
      return hl::err(e);
    }
    if (auto e = delete_value(key.get(), n)) return hl::err(e);
  }
  return {};
}

hl::Result<bool, std::error_code> run_value_enabled(std::string_view name) {
  auto command = read_run_value(name);
  if (!command) return hl::err(command.error());
  if (!*command) return false;
  Key approved;
  if (auto e = approved.open(kApprovedKey, KEY_READ)) {
    if (missing(e)) return true;
    return hl::err(e);
  }
  auto state = query(approved.get(), win::wide(name));
  if (!state) return hl::err(state.error());
  if (!*state || (*state)->second.empty()) return true;
  return ((*state)->second[0] & 1) == 0;
}

}  // namespace hl::platform
