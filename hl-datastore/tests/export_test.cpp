// The export writers: the streamed JSON document and the CSV table.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "datacare_fixture.h"
#include "export.h"
#include "hl/models/json.h"

namespace hl::datastore {
namespace {

using models::Json;
using test::StoreFixture;

constexpr int64_t kSec = 1'000'000'000;
// In nanoseconds since the Unix epoch, the unit in which these tests store starttime and endtime.
// 1.7e18 fits int64_t, which ends near 9.2e18.
constexpr int64_t kT0 = 1'700'000'000 * kSec;  // 2023-11-14T22:13:20Z

// Collects everything; fails every write once `fail_after` bytes went through.
class TestWriter final : public ByteWriter {
 public:
  std::string bytes;
  size_t fail_after = SIZE_MAX;
  hl::Result<void, std::string> write(std::string_view piece) override {
    // The size is tested with the piece already counted, so a piece that ends exactly at the limit
    // passes, and a refused piece leaves bytes unchanged.
    if (bytes.size() + piece.size() > fail_after) return hl::err(std::string("No space left on device"));
    bytes += piece;
    return {};
  }
  hl::Result<void, std::string> flush() override { return {}; }
};

// Uses EXPECT, since ASSERT needs a void function. After a failed export the caller therefore
// still gets whatever was written before the error.
std::string json_export(StoreFixture& f, std::optional<std::string> bucket = std::nullopt) {
  TestWriter out;
  auto r = export_json_to_writer(f.conn, f.store->version(), f.store->buckets(), bucket, out);
  EXPECT_TRUE(r) << r.error().debug_string();
  return out.bytes;
}

TEST(JsonExport, EmptyDatastoreAndUnknownBucket) {
  StoreFixture f;
  EXPECT_EQ(json_export(f), R"({"buckets":{}})");
  TestWriter out;
  auto r = export_json_to_writer(f.conn, f.store->version(), f.store->buckets(), "nope", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DatastoreError::no_such_bucket("nope"));
  // The bucket is looked up before the first byte goes out, so a caller with a wrong id is not
  // left with half a document.
  EXPECT_TRUE(out.bytes.empty());
}

TEST(JsonExport, MemberOrderEventOrderAndEscaping) {
  StoreFixture f;
  f.add_bucket("b1");
  f.add_bucket("b2");
  // Starts last and ends at kT0 + 10.25 s, which makes it the source of metadata.end
  // (22:13:30.250). The two events at kT0 give metadata.start and test the order among equal
  // starts.
  int64_t late = f.add_event("b1", kT0 + 10 * kSec, kSec / 4, {{"title", "q\"b\\s\nl\x01\x7f\xc3\xa9"}});
  int64_t longer = f.add_event("b1", kT0, 2 * kSec, {{"n", 2}});
  int64_t shorter = f.add_event("b1", kT0, kSec, {{"n", 1}});
  std::string doc = json_export(f, "b1");
  std::string expected = std::string(R"({"buckets":{"b1":{"client":"client","created":"2023-11-14T22:13:20Z",)") +
                         R"("data":{},"hostname":"host","id":"b1","last_updated":null,)" +
                         R"("metadata":{"end":"2023-11-14T22:13:30.250Z","start":"2023-11-14T22:13:20Z"},)" +
                         R"("type":"test","events":[)" +
                         R"({"id":)" + std::to_string(late) +
                         R"(,"timestamp":"2023-11-14T22:13:30Z","duration":0.25,"data":{"title":"q\"b\\s\nl\u0001)" +
                         "\x7f\xc3\xa9" + R"("}},)" +
                         R"({"id":)" + std::to_string(shorter) +
                         R"(,"timestamp":"2023-11-14T22:13:20Z","duration":1.0,"data":{"n":1}},)" +
                         R"({"id":)" + std::to_string(longer) +
                         R"(,"timestamp":"2023-11-14T22:13:20Z","duration":2.0,"data":{"n":2}}]}}})";
  EXPECT_EQ(doc, expected);
  // Without an id every bucket is written; a bucket without events has an empty array.
  auto all = models::parse_json(json_export(f));
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["buckets"].size(), 2u);
  EXPECT_EQ((*all)["buckets"]["b2"]["events"], Json::array());
}

