// Linux has no Run key.
#include "hl/platform/run_at_login.h"

namespace hl::platform {

namespace {
// Answers each read, write, delete and enabled query with not_supported and ignores the arguments,
// so a caller sees an error here and never an absent value or a plain false.
std::error_code none() { return std::make_error_code(std::errc::not_supported); }
}  // namespace

hl::Result<std::optional<std::string>, std::error_code> read_run_value(std::string_view) { return hl::err(none()); }
hl::Result<void, std::error_code> write_run_value(std::string_view, std::string_view) { return hl::err(none()); }
hl::Result<void, std::error_code> delete_run_value(std::string_view) { return hl::err(none()); }
hl::Result<bool, std::error_code> run_value_enabled(std::string_view) { return hl::err(none()); }

}  // namespace hl::platform
