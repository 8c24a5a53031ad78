// Size-based rotation of a program's log file at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "hl/platform/system.h"  // format_local_time, for the stamps

namespace hl::platform {

// Whether `name` is a rotated copy of the log file `log_name` ("<stem>.<anything>.log").
bool is_rotated_copy(std::string_view name, std::string_view log_name);

// How old copies are pruned: every regular file beyond the kept ones, a failed deletion noted
// as a warning; or every entry so named, the first failed deletion ending the rotation with
// its error.
enum class Pruning { RegularFilesWarn, StopAtFirstFailure };

struct RotationOutcome {
  bool rotated = false;
  // Rotated copies that could not be deleted, one text each; the rotation itself stands.
  std::vector<std::string> warnings;
};

// When the file at `path` is larger than `limit` bytes: renames it to
// "<stem>.<local %Y-%m-%d_%H-%M-%S>.log" beside it ("-2", "-3", ... before ".log" when that name
// is taken, never replacing a file) and deletes the regular-file copies beyond the `keep`
// newest by modification time (see Pruning). A missing file is no error; a failed rename or
// listing is.
tl::expected<RotationOutcome, std::string> rotate_log_if_large(const std::filesystem::path& path, uint64_t limit,
                                                               size_t keep, Pruning pruning = Pruning::RegularFilesWarn);

}  // namespace hl::platform
