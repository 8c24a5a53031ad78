// The client's JSON layer: bodies it writes, answers it reads, and their error texts.
#include "hl/client/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace hl::client {
namespace {

using models::DateTime;
using models::Duration;
using models::Event;
using models::Json;

// 2024-05-01T08:00:00Z
constexpr int64_t kMay1 = 1714521600;

// text() includes the line and column; tests that compare `message` instead check the wording
// without the position.
std::string error_of(const models::JsonError& e) { return e.text(); }

// Reduces a result to one string, so that a table can hold successes and failures side by side.
// The decoded value is dropped, and tests that need it decode again.
template <class T>
std::string outcome(const Result<T, models::JsonError>& r) {
  return r ? std::string("ok") : error_of(r.error());
}

TEST(WireTimeTest, BodyAndQueryForms) {
  struct Case {
    uint32_t nanos;
    const char* body;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing:
  // 250,000,000 ns gives .250, but 1,500,000 ns is 1.5 ms and needs six digits, .001500.
  const Case cases[] = {
      {0, "2024-05-01T08:00:00Z"},
      {250'000'000, "2024-05-01T08:00:00.250Z"},
      {125'000, "2024-05-01T08:00:00.000125Z"},
      {125, "2024-05-01T08:00:00.000000125Z"},
      {1'500'000, "2024-05-01T08:00:00.001500Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_body_time(DateTime::from_parts(kMay1 + 8 * 3600, c.nanos)), c.body);
  }
  // The query form differs from the body form in its suffix, +00:00 in place of Z; the fraction
  // follows the same pattern.
  EXPECT_EQ(format_query_time(DateTime::from_parts(kMay1 + 8 * 3600, 0)), "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(format_query_time(DateTime::from_parts(kMay1, 250'000'000)), "2024-05-01T00:00:00.250+00:00");
}

TEST(WireTimeTest, ParseConvertsOffsetsToUtc) {
  auto t = parse_time("2024-05-01T10:00:00+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_body_time(*t), "2024-05-01T08:00:00Z");
  // A negative offset is added to reach UTC: 08:00:00.5 plus 1 h 30 min is 09:30:00.5, written
  // with three digits as .500.
  auto frac = parse_time("2024-05-01T08:00:00.5-01:30");
  ASSERT_TRUE(frac);
  EXPECT_EQ(format_body_time(*frac), "2024-05-01T09:30:00.500Z");
  // A time without an offset is refused and not taken as UTC.
  EXPECT_FALSE(parse_time("2024-05-01T08:00:00"));
  EXPECT_FALSE(parse_time("yesterday"));
}

TEST(WireEncodeTest, RecordsAreWrittenWholeAndCompact) {
  Event e;
  e.timestamp = DateTime::from_parts(kMay1, 0);
  // Unset fields are written out and not omitted: the id as null, the duration as 0.0 and the data
  // as an empty object.
  EXPECT_EQ(encode_event(e), R"({"id":null,"timestamp":"2024-05-01T00:00:00Z","duration":0.0,"data":{}})");

  Event full;
  full.id = 7;
  full.timestamp = DateTime::from_parts(kMay1, 250'000'000);
  full.duration = Duration::from_parts(1, 500'000'000);
  // The keys go in as b, a and come out as a, b: data objects are written in key order, not in the
  // order they were read. Array order is kept.
  full.data = Json::parse(R"({"b":"x\"y","a":[1,-2,0.5]})");
  const char* full_text =
      R"({"id":7,"timestamp":"2024-05-01T00:00:00.250Z","duration":1.5,"data":{"a":[1,-2,0.5],"b":"x\"y"}})";
  EXPECT_EQ(encode_event(full), full_text);
  EXPECT_EQ(encode_event_list({}), "[]");
  EXPECT_EQ(encode_event_list({full, e}), std::string("[") + full_text + "," + encode_event(e) + "]");

  // The fields left unset here appear as null, except `data` and `metadata`, which are written as
  // objects; the metadata carries null for its start and end.
  models::Bucket b;
  b.id = "hl-watcher-window_host";
  b.type = "currentwindow";
  b.client = "hl-sync";
  b.hostname = "host";
  EXPECT_EQ(encode_bucket(b),
            R"({"id":"hl-watcher-window_host","type":"currentwindow","client":"hl-sync","hostname":"host",)"
            R"("created":null,"data":{},"metadata":{"start":null,"end":null},"events":null,"last_updated":null})");
}

TEST(WireDecodeTest, Info) {
  struct Case {
    const char* body;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"hostname":"h","version":"v","testing":false,"profile":"p","device_id":"d"})", "ok"},
      {R"({"device_id":"d","testing":true,"version":"v","hostname":"h","extra":[{"x":1}]})", "ok"},
      {R"({"hostname":"h","version":"v","testing":false,"profile":null,"device_id":"d"})",
       "invalid type: null, expected a string at line 1 column 60"},
      {R"({"hostname":"h","version":"v","testing":false})", "missing field `device_id` at line 1 column 46"},
      {R"({"hostname":"h","hostname":"h"})", "duplicate field `hostname` at line 1 column 26"},
      {R"({"hostname":"h","version":"v","testing":"no","device_id":"d"})",
       "invalid type: string \"no\", expected a boolean at line 1 column 44"},
      {R"(["h","v",false,"p","d"])", "ok"},
      {R"(["h","v",false])", "invalid length 4, expected struct Info with 5 elements at line 1 column 15"},
      {R"([])", "invalid length 0, expected struct Info with 5 elements at line 1 column 2"},
      {R"(["h","v",false,"p","d","e"])", "trailing characters at line 1 column 24"},
      {"\"info\"", "invalid type: string \"info\", expected struct Info at line 1 column 6"},
      {R"({"hostname":"h","version":"v","testing":false,"device_id":"d"})"
       "\n",
       "ok"},
      {R"({"hostname":"h","version":"v","testing":false,"device_id":"d"} x)",
       "trailing characters at line 1 column 64"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"hostname":"h",)", "EOF while parsing a value at line 1 column 16"},
      {R"({"hostname" "h"})", "expected `:` at line 1 column 13"},
      {R"({"hostname":"h",})", "trailing comma at line 1 column 17"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(decode_info(c.body)), c.outcome) << c.body;

  auto info = decode_info(R"({"hostname":"h","version":"0.1","testing":true,"device_id":"d","profile":"x"})");
  ASSERT_TRUE(info);
  // Info lists its fields as hostname, version, testing, profile, device_id, the same order as the
  // array form; in the object form the keys may come in any order.
  EXPECT_EQ(*info, (Info{"h", "0.1", true, "x", "d"}));
  auto defaulted = decode_info(R"({"hostname":"h","version":"v","testing":false,"device_id":"d"})");
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->profile, "default");
}

