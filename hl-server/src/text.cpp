// UTF-8 checks, ASCII case mapping and the text forms of operating-system errors.
#include "text.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "hl/models/debug_text.h"
#include "hl/server/config.h"

namespace hl::server::text {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_seq(std::string_view s, size_t i) {
  // char may be signed; without the cast, bytes from 0x80 up could compare as negative.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // These bounds hold for the second byte only. The narrowed ones rule out overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4): E0 80 80 fails because 80 is below A0.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  // Must come before b(i + 1) is read: a sequence cut off by the end of the text counts as
  // invalid.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps a single byte, so that a valid character right after a broken sequence survives: E2
      // 82 41 becomes two U+FFFD and "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// substr cuts the count to what is there, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string os_error(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

std::string os_error(const std::error_code& ec) {
  // Other categories number their errors in their own way, and strerror would give an unrelated
  // text for them.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os_error(ec.value());
  return ec.message();
}

std::string os_error_debug(int errnum) {
  const char* kind = "Uncategorized";
  switch (errnum) {
    case ENOENT: kind = "NotFound"; break;
    case EACCES:
    case EPERM: kind = "PermissionDenied"; break;
    case EEXIST: kind = "AlreadyExists"; break;
    case ENOTDIR: kind = "NotADirectory"; break;
    case EISDIR: kind = "IsADirectory"; break;
    case EROFS: kind = "ReadOnlyFilesystem"; break;
    case ENOSPC: kind = "StorageFull"; break;
    case EINVAL: kind = "InvalidInput"; break;
    // EAGAIN has the same value on Linux, where a case of its own would be a duplicate label.
    case EWOULDBLOCK: kind = "WouldBlock"; break;
    case EINTR: kind = "Interrupted"; break;
    case ENAMETOOLONG: kind = "InvalidFilename"; break;
    default: break;
  }
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", errnum, kind, models::debug_quoted(std::strerror(errnum)));
}

}  // namespace hl::server::text
