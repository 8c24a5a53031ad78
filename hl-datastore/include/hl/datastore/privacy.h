// Checking a privacy filter list before it is stored.
#pragma once

#include <string>
#include <string_view>

#include "hl/models/result.h"

namespace hl::datastore {

// Reads `json_text` as the datastore reads the setting "settings.privacy_filters" and checks
// every rule, disabled ones included. The error is the message that the datastore would log
// when loading it: "Failed to parse privacy filter rules: ..." for text that is not a rule
// list, else the first failing rule's message. A list that fails here would leave the
// datastore's previous rules in force, so a writer of the setting should refuse it.
hl::Result<void, std::string> validate_privacy_filters(std::string_view json_text);

}  // namespace hl::datastore
