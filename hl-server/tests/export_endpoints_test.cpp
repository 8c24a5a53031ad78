// Export downloads over HTTP: headers and file names, the streamed bodies, CSV ranges and
// limits, and what a client sees when the writer fails or when it leaves mid-body.
#include <gtest/gtest.h>

#include "endpoints/export.h"
#include "rest_fixture.h"

namespace hl::server::testing {
namespace {

// Runs the export routes against a server with real buckets. Tests call get() when headers or the
// raw chunked body matter, and download() when they need a complete body to parse or compare.
class ExportEndpoints : public RestFixture {
 protected:
  // The dechunked body of a complete download.
  std::string download(const std::string& target) {
    // Only EXPECT checks fit here, because the ASSERT macros return without a value and this
    // method returns a string. A download cut short is therefore reported and then continues as an
    // empty text.
    HttpAnswer a = get(target);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(a.header("Content-Length"));
    auto body = dechunk(a.body);
    EXPECT_TRUE(body) << "download ended before its final chunk";
    return body.value_or("");
  }
};

TEST_F(ExportEndpoints, JsonDownloadsNameTheirFiles) {
  HttpAnswer empty = get("/api/0/export");
  EXPECT_EQ(empty.header("Content-Disposition"), R"(attachment; filename="hl-buckets-export.json")");
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  EXPECT_EQ(dechunk(empty.body), R"({"buckets":{}})");

  create_bucket("a");
  store("a", {event("2024-01-01T00:00:00Z", 1), event("2024-01-01T00:01:00Z", 2)});
  // The name depends on how many buckets the store holds: none gives hl-buckets-export.json,
  // exactly one gives that bucket's own name, and the second bucket below brings the general name
  // back.
  EXPECT_EQ(get("/api/0/export").header("Content-Disposition"), R"(attachment; filename="hl-bucket-export_a.json")");
  auto doc = models::BucketsExport::deserialize(download("/api/0/export"));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->buckets.size(), 1u);
  EXPECT_EQ(doc->buckets.at("a").events->size(), 2u);

