// Percent-encoding of path segments and form-urlencoded query pairs.
#pragma once

#include <string>
#include <string_view>

namespace hl::client {

// Appends "/" and the segment, escaping every byte that could end or change the segment.
void append_path_segment(std::string& path, std::string_view segment);

// Appends "key=value" in application/x-www-form-urlencoded form, after "&" unless `query` is
// empty: letters, digits and "*-._" stay, a blank becomes "+", everything else "%XX".
void append_form_pair(std::string& query, std::string_view key, std::string_view value);

}  // namespace hl::client
