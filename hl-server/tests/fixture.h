// Test fixtures of the server: those of its core (scratch folders, files, logs, a known-folder
// layer in a scratch folder) and the shared ports and raw HTTP.
#pragma once

#include "folders_fixture.h"
#include "hl/test_support/net.h"

namespace hl::server::testing {

using hl::test_support::free_port;
using hl::test_support::http;
using hl::test_support::HttpAnswer;

}  // namespace hl::server::testing
