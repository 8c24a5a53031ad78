// URL splitting: the parts of data "url" as data "$protocol", "$domain", "$path", "$params".
#pragma once

#include "hl/models/event.h"

namespace hl::transform {

// Reads the text under data "url" as a URL, or, when it looks like a bare host with an
// optional port and path (www.example.com/page), as if "http://" stood before it with an
// empty "$protocol". On success writes the scheme, the host without leading "www." labels
// (the scheme when there is no host), the path and the query (without '?') into the data;
// a missing or non-text "url", or a text that is not a URL either way, changes nothing.
void split_url_events(models::Event& event);

}  // namespace hl::transform
