// What the runs of one program over several periods share: work whose outcome does not depend
// on the period. A query's periods run side by side, so everything here is safe to use from
// several threads at once.
#pragma once

#include "hl/datastore/data_table.h"
#include "hl/transform/classify.h"

namespace hl::query {

struct SharedWork {
  // The data objects of the stored texts the reads met: one object per text.
  datastore::DataTable data;
  // The class each data text got under a set of categorize classes.
  transform::CategorizeMemo categorize;
};

}  // namespace hl::query
