// The settings routes under /api/0/settings: named JSON values stored under "settings.<key>".
#pragma once

#include "endpoints/router.h"

namespace hl::server::endpoints {

void mount_settings_routes(Router& router);

}  // namespace hl::server::endpoints
