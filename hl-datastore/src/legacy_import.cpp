// Import of the older server's database. NOT BUILT YET: the hook imports nothing and reports
// success, so an older database is left unread.
#include "legacy_import.h"

namespace hl::datastore {

hl::Result<void, LegacyImportFailed> legacy_import_on_open(SqlStore&, sqlite::Connection&,
                                                           const std::optional<std::filesystem::path>&, bool) {
  // Does nothing yet.
  return {};
}

}  // namespace hl::datastore
