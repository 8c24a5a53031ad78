// Small request and marker records: the bulk-delete body and the recovery choice.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hl/models/json.h"
#include "hl/models/result.h"

namespace hl::models {

struct BulkDeleteRequest {
  std::vector<int64_t> ids;
  static Result<BulkDeleteRequest, JsonError> deserialize(std::string_view json_text);
};

// The choice recorded by the server's database recovery (a marker file).
struct RecoverySources {
  std::string chosen_database;
  std::string local_backup;
  std::string roaming_backup;
  std::optional<std::string> roaming_original;

  static Result<RecoverySources, JsonError> deserialize(std::istream& in);
  std::string to_json_text() const;
};

}  // namespace hl::models
