// The threads that run queries, of lower scheduling priority than the datastore worker and the
// transport, so that a processor kept busy by long queries still serves writes at once.
#pragma once

#include <cstddef>
#include <functional>

namespace hl::server::endpoints {

// Runs `work` on one of the query threads and returns when it has run; an exception it
// throws is thrown here. The threads start on first use, each lowering its own priority
// once; they stop at the end of the program.
void run_on_query_thread(const std::function<void()>& work);

// Runs work(0) to work(n - 1), each once, on the calling thread and on query threads that
// are free meanwhile, and returns when all have run. The first exception one of them threw
// is thrown here after that. Called from a query thread, it never waits for a busy pool: the
// caller runs whatever no other thread took.
void run_side_by_side(size_t n, const std::function<void(size_t)>& work);

}  // namespace hl::server::endpoints
