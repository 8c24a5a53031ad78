// Privacy filters: the rules that drop or redact events before the worker stores them.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "hl/datastore/sqlite.h"
#include "hl/models/event.h"
#include "sql_store.h"

namespace hl::datastore {

// One compiled rule. Not built yet: no rule exists, so nothing is filtered.
struct PrivacyRule {};

// The worker's current rule list. The worker copies it as a snapshot at the start of every
// transaction and puts the snapshot back when the commit fails, so a copy must be cheap.
using PrivacyRules = std::shared_ptr<const std::vector<PrivacyRule>>;

// Reads "settings.privacy_filters" and replaces `rules` with what it holds; keeps `rules` and
// logs a warning when the setting cannot be read or parsed. Runs on the worker thread inside
// its open transaction.
void privacy_filters_reload(SqlStore& store, sqlite::Connection& conn, PrivacyRules& rules);

// The event as the rules would store it in `bucket_id` (redacted where a rule says so), or
// nullopt when a rule drops it.
std::optional<models::Event> privacy_filters_apply(const PrivacyRules& rules, std::string_view bucket_id,
                                                   models::Event event);

}  // namespace hl::datastore