// 127 levels in all, counting the outermost.
TEST(WireDecodeTest, NestingLimit) {
  // The outer object is level 1, so 126 brackets reach level 127 and pass, while the 127th opens
  // level 128. The text before the first bracket is 69 bytes long, hence column 69 + 127. The
  // brackets belong to an unknown field: skipped values count towards the limit too.
  auto nested = [](int levels) {
    return R"({"hostname":"h","version":"v","testing":false,"device_id":"d","deep":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_TRUE(decode_info(nested(126)));
  auto deep = decode_info(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 69u + 127u) << "at the bracket that opens level 128";
  EXPECT_TRUE(decode_event_count(std::string("1")));
  // Here the list and the object already use two levels in 12 bytes, so bracket 126 opens level
  // 128 at column 12 + 126 = 138. The text has no closing brackets, yet the limit is reported
  // before the end of input is.
  EXPECT_EQ(outcome(decode_event_list(R"([{"skipped":)" + std::string(126, '['))),
            "recursion limit exceeded at line 1 column 138");
}

TEST(WireDecodeTest, EventListReadsEventsStrictly) {
  auto list =
      decode_event_list(R"([{"timestamp":"2024-05-01T10:00:00+02:00","data":{"k":1,"k":2}},)"
                        R"( {"id":-3,"timestamp":"2024-05-01T08:00:00Z","duration":1,"data":{},"unknown":{"a":[]}},)"
                        R"( [5,"2024-05-01T08:00:00.5Z",0.0000000005,{"x":null}], [null,"2024-05-01T08:00:00Z"] ])");
  ASSERT_FALSE(list) << "the last element lacks its data";
  // The number is the zero-based position of the first absent element without a default, not the
  // length of the array. The last element holds two values; the absent duration at position 2 is
  // passed over, and the data at position 3 is what fails.
  EXPECT_EQ(list.error().message, "invalid length 3, expected struct Event with 4 elements");

  auto ok =
      decode_event_list(R"([{"timestamp":"2024-05-01T10:00:00+02:00","data":{"k":1,"k":2}},)"
                        R"( {"id":-3,"timestamp":"2024-05-01T08:00:00Z","duration":1,"data":{},"unknown":{"a":[]}},)"
                        R"( [5,"2024-05-01T08:00:00.5Z",-0.0000000005,{"x":null}]])");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 3u);
  const Event& first = (*ok)[0];
  EXPECT_FALSE(first.id);
  EXPECT_EQ(format_body_time(first.timestamp), "2024-05-01T08:00:00Z");
  EXPECT_TRUE(first.duration.is_zero());
  EXPECT_EQ(first.data->dump(), R"({"k":2})") << "a repeated data key keeps the later value";
  EXPECT_EQ((*ok)[1].id, -3);
  EXPECT_EQ((*ok)[1].duration, Duration::from_secs(1));
  EXPECT_EQ((*ok)[2].id, 5);
  // A negative duration keeps its nanosecond part positive: -0.5 ns rounds to -1 ns, stored as -1
  // s plus 999,999,999 ns.
  EXPECT_EQ((*ok)[2].duration, Duration::from_parts(-1, 999'999'999)) << "half a nanosecond rounds away from zero";
  // The first 45 bytes end just after the timestamp. They show that the absent id comes back as
  // null and that the +02:00 time is written in UTC.
  EXPECT_EQ(encode_event((*ok)[0]).substr(0, 45), R"({"id":null,"timestamp":"2024-05-01T08:00:00Z")");
  EXPECT_EQ(outcome(decode_event_list("[]")), "ok");
}

