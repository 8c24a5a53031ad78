// What the runs of one program over several periods share: work whose outcome does not depend
// on the period. A query's periods run side by side, so everything here is safe to use from
// several threads at once.
#pragma once

#include "hl/transform/classify.h"

namespace hl::query {

struct SharedWork {
  // The data each data text became under a set of categorize classes.
  transform::CategorizeMemo categorize;
};

}  // namespace hl::query
