// Names of synced copies: the sanitised origin, the destination lookups and the origin sets.
#include <gtest/gtest.h>

#include "hl/sync/sync.h"
#include "sync_fixture.h"

namespace hl::sync {
namespace {

using namespace testing;
using datastore::Datastore;
using datastore::DatastoreMethod;

// Pins down how a synced copy gets its name and how its origin is read back. sanitize_origin is
// checked on its own first, since resolve_destination compares and builds ids with its result. The
// NamingTest cases then resolve source buckets against an in-memory datastore, on pull and on
// push, and check the chosen id, the provenance member and the refusals. The last test goes the
// other way, from existing buckets to sets of origins.
TEST(SanitizeOrigin, Table) {
  // A run of unusable characters becomes one underscore, but an underscore already there is kept:
  // "a  b" gives "a_b" and "a_ b" gives "a__b". Underscores at the ends are trimmed, and a name
  // with nothing left becomes "unknown".
  const std::pair<std::string, std::string> cases[] = {
      {"Laptop-01", "laptop-01"},
      {" My PC! ", "my_pc"},
      {"a  b", "a_b"},
      {"a_ b", "a__b"},
      {"\xc3\x84" "BC", "bc"},               // Ä: not ASCII, one replacement, trimmed
      {"***", "unknown"},
      {"", "unknown"},
      {"\xe2\x80\x83host\xe3\x80\x80", "host"},  // Unicode blanks at both ends
      {"\xe2\x84\xaa" "elvin", "kelvin"},       // the Kelvin sign lower-cases to an ASCII k
      {"_x_", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_origin(in), want) << in;
  EXPECT_FALSE(is_synced_bucket(""));
  // The closing dash is part of the marker, and an id consisting of the marker alone counts as
  // synced.
  EXPECT_FALSE(is_synced_bucket("-synced-from"));
  EXPECT_TRUE(is_synced_bucket("-synced-from-"));
  // Cuts at the first marker, so a copy of a copy leads back to the original id.
  EXPECT_EQ(base_id("editor-synced-from-a-synced-from-b"), "editor");
}

class NamingTest : public ::testing::Test {
 protected:
  Datastore ds_ = Datastore::spawn_worker(DatastoreMethod::memory(), {});
  // Built from ds_, so it has to be declared after it.
  DatastoreAccess dest_{ds_};
  Log log_;
};

TEST_F(NamingTest, PullCreatesTheCanonicalCopyWithProvenance) {
  Bucket source = bucket("editor_laptop", "Laptop-01");
  // The last argument is false for a pull and true for a push. The id and hostname get the
  // sanitised name, while the provenance member keeps the spelling of the source.
  auto d = resolve_destination(source, dest_, false);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->id, "editor_laptop-synced-from-laptop-01");
  EXPECT_EQ(d->hostname, "laptop-01");
  EXPECT_EQ(d->data["$hl.sync.origin"], "Laptop-01");

  // A copy under the literal id is found first and nothing is created.
  ASSERT_TRUE(ds_.create_bucket(bucket("other-synced-from-Laptop-01")));
  auto literal = resolve_destination(bucket("other", "Laptop-01"), dest_, false);
  ASSERT_TRUE(literal) << literal.error();
  EXPECT_EQ(literal->id, "other-synced-from-Laptop-01");

  // A push keeps the id and drops the provenance member.
  Bucket pushed = bucket("window", "My Host");
  pushed.data["$hl.sync.origin"] = "x";
  auto p = resolve_destination(pushed, dest_, true);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->id, "window");
  EXPECT_EQ(p->hostname, "my_host");
  EXPECT_FALSE(p->data.contains("$hl.sync.origin"));
}

TEST_F(NamingTest, OlderCopiesAreReusedOrRefusedWhenAmbiguous) {
  // The id keeps the raw blank, so neither the literal nor the canonical id matches it. It is
  // found because "Laptop 01" sanitises to "laptop_01", the origin asked for.
  Bucket old = bucket("editor_laptop-synced-from-Laptop 01");
  old.data["$hl.sync.origin"] = "Laptop 01";
  ASSERT_TRUE(ds_.create_bucket(old));
  auto d = resolve_destination(bucket("editor_laptop", "laptop_01"), dest_, false);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->id, "editor_laptop-synced-from-Laptop 01");
  EXPECT_TRUE(log_.has("Reusing pre-#697 bucket 'editor_laptop-synced-from-Laptop 01' for 'editor_laptop'"));

  // A second old copy with the same sanitised origin makes the choice ambiguous. The call then
  // fails instead of picking one, and the message lists both ids in byte order, not in order of
  // creation.
  Bucket twin = bucket("editor_laptop-synced-from-LAPTOP_01");
  twin.data["$hl.sync.origin"] = "LAPTOP_01";
  ASSERT_TRUE(ds_.create_bucket(twin));
  auto amb = resolve_destination(bucket("editor_laptop", "laptop_01"), dest_, false);
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error(),
            "Cannot resolve destination for 'editor_laptop': 2 pre-#697 buckets share sanitized origin 'laptop_01': "
            "[\"editor_laptop-synced-from-LAPTOP_01\", \"editor_laptop-synced-from-Laptop 01\"]; deduplicate manually");
}

// A pull needs a usable origin: a provenance value that is no string, a blank hostname and a
// hostname carrying the marker with "unknown" are each refused.
TEST_F(NamingTest, RefusalsOfPulledBuckets) {
  Bucket numeric = bucket("w", "host");
  numeric.data["$hl.sync.origin"] = 5;
  const std::pair<Bucket, std::string> cases[] = {
      {numeric, "Bucket 'w' has a non-string $hl.sync.origin: 5"},
      {bucket("w", "  "), "Bucket 'w' hostname sanitizes to the unknown sentinel; refusing to sync it without provenance"},
      {bucket("w", "X-Synced-From-unknown"),
       "Bucket 'w' hostname sanitizes to the unknown sentinel; refusing to sync it without provenance"},
  };
  for (const auto& [b, want] : cases) {
    auto d = resolve_destination(b, dest_, false);
    ASSERT_FALSE(d) << b.hostname;
    EXPECT_EQ(d.error(), want);
  }
  // The same hostnames are fine on push.
  EXPECT_TRUE(resolve_destination(bucket("w", "  "), dest_, true));
}

TEST(OriginSets, FromIdsAndProvenance) {
  BucketMap m;
  m["editor-synced-from-Laptop-01"] = bucket("editor-synced-from-Laptop-01");
  m["web-synced-from-laptop-01"] = bucket("web-synced-from-laptop-01");
  m["x-synced-from-a-synced-from-b"] = bucket("x-synced-from-a-synced-from-b");
  m["y-synced-from-"] = bucket("y-synced-from-");
  Bucket tagged = bucket("t");
  tagged.data["$hl.sync.origin"] = "  ";
  m["t"] = tagged;
  Bucket number = bucket("n");
  number.data["$hl.sync.origin"] = 3;
  m["n"] = number;
  std::set<std::string> ids, tags;
  // The two spellings of Laptop-01 fold into one origin, the nested copy yields "a", its first
  // origin, and the id with nothing after the marker adds none.
  synced_bucket_origins(m, ids);
  // Reads the provenance member instead of the id: the blank text sanitises to "unknown" and the
  // number is passed over without an error.
  origin_tags(m, tags);
  EXPECT_EQ(ids, (std::set<std::string>{"laptop-01", "a"}));
  EXPECT_EQ(tags, (std::set<std::string>{"unknown"}));
}

}  // namespace
}  // namespace hl::sync