TEST(JsonExport, CorruptRowsAreSkippedAndTheDocumentStaysValid) {
  StoreFixture f;
  f.add_bucket("b");
  f.add_event("b", kT0, kSec, {{"n", 1}});
  f.add_event("b", kT0 + 2 * kSec, kSec, {{"n", 3}});
  int64_t bid = *f.store->find_bucket("b")->bid;
  // Plain SQL puts in rows whose data is valid JSON but no object, or no JSON at all. With starts
  // at 1 s and 3 s they alternate with the good rows at 0 s and 2 s, so a skipped row both opens
  // the array and falls between two events, where a stray comma would break the document.
  f.exec(fmt::format("INSERT INTO events(bucketrow, starttime, endtime, data) VALUES ({0}, {1}, {1}, '[]'),"
                     "({0}, {2}, {2}, 'not json')",
                     bid, kT0 + kSec, kT0 + 3 * kSec));
  test::LogCapture logs;
  auto doc = models::parse_json(json_export(f));
  ASSERT_TRUE(doc);
  const Json& events = (*doc)["buckets"]["b"]["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["data"]["n"], 3);
  // Each bad row is logged by itself, and one closing line gives the total.
  EXPECT_EQ(logs.count("WARN hl_datastore::export Corrupt event in bucket b: "), 2u);
  EXPECT_TRUE(logs.contains("WARN hl_datastore::export Export skipped 2 corrupt event(s)"));
}

TEST(JsonExport, AWriteFailureIsReportedNotHidden) {
  StoreFixture f;
  f.add_bucket("b");
  // One event takes more than 70 bytes of JSON, so fifty of them pass the 500-byte limit several
  // times over and the failure must occur.
  for (int i = 0; i < 50; ++i) f.add_event("b", kT0 + i * kSec, kSec, {{"i", i}});
  TestWriter out;
  out.fail_after = 500;
  auto r = export_json_to_writer(f.conn, f.store->version(), f.store->buckets(), std::nullopt, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DatastoreError::internal("Failed to write export: No space left on device"));
}

// The guard looks at the first character after leading blanks: =, +, - or @ puts an apostrophe in
// front of the whole cell, blanks included. Quoting comes second and encloses the apostrophe, as
// "=a,b" shows. Commas, quotes and line breaks cause quoting, and inner quotes are doubled.
TEST(CsvCells, FormulaGuardAndQuoting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-3", "'-3"},
      {"@cmd", "'@cmd"},
      {" \t-x", "' \t-x"},
      {"=a,b", "\"'=a,b\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"\r\n", "\"\r\n\""},
      {"   ", "   "},
      {"", ""},
      {"\v=x", "\v=x"},  // only space, tab, CR and LF count as leading blanks
      {"2023-11-14T22:13:20+00:00", "2023-11-14T22:13:20+00:00"},
  };
  for (const auto& [cell, escaped] : cases) EXPECT_EQ(escape_csv_cell(cell), escaped) << cell;
}

TEST(CsvColumns, NamingAndTheSingleDataColumn) {
  // Names are given out in key order, and a name already taken gets "data." in front until it is
  // free. Here id clashes with the fixed column and becomes data.id, so the real key data.id must
  // move on to data.data.id.
  EXPECT_EQ(csv_column_names({"app", "id", "data.id", "timestamp"}),
            (std::vector<std::string>{"id", "timestamp", "duration", "app", "data.id", "data.data.id",
                                      "data.timestamp"}));
  // The same two keys the other way round: data.id comes first and keeps its name, and id needs
  // the prefix twice.
  EXPECT_EQ(csv_column_names({"data.id", "id"}),
            (std::vector<std::string>{"id", "timestamp", "duration", "data.id", "data.data.id"}));
  std::vector<std::string> keys;
  // 32 keys are the most that get columns of their own; the 33rd folds them into one column named
  // "data".
  for (int i = 0; i < 32; ++i) keys.push_back("k" + std::to_string(i));
  EXPECT_FALSE(choose_data_columns(keys).single);
  EXPECT_EQ(choose_data_columns(keys).names.size(), 32u);
  keys.push_back("k32");
  EXPECT_TRUE(choose_data_columns(keys).single);
  EXPECT_EQ(choose_data_columns(keys).names, std::vector<std::string>{"data"});
}

