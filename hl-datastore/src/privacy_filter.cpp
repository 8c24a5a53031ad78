// Privacy filters. NOT BUILT YET: reload loads no rules and apply passes every event through
// unchanged. Nothing is filtered until the rules are implemented here.
#include "privacy_filter.h"

namespace hl::datastore {

void privacy_filters_reload(SqlStore&, sqlite::Connection&, PrivacyRules&) {
  // Does not read the setting yet: the rule list stays as it is.
}

std::optional<models::Event> privacy_filters_apply(const PrivacyRules&, std::string_view, models::Event event) {
  // Does not filter yet: every event is stored as it came.
  return event;
}

}  // namespace hl::datastore