TEST(WireDecodeTest, EventFieldErrors) {
  // The wrapper puts two bytes before the fields and `ts` is 34 bytes long, so it ends at column
  // 36 and the closing brace after it is column 37. Changing `ts` shifts most of the columns
  // expected below.
  auto one = [](std::string fields) { return outcome(decode_event_list("[{" + fields + "}]")); };
  const std::string ts = R"("timestamp":"2024-05-01T08:00:00Z")";
  EXPECT_EQ(one(R"("data":{})"), "missing field `timestamp` at line 1 column 12");
  EXPECT_EQ(one(ts), "missing field `data` at line 1 column 37");
  // The duplicate is reported at the end of the repeated key, before its value is read, so the
  // unusable "x" does not matter.
  EXPECT_EQ(one(ts + R"(,"data":{},"timestamp":"x")"), "duplicate field `timestamp` at line 1 column 58");
  EXPECT_EQ(one(ts + R"(,"data":[])"), "invalid type: sequence, expected a map at line 1 column 45");
  // 2^63 is still read as an integer and fails as a value out of range. 2^64, tested below, no
  // longer fits an unsigned 64-bit integer, is read as floating point and fails as a wrong type.
  EXPECT_EQ(one(ts + R"(,"data":{},"id":9223372036854775808)"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 71");
  EXPECT_EQ(one(ts + R"(,"data":{},"id":1.5)"), "invalid type: floating point `1.5`, expected i64 at line 1 column 55");
  EXPECT_EQ(one(ts + R"(,"data":{},"id":18446744073709551616)"),
            "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 72");
  EXPECT_EQ(one(ts + R"(,"data":{},"duration":"1")"), "invalid type: string \"1\", expected f64 at line 1 column 61");
  EXPECT_EQ(one(R"("timestamp":5,"data":{})"),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 15");
  EXPECT_EQ(one(ts + R"(,"data":{},"duration":1e10)"),
            "duration 10000000000 s is not finite or out of range (at most ±9223372037 s) at line 1 column 62");
  EXPECT_EQ(outcome(decode_event_list("[[]]")),
            "invalid length 0, expected struct Event with 4 elements at line 1 column 3");
  EXPECT_EQ(outcome(decode_event_list("[5]")), "invalid type: integer `5`, expected struct Event at line 1 column 2");
  EXPECT_EQ(outcome(decode_event_list(R"({"a":1})")), "invalid type: map, expected a sequence at line 1 column 1");
}

// 2^63 ns does not fit a signed 64-bit count: refused, not saturated. -2^63 ns fits.
TEST(WireDecodeTest, DurationMustFitSignedNanoseconds) {
  // The number is inserted as text and not as a double, so the decoder does the rounding that this
  // test is about.
  auto with = [](const char* secs) {
    return decode_event_list(std::string(R"([{"timestamp":"2024-05-01T08:00:00Z","data":{},"duration":)") + secs +
                             "}]");
  };
  // As a double this text prints as 9223372036.854776, and in nanoseconds it reaches 2^63, one
  // more than the largest signed 64-bit value.
  auto top = with("9223372036.854775808");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "duration 9223372036.854776 s is not finite or out of range (at most ±9223372037 s)");
  auto below = with("9223372036.854774");
  ASSERT_TRUE(below);
  // The result is 2^63 - 1024: neighbouring doubles just below 2^63 are 1024 apart, so this is the
  // largest one that fits.
  EXPECT_EQ((*below)[0].duration.total_nanos(), 9223372036854774784);
  auto bottom = with("-9223372036.854775808");
  ASSERT_TRUE(bottom) << bottom.error().text();
  EXPECT_EQ((*bottom)[0].duration.total_nanos(), INT64_MIN);
  // A little beyond the lower end, where -2^63 itself was still accepted.
  EXPECT_FALSE(with("-9223372036.854778"));
}

TEST(WireDecodeTest, Bucket) {
  // Including test_support.h here would declare hl::client::testing, which hides gtest's namespace
  // inside hl::client, and `testing::internal` would no longer be found.
  testing::internal::CaptureStdout();
  auto b = decode_bucket(
      R"({"type":"t","client":"c","hostname":"h","metadata":{"start":"bogus"},"created":"2024-05-01T08:00:00+00:00",)"
      R"("events":[null,{"timestamp":"2024-05-01T08:00:00Z","data":{}},{"data":{}},5]})");
  // Entries that are valid JSON but no event are dropped without a message; only text that is not
  // JSON is reported.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->id, "");
  EXPECT_EQ(b->created, DateTime::from_parts(kMay1 + 8 * 3600, 0));
  // A metadata time that cannot be parsed is read as absent and does not fail the bucket.
  EXPECT_FALSE(b->metadata.start);
  ASSERT_TRUE(b->events);
  // Of the four entries, null, the object without a timestamp and the 5 are dropped. A list
  // decoded by decode_event_list fails as a whole in such a case.
  ASSERT_EQ(b->events->size(), 1u) << "empty and unparsed entries are not kept";
  EXPECT_NE(
      encode_bucket(*b).find(R"("events":[{"id":null,"timestamp":"2024-05-01T08:00:00Z","duration":0.0,"data":{}}])"),
      std::string::npos);

  EXPECT_EQ(outcome(decode_bucket(R"({"type":"t","client":"c"})")), "missing field `hostname` at line 1 column 25");
  // `data` may be absent, as in the first bucket above, but a null in its place is refused.
  EXPECT_EQ(outcome(decode_bucket(R"({"type":"t","client":"c","hostname":"h","data":null})")),
            "invalid type: null, expected a map at line 1 column 51");
  // The id has a default and is passed over, so the first element missed is `type` at position 1.
  // In the next case the absent data at position 5 is passed over in the same way, which gives 6.
  EXPECT_EQ(outcome(decode_bucket("[]")),
            "invalid length 1, expected struct Bucket with 8 elements at line 1 column 2");
  EXPECT_EQ(outcome(decode_bucket(R"(["i","t","c","h",null])")),
            "invalid length 6, expected struct Bucket with 8 elements at line 1 column 22");
  auto array = decode_bucket(R"(["i","t","c","h",null,{"k":1},null,"2024-05-01T08:00:00Z"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->id, "i");
  EXPECT_FALSE(array->events);
  EXPECT_EQ(array->data.dump(), R"({"k":1})");
  EXPECT_TRUE(array->last_updated);
}

// An element that is not JSON at all is reported on standard output and skipped.
TEST(WireDecodeTest, BucketEventsSkipUnreadableElements) {
  testing::internal::CaptureStdout();
  // Three faults in one list: a broken literal, a stray x after a complete object, and a trailing
  // comma. The object before the x is kept, since it was already complete, so three events remain
  // beside three messages.
  auto b = decode_bucket(
      R"({"type":"t","client":"c","hostname":"h","events":[{"timestamp":"2024-05-01T08:00:00Z","data":{}}, tru,)"
      R"( {"timestamp":"2024-05-01T09:00:00Z","data":{}} x, {"timestamp":"2024-05-01T10:00:00Z","data":{}},]})");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->events->size(), 3u);
  EXPECT_EQ(out,
            "Failed to parse event because 'expected ident at line 1 column 102', the event will be discarded\n"
            "Failed to parse event because 'expected `,` or `]` at line 1 column 151', the event will be discarded\n"
            "Failed to parse event because 'trailing comma at line 1 column 201', the event will be discarded\n");

  testing::internal::CaptureStdout();
  // Input that ends inside the list leaves nothing to resume from, so the whole bucket fails. The
  // capture here only keeps output away from the test log, and its text is ignored.
  auto cut = decode_bucket(R"({"type":"t","client":"c","hostname":"h","events":[{"timestamp")");
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "EOF while parsing a list");
}

TEST(WireDecodeTest, BucketMap) {
  auto map = decode_bucket_map(
      R"({"a":{"type":"t","client":"c","hostname":"h"},"b":{"id":"x","type":"t","client":"c","hostname":"h"},)"
      R"("a":{"id":"again","type":"t","client":"c","hostname":"h"}})");
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("a").id, "again") << "a later key replaces the earlier bucket";
  EXPECT_EQ(map->at("b").id, "x") << "the key is not compared with the bucket's id";
  auto no_id = decode_bucket_map(R"({"k":{"type":"t","client":"c","hostname":"h"}})");
  ASSERT_TRUE(no_id);
  // The map key is not copied into a bucket that has no id of its own, so callers find an empty id
  // there.
  EXPECT_EQ(no_id->at("k").id, "");
  EXPECT_EQ(outcome(decode_bucket_map("{}")), "ok");
  EXPECT_EQ(outcome(decode_bucket_map("[]")), "invalid type: sequence, expected a map at line 1 column 1");
  // Column 17 is the closing brace of the inner object: the fault is located in the bucket, not at
  // the end of the map.
  EXPECT_EQ(outcome(decode_bucket_map(R"({"a":{"type":"t"}})")), "missing field `client` at line 1 column 17");
}

