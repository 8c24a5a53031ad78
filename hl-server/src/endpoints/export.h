// The download routes: GET /api/0/export, GET /api/0/buckets/<bucket_id>/export and
// GET /api/0/buckets/<bucket_id>/export/csv. The datastore writes the export into an
// anonymous staging file; a writer thread per download copies it into a pipe whose read end
// is the chunked response body.
#pragma once

#include <string>
#include <string_view>

#include "endpoints/router.h"

namespace hl::server::endpoints {

void mount_export_routes(Router& router);

// Control characters, '"', ';' and '\' become '_'; everything else stays.
std::string sanitize_file_name(std::string_view name);
// attachment; filename="<sanitised name>"
std::string content_disposition(std::string_view file_name);

}  // namespace hl::server::endpoints
