// libFuzzer target: the input is a query program, lexed, parsed and run over one day against
// a small stand-in datastore. Any crash, leak, sanitizer report, stall or runaway allocation
// is a fault; every outcome the language reports is a value or a QueryError.
//
// Build with CC=clang CXX=clang++ -DHL_BUILD_FUZZ=ON -DHL_BUILD_TESTS=OFF and
// CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined so that the libraries are
// instrumented too; run with -dict=fuzz/fuzz_query.dict.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hl/models/bucket.h"
#include "hl/models/timeinterval.h"
#include "hl/query/datastore_access.h"
#include "hl/query/interpret.h"
#include "hl/query/parser.h"

namespace {

using hl::models::DateTime;
using hl::models::Duration;
using hl::models::Event;
using hl::models::Json;

Event make_event(int64_t offset_secs, int64_t duration_secs, Json data) {
  Event e;
  e.id = offset_secs;
  e.timestamp = DateTime::from_parts(946684800 + offset_secs, 0);
  e.duration = Duration::from_secs(duration_secs);
  e.data = std::move(data);
  return e;
}

class FuzzDatastore : public hl::query::DatastoreAccess {
 public:
  FuzzDatastore() {
    for (const char* id : {"window_host", "window_host2", "afk_host", "web_host"}) {
      hl::models::Bucket b;
      b.id = id;
      b.hostname = "host";
      buckets_[id] = b;
    }
    for (int i = 0; i < 40; ++i) {
      window_.push_back(make_event(i * 5, 4 + i % 3,
                                   {{"app", i % 2 ? "Code" : "Term"}, {"title", "t" + std::to_string(i % 5)}}));
    }
    afk_ = {make_event(0, 100, {{"status", "not-afk"}}), make_event(100, 100, {{"status", "afk"}})};
    web_ = {make_event(3, 50, {{"url", "https://www.example.com/a?b=c"}, {"title", "x"}})};
  }

  hl::Result<std::vector<Event>, hl::datastore::DatastoreError> get_events(
      const std::string& bucket_id, std::optional<DateTime>, std::optional<DateTime>,
      std::optional<uint64_t>) const override {
    if (bucket_id == "window_host") return window_;
    if (bucket_id == "afk_host") return afk_;
    if (bucket_id == "web_host") return web_;
    if (bucket_id == "window_host2") return hl::err(hl::datastore::DatastoreError::internal("unreadable"));
    return hl::err(hl::datastore::DatastoreError::no_such_bucket(bucket_id));
  }

  hl::Result<hl::datastore::BucketMap, hl::datastore::DatastoreError> get_buckets() const override {
    return buckets_;
  }

 private:
  hl::datastore::BucketMap buckets_;
  std::vector<Event> window_, afk_, web_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuzzDatastore store;
  static const auto period = *hl::models::TimeInterval::new_from_string("2000-01-01T00:00:00Z/2000-01-02T00:00:00Z");
  // Smaller than the server's limits so that the fuzzer's memory limit is never the first
  // to be reached; the checks are the same.
  static const hl::query::Limits limits{hl::query::kMaxValueDepth, 32u << 20, 128u << 20, hl::query::kMaxExprDepth};

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  hl::query::Lexer lexer(text);
  auto program = hl::query::parse(lexer);
  if (!program) {
    (void)program.error().text();
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  auto result = hl::query::interpret::run_program(std::move(*program), period, store, deadline, limits);
  if (!result) {
    (void)result.error().fmt();
    return 0;
  }
  (void)result->to_string();
  (void)std::move(*result).to_json_value();
  return 0;
}
