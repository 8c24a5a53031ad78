// The parsed command line with the resolved profile, and its process-wide copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hl/models/product.h"

namespace hl::desk {

// The parsed command line with the resolved profile.
struct CliArgs {
  bool testing = false;  // the resolved profile is "testing"
  bool verbose = false;
  std::optional<uint16_t> port;
  bool daemon = false;
  bool mini = false;
  std::string profile = std::string(models::kDefaultProfile);

  bool operator==(const CliArgs&) const = default;
};

// Stores the record once; a second call stops the program ("CLI args already set").
void set_cli_args(CliArgs args);
// The stored record; the default record is stored first when nothing was stored.
const CliArgs& cli_args();

}  // namespace hl::desk
