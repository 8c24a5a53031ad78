// libFuzzer target: the input is a request body for one of the REST API's JSON readers (the
// first byte picks the reader). Every outcome must be a record or a JsonError whose class
// (malformed or not fitting) is set; a record the server accepted must survive being written
// in the server's own form and read back (an export must be importable, a stored setting
// readable), and equal what was read where the form is exact.
//
// Build with CC=clang CXX=clang++ -DHL_BUILD_FUZZ=ON -DHL_BUILD_TESTS=OFF, ideally with
// CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined; run with
// -dict=fuzz/fuzz_rest_bodies.dict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hl/models/bucket.h"
#include "hl/models/event.h"
#include "hl/models/json.h"
#include "hl/models/query.h"
#include "hl/models/requests.h"

namespace {

using hl::models::Bucket;
using hl::models::BucketsExport;
using hl::models::Event;
using hl::models::Json;
using hl::models::JsonError;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_error(const JsonError& e) {
  if (e.message.empty()) fail("empty error message", "");
  (void)e.text();
}

void check_event_round_trip(const Event& e) {
  std::string text = e.to_json_text();
  auto again = Event::deserialize(text);
  if (!again) fail("written event does not read back", text + " -> " + again.error().text());
  if (again->id != e.id || again->timestamp != e.timestamp || !hl::models::json_equal(again->data, e.data))
    fail("event changed in a round trip", text);
}

void check_bucket_round_trip(const Bucket& b) {
  std::string text = b.to_json_text();
  auto again = Bucket::deserialize(text);
  if (!again) fail("written bucket does not read back", text + " -> " + again.error().text());
  if (again->id != b.id || again->hostname != b.hostname || !hl::models::json_equal(again->data, b.data))
    fail("bucket changed in a round trip", text);
  if (b.events && (!again->events || again->events->size() != b.events->size()))
    fail("bucket events lost in a round trip", text);
  if (b.events)
    for (const Event& e : *b.events) check_event_round_trip(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0] % 7;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (selector) {
    case 0: {  // POST /api/0/buckets/<id>
      auto b = Bucket::deserialize(body);
      if (!b) return check_error(b.error()), 0;
      check_bucket_round_trip(*b);
      break;
    }
    case 1: {  // POST .../events
      auto list = Event::deserialize_list(body);
      if (!list) return check_error(list.error()), 0;
      for (const Event& e : *list) check_event_round_trip(e);
      break;
    }
    case 2: {  // POST .../heartbeat
      auto e = Event::deserialize(body);
      if (!e) return check_error(e.error()), 0;
      check_event_round_trip(*e);
      (void)e->calculate_endtime();
      break;
    }
    case 3: {  // POST /api/0/settings/<key>: stored compact, read back equal
      auto v = hl::models::parse_json(body);
      if (!v) return check_error(v.error()), 0;
      std::string stored = hl::models::to_json_text(*v);
      auto again = hl::models::parse_json(stored);
      if (!again) fail("stored setting does not read back", stored);
      if (hl::models::to_json_text(*again) != stored) fail("stored setting is not stable", stored);
      break;
    }
    case 4: {  // POST /api/0/query
      auto q = hl::models::Query::deserialize(body);
      if (!q) return check_error(q.error()), 0;
      for (const auto& p : q->timeperiods) {
        auto again = hl::models::TimeInterval::new_from_string(p.fmt());
        if (!again || *again != p) fail("period does not read back", p.fmt());
      }
      break;
    }
    case 5: {  // POST /api/0/import
      auto doc = BucketsExport::deserialize(body);
      if (!doc) return check_error(doc.error()), 0;
      std::string text = doc->to_json_text();
      auto again = BucketsExport::deserialize(text);
      if (!again) fail("written export does not read back", text + " -> " + again.error().text());
      for (const auto& [name, b] : doc->buckets) check_bucket_round_trip(b);
      break;
    }
    case 6: {  // POST .../events/delete
      auto r = hl::models::BulkDeleteRequest::deserialize(body);
      if (!r) return check_error(r.error()), 0;
      break;
    }
  }
  return 0;
}
