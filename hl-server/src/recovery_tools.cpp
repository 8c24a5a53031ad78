// The datastore's file check, as the folder migration uses it.
#include "dirs_internal.h"
#include "hl/datastore/recovery.h"

namespace hl::server::dirs::internal {

hl::Result<void, std::string> quick_check_file(const std::filesystem::path& file) {
  auto r = datastore::quick_check_file(file);
  if (!r) return hl::err(r.error());
  return {};
}

}  // namespace hl::server::dirs::internal