TEST(CsvCells, DurationsAndDataValues) {
  using models::Duration;
  EXPECT_EQ(csv_duration(Duration::from_secs(90)), "90.000000000");
  EXPECT_EQ(csv_duration(Duration::from_nanos(1'500'000'000)), "1.500000000");
  // The sign has to be written apart from the whole seconds, which are 0 here and would lose it.
  EXPECT_EQ(csv_duration(Duration::from_nanos(-250'000'000)), "-0.250000000");
  EXPECT_EQ(csv_duration(Duration::from_nanos(-1)), "-0.000000001");
  // csv_data_cell returns strings bare and without the formula guard ("=x" stays), since
  // escape_csv_cell does that as a separate step. A stored null reads "null", but a missing key
  // gives an empty cell, and nested objects come out compact with sorted keys.
  models::Event e = test::make_event(0, 0, {{"s", "=x"}, {"n", -3}, {"z", nullptr}, {"o", {{"b", 1}, {"a", true}}}});
  EXPECT_EQ(csv_data_cell(e, "s"), "=x");
  EXPECT_EQ(csv_data_cell(e, "n"), "-3");
  EXPECT_EQ(csv_data_cell(e, "z"), "null");
  EXPECT_EQ(csv_data_cell(e, "o"), R"({"a":true,"b":1})");
  EXPECT_EQ(csv_data_cell(e, "missing"), "");
}

struct CsvCase : ::testing::Test {
  StoreFixture f;
  // Exports the bucket named "b", which the test has to add first. Without arguments there is no
  // range and no limit.
  std::string csv(std::optional<models::DateTime> start = {}, std::optional<models::DateTime> end = {},
                  std::optional<uint64_t> limit = {}) {
    TestWriter out;
    auto r = export_csv_to_writer(f.conn, f.store->version(), f.store->buckets(), "b", start, end, limit, out);
    EXPECT_TRUE(r) << r.error().debug_string();
    return out.bytes;
  }
};

TEST_F(CsvCase, RowsNewestFirstWithKeysInOrderOfFirstAppearance) {
  f.add_bucket("b");
  int64_t older = f.add_event("b", kT0, 90 * kSec, {{"zeta", "old"}, {"id", 5}});
  // Starts at kT0 + 100.25 s, which is 22:15:00.250, with a negative duration whose cell then
  // needs the formula guard.
  int64_t newer = f.add_event("b", kT0 + 100 * kSec + 250'000'000, -kSec / 4,
                              {{"title", "a,\"b\""}, {"app", "=cmd"}});
  int64_t bid = *f.store->find_bucket("b")->bid;
  // A corrupt row that starts between the two events; it must add neither a line nor a column.
  f.exec(fmt::format("INSERT INTO events(bucketrow, starttime, endtime, data) VALUES ({0}, {1}, {1}, '[]')", bid,
                     kT0 + 50 * kSec));
  // The newer row is read first, so its keys app and title lead, and the older row then adds id
  // (renamed data.id) and zeta. Each row leaves the other's keys as empty cells, so every line has
  // seven.
  std::string expected =
      "id,timestamp,duration,app,title,data.id,zeta\r\n" + std::to_string(newer) +
      ",2023-11-14T22:15:00.250+00:00,'-0.250000000,'=cmd,\"a,\"\"b\"\"\",,\r\n" + std::to_string(older) +
      ",2023-11-14T22:13:20+00:00,90.000000000,,,5,old\r\n";
  EXPECT_EQ(csv(), expected);
}

// An id cell is guarded like every other: a negative id would read as a formula.
TEST_F(CsvCase, NegativeIdsGetTheFormulaGuard) {
  f.add_bucket("b");
  int64_t bid = *f.store->find_bucket("b")->bid;
  // Ids are set by hand to get negative ones; doubled braces are fmt's escape for single ones. The
  // second row starts a second earlier, so it comes last, and having no k it ends in an empty
  // cell.
  f.exec(fmt::format("INSERT INTO events(id, bucketrow, starttime, endtime, data) VALUES (-7, {0}, {1}, {1}, "
                     "'{{\"k\":\"v\"}}'), (-8, {0}, {2}, {2}, '{{}}')",
                     bid, kT0, kT0 - kSec));
  EXPECT_EQ(csv(), "id,timestamp,duration,k\r\n'-7,2023-11-14T22:13:20+00:00,0.000000000,v\r\n"
                   "'-8,2023-11-14T22:13:19+00:00,0.000000000,\r\n");
}

TEST_F(CsvCase, RangesLimitsAndClipping) {
  f.add_bucket("b");
  f.add_event("b", kT0, 10 * kSec, {{"k", "v"}});
  auto at = [](int64_t ns) { return models::DateTime::from_unix_nanos(ns); };
  // A range that ends before it starts is no error: it selects no rows. Keys are collected from
  // selected rows, so k gets no column either, and a limit of 0 acts the same way.
  EXPECT_EQ(csv(at(kT0 + 5 * kSec), at(kT0)), "id,timestamp,duration\r\n");
  EXPECT_EQ(csv({}, {}, 0), "id,timestamp,duration\r\n");
  // The event covers 0 s to 10 s and the range 2 s to 5 s, so the row shows the overlap: start
  // 22:13:22 and duration 3 s.
  std::string clipped = csv(at(kT0 + 2 * kSec), at(kT0 + 5 * kSec));
  EXPECT_NE(clipped.find(",2023-11-14T22:13:22+00:00,3.000000000,v\r\n"), std::string::npos) << clipped;
  // Dates outside the storable span are clamped, not refused.
  EXPECT_NE(csv(models::DateTime::min_value(), models::DateTime::max_value()).find("10.000000000"),
            std::string::npos);
}

TEST_F(CsvCase, ThirtyThreeKeysGiveOneDataColumnAndUnknownBucketsWriteNothing) {
  f.add_bucket("b");
  Json data = Json::object();
  // One key more than the 32 that fit. Two-digit names make the sorted order numeric, so k00 opens
  // the JSON cell.
  for (int i = 0; i < 33; ++i) data[fmt::format("k{:02}", i)] = i;
  f.add_event("b", kT0, kSec, data);
  std::string out = csv();
  EXPECT_TRUE(out.starts_with("id,timestamp,duration,data\r\n")) << out;
  EXPECT_NE(out.find(",\"{\"\"k00\"\":0,"), std::string::npos);

  TestWriter none;
  auto r = export_csv_to_writer(f.conn, f.store->version(), f.store->buckets(), "nope", {}, {}, {}, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DatastoreError::no_such_bucket("nope"));
  EXPECT_TRUE(none.bytes.empty());

  TestWriter failing;
  // The header line is 28 bytes long and the first row needs more than the 12 that remain, so the
  // write fails whether or not the header went out by itself.
  failing.fail_after = 40;
  auto failed = export_csv_to_writer(f.conn, f.store->version(), f.store->buckets(), "b", {}, {}, {}, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DatastoreError::internal("Failed to write CSV export: No space left on device"));
}

TEST_F(CsvCase, AKeyColumnOfAnotherStorageClassFailsTheExport) {
  f.add_bucket("b");
  int64_t bid = *f.store->find_bucket("b")->bid;
  // A blob literal keeps its storage class in SQLite whatever the column's affinity. A text row
  // with bad data is skipped, but a value of another class ends the export with an error.
  f.exec(fmt::format("INSERT INTO events(bucketrow, starttime, endtime, data) VALUES ({0}, {1}, {1}, x'7b7d')", bid, kT0));
  TestWriter out;
  auto r = export_csv_to_writer(f.conn, f.store->version(), f.store->buckets(), "b", {}, {}, {}, out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Failed to read CSV export key data: ")) << r.error().text();
}

}  // namespace
}  // namespace hl::datastore

namespace hl::datastore {
namespace {

// Stored data that the scanner passes is exported byte for byte, so it must accept exactly
// what the JSON writer produces.
TEST(CanonicalData, AcceptsTheWritersOutputAndNothingElse) {
  // A fixed seed repeats the same 3000 objects on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::function<Json(int)> random_value = [&](int depth) -> Json {
    // Past depth 3 the two container cases drop out, so the recursion ends. No case makes a
    // fractional number, because the scanner refuses even 1.0, as the list further down shows.
    switch (rng() % (depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return rng() % 2 == 0;
      // The generator yields 0 to 2^32 - 1, so this covers -2^31 to 2^31 - 1, negative numbers
      // included.
      case 2: return static_cast<int64_t>(rng()) - (1LL << 31);
      // The top three unsigned values, which do not fit a signed 64-bit integer.
      case 3: return std::numeric_limits<uint64_t>::max() - rng() % 3;
      case 4: {
        std::string s;
        static const char* kUnits[] = {"a", "\"", "\\", "\b", "\f", "\n", "\r", "\t", "\x01",
                                       "\x1f", "\x7f", "/", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
        for (size_t n = rng() % 6; n > 0; --n) s += kUnits[rng() % std::size(kUnits)];
        return s;
      }
      case 5: {
        Json a = Json::array();
        for (size_t n = rng() % 4; n > 0; --n) a.push_back(random_value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // Upper case, underscore and lower case test the order of keys, and the two-byte letter
        // tests UTF-8 in them. A repeated key replaces the earlier value, so the object may end up
        // smaller than n.
        for (size_t n = rng() % 4; n > 0; --n) o[std::string(1, "abcAB_"[rng() % 6]) + "\xc3\xa9"] = random_value(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    Json data = Json::object();
    for (size_t n = rng() % 5; n > 0; --n) data["k" + std::to_string(rng() % 10)] = random_value(1);
    std::string text = models::to_json_text(data);
    ASSERT_TRUE(is_canonical_json_object(text)) << text;
  }
  // Several of these are valid JSON but not in the accepted form: spaces, unsorted or repeated
  // keys, fractions, exponents, -0, needless or upper-case escapes, and an escape within a key.
  // The two long integers lie one past the unsigned maximum and one below the signed minimum. The
  // rest is not valid JSON, or not an object.
  for (std::string text : {" {}", "{} ", "[]", "{\"b\":1,\"a\":2}", "{\"a\":1,\"a\":2}", "{\"a\":1.0}", "{\"a\":1e3}",
                           "{\"a\":-0}", "{\"a\":01}", "{\"a\":\"\\u00e9\"}", "{\"a\":\"\\/\"}", "{\"a\":\"\\u000a\"}",
                           "{\"a\":\"\\u001F\"}", "{\"a\":18446744073709551616}", "{\"a\":-9223372036854775809}",
                           "{\"a\":\"\xff\"}", "{\"a\":\"\x01\"}", "{\"a\" :1}", "{\"\\n\":1}", "{\"a\":tru}"}) {
    EXPECT_FALSE(is_canonical_json_object(text)) << text;
  }
  EXPECT_TRUE(is_canonical_json_object("{\"a\":-9223372036854775808,\"b\":18446744073709551615}"));
  // As deep as the reader accepts, and one level more.
  for (size_t arrays : {models::kMaxJsonDepth - 2, models::kMaxJsonDepth - 1}) {
    // The enclosing object counts as a level: kMaxJsonDepth - 2 arrays make kMaxJsonDepth - 1
    // levels, which are accepted, and one array more is refused. Scanner and parser must agree
    // here, or an export could copy data that cannot be read back.
    std::string deep = "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    bool readable = arrays == models::kMaxJsonDepth - 2;
    EXPECT_EQ(models::parse_json(deep).has_value(), readable) << arrays;
    EXPECT_EQ(is_canonical_json_object(deep), readable) << arrays;
  }
}

// A row whose stored data is valid but not in the writer's form is re-written, not copied.
TEST(CanonicalData, OtherStoredFormsAreExportedInTheWritersForm) {
  StoreFixture f;
  f.add_bucket("b");
  int64_t bid = *f.store->find_bucket("b")->bid;
  // Valid JSON that differs from the writer's form in its spaces, key order, trailing zero and
  // escaped letter. Both exports must show the letter as UTF-8 and the number as 1.5.
  f.exec(fmt::format("INSERT INTO events(bucketrow, starttime, endtime, data) VALUES ({}, {}, {}, "
                     "'{{ \"z\": 1.50, \"a\": \"\\u00e9\" }}')",
                     bid, kT0, kT0 + kSec));
  std::string doc = json_export(f);
  EXPECT_NE(doc.find("\"data\":{\"a\":\"\xc3\xa9\",\"z\":1.5}"), std::string::npos) << doc;
  TestWriter out;
  ASSERT_TRUE(export_csv_to_writer(f.conn, f.store->version(), f.store->buckets(), "b", {}, {}, {}, out));
  EXPECT_NE(out.bytes.find(",1.000000000,\xc3\xa9,1.5\r\n"), std::string::npos) << out.bytes;
}

}  // namespace
}  // namespace hl::datastore

namespace hl::datastore {
namespace {

// Below schema version 5 the composite indexes do not exist: both exports read plain "events".
TEST(Exports, ReadAVersionFourDatabaseWithoutItsLaterIndexes) {
  StoreFixture f;
  f.add_bucket("b");
  f.add_event("b", kT0, kSec, {{"k", "v"}});
  // Takes the migrated database back to version 4 by hand. The event is added first, while the
  // schema is still the one f.store was built for.
  f.exec("DROP INDEX events_bucketrow_starttime_endtime_index; DROP INDEX events_bucketrow_endtime_starttime_index;"
         "PRAGMA user_version = 4;");
  // With false the schema stays at version 4. The exports below take version and buckets from this
  // store, since f.store was built before the change.
  auto v4 = migrate_schema(f.conn, false);
  ASSERT_TRUE(v4);
  ASSERT_EQ(v4->version(), 4);
  TestWriter json, csv;
  ASSERT_TRUE(export_json_to_writer(f.conn, v4->version(), v4->buckets(), std::nullopt, json));
  EXPECT_NE(json.bytes.find("\"data\":{\"k\":\"v\"}"), std::string::npos);
  auto r = export_csv_to_writer(f.conn, v4->version(), v4->buckets(), "b", {}, {}, {}, csv);
  ASSERT_TRUE(r) << r.error().debug_string();
  EXPECT_TRUE(csv.bytes.ends_with(",1.000000000,v\r\n")) << csv.bytes;
}

}  // namespace
}  // namespace hl::datastore
