// What src/posix/program.cpp and src/windows/program.cpp give the shared part.
#pragma once

#include <string>
#include <vector>

namespace hl::test_support::detail {

// This process's environment, "NAME=value" entries in UTF-8.
std::vector<std::string> environment();

}  // namespace hl::test_support::detail
