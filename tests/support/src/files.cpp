/*
 * Moves whole files between disk and strings in binary mode, so no line ending is translated on
 * Windows.
 */
#include "hl/test_support/files.h"

#include <fstream>
#include <sstream>

namespace hl::test_support {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  // A bare name such as "a.txt" has no parent folder to create.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace hl::test_support
