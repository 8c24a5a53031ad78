// Text forms of operating-system errors.
#include "hl/models/os_error.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "hl/models/debug_text.h"

namespace hl::models {

namespace {
// Turns errno values and std::error_code into messages, plain or with the number appended, and
// into a debug form that adds a kind. An installable process-wide function can replace the text of
// system-category codes; otherwise the text comes from strerror or the code's own category.
constinit std::atomic<SystemErrorText> system_error_text{nullptr};

// Null means "use the default text". Other categories never reach the installed function, since
// the same number means something else there.
SystemErrorText installed_text(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return nullptr;
  return system_error_text.load(std::memory_order_acquire);
}
}  // namespace

// Release pairs with the acquire load above, so data prepared before installing is visible to
// threads that call the function. Passing null restores the default.
void set_system_error_text(SystemErrorText text) { system_error_text.store(text, std::memory_order_release); }

std::string os_error(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

std::string os_error(const std::error_code& ec) {
  if (SystemErrorText text = installed_text(ec)) return fmt::format("{} (os error {})", text(ec.value()), ec.value());
  // Other categories' values are not errno numbers, so they get their own message without the
  // suffix.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os_error(ec.value());
  return ec.message();
}

std::string os_error_text(const std::error_code& ec) {
  if (SystemErrorText text = installed_text(ec)) return text(ec.value());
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
    // On Linux EAGAIN has this same value, so it is covered too; a separate case for it would not
    // compile.
    case EWOULDBLOCK: kind = "WouldBlock"; break;
    case EINTR: kind = "Interrupted"; break;
    case ENAMETOOLONG: kind = "InvalidFilename"; break;
    default: break;
  }
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", errnum, kind, debug_quoted(std::strerror(errnum)));
}

}  // namespace hl::models
