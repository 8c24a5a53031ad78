// The threads that run queries, of lower scheduling priority than the datastore worker and the
// transport, so that a processor kept busy by long queries still serves writes at once.
#pragma once

#include <functional>

namespace hl::server::endpoints {

// Runs `work` on one of the query threads and returns when it has run; an exception it
// throws is thrown here. The threads start on first use, each lowering its own priority
// once; they stop at the end of the program.
void run_on_query_thread(const std::function<void()>& work);

}  // namespace hl::server::endpoints
