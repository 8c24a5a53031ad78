// Configured module arguments: the word splitter for argument strings and the table of
// arguments per module built from [module_args] and [autostart] modules.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hl/desk/config_edit.h"
#include "hl/models/result.h"

namespace hl::desk::manager {

// Splits `text` into words by the word and quoting rules of the POSIX shell, expanding
// nothing. The only error is "missing closing quote".
hl::Result<std::vector<std::string>, std::string> split_args(std::string_view text);

// Module name -> configured argument list. [module_args] entries first, then full
// [autostart] entries, which replace them; empty strings store nothing. A string that
// cannot be split is logged and stores an empty list.
std::map<std::string, std::vector<std::string>> build_arg_table(const std::map<std::string, std::string>& module_args,
                                                                const std::vector<ModuleEntry>& autostart);

}  // namespace hl::desk::manager
