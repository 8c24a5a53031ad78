// The import routes POST /api/0/import (JSON body or multipart form): a BucketsExport
// document is loaded bucket by bucket; existing buckets get only the events they lack.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "endpoints/router.h"
#include "endpoints/util.h"
#include "hl/datastore/datastore.h"
#include "hl/models/bucket.h"
#include "hl/models/datetime.h"
#include "hl/models/event.h"
#include "hl/models/result.h"

namespace hl::server::endpoints {

void mount_import_routes(Router& router);

// The de-duplication identity of an event: start, duration and data text (compact, members
// in byte order at every level).
struct DedupKey {
  int64_t duration_ns = 0;
  models::DateTime timestamp;
  std::string data_text;

  friend bool operator==(const DedupKey&, const DedupKey&) = default;
};

struct DedupKeyHash {
  size_t operator()(const DedupKey& key) const;
};

hl::Result<DedupKey, HttpErrorJson> encode_dedup_key(const models::Event& event);

// Creates each bucket of the document, or merges its events into the bucket of that id.
// The first failure ends the import; buckets done before it stay. `reread(name)` gives the
// events of the document's bucket `name` as they were read, for a bucket that another
// request created meanwhile (the document's own copy went to the creation attempt).
hl::Result<void, HttpErrorJson> import_buckets(
    const datastore::Datastore& datastore, models::BucketsExport document,
    const std::function<std::vector<models::Event>(const std::string& name)>& reread);

}  // namespace hl::server::endpoints