  create_bucket("b");
  EXPECT_EQ(get("/api/0/export").header("Content-Disposition"), R"(attachment; filename="hl-buckets-export.json")");
  EXPECT_EQ(models::BucketsExport::deserialize(download("/api/0/export"))->buckets.size(), 2u);
  // The route for one bucket answers the same document shape as the full export, so the same model
  // reads both.
  auto one = models::BucketsExport::deserialize(download("/api/0/buckets/b/export"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->buckets.size(), 1u);
  EXPECT_EQ(get("/api/0/buckets/b/export").header("Content-Disposition"), R"(attachment; filename="hl-bucket-export_b.json")");

  for (const std::string path : {"/api/0/buckets/nope/export", "/api/0/buckets/nope/export/csv"}) {
    HttpAnswer a = get(path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, R"({"message":"The requested bucket 'nope' does not exist"})");
  }
}

TEST_F(ExportEndpoints, FileNamesAreSanitisedButTheIdIsNot) {
  // The id mixes a quote, a semicolon, a backslash, the control byte 0x01, the two-byte UTF-8
  // control character U+0085 and a plain é.
  const std::string id = "q\"s;b\\c\x01\xC2\x85\xC3\xA9";
  models::Bucket bucket;
  bucket.id = id;
  bucket.type = "t";
  ASSERT_TRUE(ds->create_bucket(bucket));
  const std::string path = "/api/0/buckets/q%22s%3Bb%5Cc%01%C2%85%C3%A9";
  // Each unwanted character becomes one underscore, however many bytes it has: 0x01 and U+0085
  // give the two before the é, which stays.
  EXPECT_EQ(get(path + "/export").header("Content-Disposition"),
            "attachment; filename=\"hl-bucket-export_q_s_b_c__\xC3\xA9.json\"");
  EXPECT_EQ(get(path + "/export/csv").header("Content-Disposition"),
            "attachment; filename=\"hl-events-export-q_s_b_c__\xC3\xA9.csv\"");
  auto doc = models::BucketsExport::deserialize(download(path + "/export"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->buckets.begin()->second.id, id);
  // The literal is split because a hex escape takes every hex digit that follows, so an unsplit b
  // would become part of it.
  EXPECT_EQ(endpoints::sanitize_file_name("a\x7f" "b"), "a_b");
}

TEST_F(ExportEndpoints, CsvRangesLimitsAndParameterErrors) {
  create_bucket("b");
  store("b", {event("2024-01-01T07:00:00Z", 60, Json{{"app", "x"}}), event("2024-01-01T09:00:00Z", 60, Json{{"app", "y"}})});
  HttpAnswer all = get("/api/0/buckets/b/export/csv");
  EXPECT_EQ(all.header("Content-Type"), "text/csv");
  EXPECT_EQ(all.header("Content-Disposition"), R"(attachment; filename="hl-events-export-b.csv")");
  std::string csv = dechunk(all.body).value_or("");
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "id,timestamp,duration,app");
  EXPECT_NE(csv.find(",y\r\n"), std::string::npos);

  // Without rows there is no app column either, so the data columns come from the exported events.
  // A start after the end is an empty range, not an error.
  const std::string header_only = "id,timestamp,duration\r\n";
  EXPECT_EQ(download("/api/0/buckets/b/export/csv?start=2024-01-02T00:00:00Z&end=2024-01-01T00:00:00Z"), header_only);
  EXPECT_EQ(download("/api/0/buckets/b/export/csv?limit=0"), header_only);
  // A limit that is negative or not a number counts as no limit, while 0 above is a real limit.
  for (const std::string limit : {"-1", "abc"}) EXPECT_EQ(download("/api/0/buckets/b/export/csv?limit=" + limit), csv);
  // %2B keeps the plus sign of the offset, which a query string may otherwise turn into a space.
  // 10:00+02:00 is 08:00Z, after the first event ends at 07:01 and before the second starts at
  // 09:00.
  std::string from_eight = download("/api/0/buckets/b/export/csv?start=2024-01-01T10:00:00%2B02:00");
  EXPECT_EQ(from_eight.find(",x\r\n"), std::string::npos);
  EXPECT_NE(from_eight.find(",y\r\n"), std::string::npos);

  // Both parameters are unreadable, and the answer names the start.
  HttpAnswer bad = get("/api/0/buckets/b/export/csv?start=yesterday&end=x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("Failed to parse starttime, datetime needs to be in rfc3339 format: "), std::string::npos);
  EXPECT_EQ(get("/api/0/buckets/b/export/csv?start=2300-01-01T00:00:00Z").body,
            R"x({"message":"starttime 2300-01-01T00:00:00Z is outside the supported range (1677-2262)"})x");
  EXPECT_EQ(get("/api/0/buckets/b/export/csv?end=nope").status, 400);
}

TEST_F(ExportEndpoints, AFailedWriterBreaksTheTransferInsteadOfEndingIt) {
  create_bucket("b");
  store("b", {event("2024-01-01T07:00:00Z", 60)});
  ScopedLogCapture logs;
  HttpAnswer json, csv;
  {
    hl::test_support::ScopedTemporaryFolder missing(scratch.path() / "missing");
    json = get("/api/0/export");
    csv = get("/api/0/buckets/b/export/csv");
  }

  // The JSON answer has already begun with status 200 when its writer fails, so only the missing
  // final chunk tells the client. The CSV route fails before it answers and can still send a 500.
  EXPECT_EQ(json.status, 200);
  EXPECT_FALSE(dechunk(json.body)) << "the final chunk must not be sent";
  EXPECT_TRUE(logs->contains("Failed to create export staging file: "));
  EXPECT_EQ(csv.status, 500);
  EXPECT_EQ(csv.body.substr(0, 50), R"({"message":"Failed to create CSV staging file: No )") << csv.body;
}

TEST_F(ExportEndpoints, AClientThatLeavesEndsTheWriterWithAnError) {
  create_bucket("b");
  std::vector<Event> big;
  const std::string filler(8000, 'x');  // 6 MB: more than the pipe and the socket buffers hold
  for (int i = 0; i < 750; ++i)
    big.push_back(event("2024-01-01T00:00:00Z", 1, Json{{"i", i}, {"t", filler}}));
  store("b", big);
  ScopedLogCapture logs;
  for (const std::string path : {"/api/0/export", "/api/0/buckets/b/export/csv"}) {
    int fd = hl::test_support::connect_loopback_receiving(port, 4096);
    ASSERT_GE(fd, 0);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    hl::test_support::send_text(fd, req);
    char buf[1024];
    // One received byte shows that the answer has begun, so the close below falls in the middle of
    // the body.
    ASSERT_GT(hl::test_support::receive_some(fd, buf, sizeof buf), 0);
    hl::test_support::close_connection(fd);
  }
  const std::vector<std::string> expected = {"Export stream copy failed: ", "CSV export copy failed: "};
  for (const std::string& line : expected) {
    // The client is gone and has no answer to wait for, so the log is polled, for up to 200 x 50
    // ms = 10 s per line.
    for (int i = 0; i < 200 && !logs->contains(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(logs->contains(line)) << line << "\n" << logs->all();
  }
  // The server must still answer after both broken transfers, with all events in place.
  EXPECT_EQ(get("/api/0/buckets/b/events/count").body, "750");
}

}  // namespace
}  // namespace hl::server::testing
