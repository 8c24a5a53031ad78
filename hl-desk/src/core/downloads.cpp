// Safe, non-colliding names for web-view downloads.
#include "hl/desk/downloads.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

#include <fmt/format.h>

#include "hl/models/os_error.h"
#include "hl/models/text.h"

namespace hl::desk::downloads {

namespace {

// Picks the path under which a web-view download is saved. choose_download_path() keeps just the
// file name of the proposal, refuses names with unsafe characters or reserved on Windows, then
// tries numbered variants until one is neither on disk nor in the caller's set of claimed names.
// The chosen name is added to that set, so two downloads running at once get different paths
// before either file exists.
bool unsafe(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

bool reserved_base(const std::string& name) {
  // The part before the first dot counts, in either case: "con.txt" and "com1.tar.gz" are refused,
  // "COM0" and "console.txt" pass.
  std::string base = name.substr(0, name.find('.'));
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
    return true;
  return false;
}

// The longest start of `s` of at most `room` bytes that ends on a character boundary.
std::string cut(const std::string& s, size_t room) {
  if (s.size() <= room) return s;
  size_t end = room;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string unicode_upper(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

hl::Result<fs::path, std::string> choose_download_path(std::set<std::string>& claimed, const fs::path& folder,
                                                       const fs::path& proposed) {
  if (!folder.is_absolute()) return hl::err(std::string("Downloads directory must be absolute"));
  const std::string name = proposed.filename().string();
  if (name.empty() || name == "." || name == ".." || !models::valid_utf8(name))
    return hl::err(std::string("Download has no filename"));
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
  // Steps by whole code points, as characters beyond U+FFFF take two units.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
    if (unsafe(static_cast<char32_t>(u.char32At(i)))) return hl::err(std::string("Download filename contains unsafe characters"));
  if (reserved_base(name) || name.back() == ' ' || name.back() == '.')
    return hl::err(std::string("Download filename is reserved on Windows"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return hl::err(models::os_error_text(ec));

  const size_t dot = name.rfind('.');
  // A leading dot starts no extension: ".bashrc" becomes ".bashrc (1)", while "a.tar.gz" becomes
  // "a.tar (1).gz".
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  fs::path candidate = folder / name;
  for (uint32_t n = 1;; ++n) {
    // Claims are compared in upper case, so "A.txt" and "a.txt" collide even where the file system
    // tells them apart.
    const std::string key = unicode_upper(candidate.filename().string());
    // The link itself is looked at, so one with a missing target still counts as taken.
    const fs::file_status st = fs::symlink_status(candidate, ec);
    // A name too long for the file system cannot be saved: on to the shortened, numbered one.
    const bool too_long = ec == std::errc::filename_too_long;
    // The type is tested and not `ec`, since `ec` may also be set for a name that is simply
    // absent.
    if (st.type() == fs::file_type::none && !too_long) return hl::err(models::os_error_text(ec));
    const bool exists = too_long || st.type() != fs::file_type::not_found;
    if (!exists && !claimed.count(key)) {
      claimed.insert(key);
      return candidate;
    }
    const std::string suffix = fmt::format(" ({}){}", n, ext);
    if (suffix.size() > 255) return hl::err(std::string("Download extension is too long"));
    // Keeps the name within 255 bytes: " (1).pdf" takes 8, leaving 247 for the stem.
    const std::string kept = cut(stem, 255 - suffix.size());
    if (kept.empty()) return hl::err(std::string("Download filename has no room for a collision suffix"));
    candidate = folder / (kept + suffix);
    if (n == UINT32_MAX) return hl::err(std::string("Too many existing downloads"));
  }
}

}  // namespace hl::desk::downloads