TEST(WireDecodeTest, EventCount) {
  // The body must be a single integer, with white space allowed around it. 12.0 and 1e2 are
  // refused although their values are whole, because a fraction or an exponent makes the number
  // floating point. A leading zero fails at the digit after it, column 2.
  const std::pair<const char*, const char*> cases[] = {
      {"12", "ok"},
      {"-1", "ok"},
      {" 12\r\n\t", "ok"},
      {"12.0", "invalid type: floating point `12.0`, expected i64 at line 1 column 4"},
      {"1e2", "invalid type: floating point `100.0`, expected i64 at line 1 column 3"},
      {"12 x", "trailing characters at line 1 column 4"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"\"12\"", "invalid type: string \"12\", expected i64 at line 1 column 4"},
      {"[12]", "invalid type: sequence, expected i64 at line 1 column 1"},
      {"012", "invalid number at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (auto [body, result] : cases) EXPECT_EQ(outcome(decode_event_count(body)), result) << body;
  EXPECT_EQ(*decode_event_count("-1"), -1);
  // The lowest 64-bit value is read exactly; no sign check is made on a count.
  EXPECT_EQ(*decode_event_count("-9223372036854775808"), INT64_MIN);
}

TEST(WireDecodeTest, StringsAreStrict) {
  auto info_with = [](const std::string& host) {
    // `hostname` is placed last so that the text under test starts at column 60; the byte 0xff
    // after "bad" is therefore at column 63.
    return outcome(decode_info(R"({"version":"v","testing":false,"device_id":"d","hostname":")" + host + "\"}"));
  };
  // An escaped surrogate pair is accepted as one character. The last case below has the first half
  // alone and fails at the closing quote, column 66, where the second escape should begin.
  EXPECT_EQ(info_with("a\\u00e9\\ud83d\\ude00\\n"), "ok");
  EXPECT_EQ(info_with("caf\xc3\xa9"), "ok");
  EXPECT_EQ(info_with("bad\xff"), "invalid unicode code point at line 1 column 63");
  EXPECT_EQ(info_with("tab\there"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 63");
  EXPECT_EQ(info_with("\\x"), "invalid escape at line 1 column 61");
  EXPECT_EQ(info_with("\\ud83d"), "unexpected end of hex escape at line 1 column 66");
}

}  // namespace
}  // namespace hl::client
