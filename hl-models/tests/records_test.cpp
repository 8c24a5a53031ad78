// Records: Event, Bucket, BucketsExport, Query, TimeInterval, BulkDeleteRequest, RecoverySources.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <vector>

#include "hl/models/bucket.h"
#include "hl/models/event.h"
#include "hl/models/info.h"
#include "hl/models/json_reader.h"
#include "hl/models/log.h"
#include "hl/models/query.h"
#include "hl/models/requests.h"
#include "hl/models/timeinterval.h"

namespace hl::models {
namespace {

// A ready timestamp member without braces, 34 bytes long. The expected columns below depend on
// this length.
constexpr const char* kTs = R"("timestamp":"2000-01-01T10:00:00Z")";

// The argument must bring its own leading comma. With the brace and the timestamp taking 35 bytes,
// it starts at column 36; in ,"data":[1] the bracket is therefore at column 44.
std::string with_ts(const std::string& rest) { return std::string("{") + kTs + rest + "}"; }

// For inputs that must be readable. A failure is recorded without ending the test, and the caller
// goes on with an empty Event.
Event read_event(const std::string& text) {
  auto ev = Event::deserialize(text);
  EXPECT_TRUE(ev) << text << ": " << (ev ? "" : ev.error().text());
  return ev ? *ev : Event{};
}

// Records what the log facade sends, for the duration of a test.
class LogCapture : public hl::log::Sink {
 public:
  // Keeps "LEVEL target message" as one string. The lock orders writes from several threads; the
  // tests look at lines directly, once the calls that log have returned.
  void write(const hl::log::Record& r) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(hl::log::level_name(r.level)) + " " + std::string(r.target) + " " + std::string(r.message));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Ties the sink's registration to a scope, so it is removed even when a failed ASSERT leaves the
// test early.
struct CapturedLog {
  CapturedLog() : sink(std::make_shared<LogCapture>()) { hl::log::add_sink(sink); }
  ~CapturedLog() { hl::log::remove_sink(sink); }
  // Kept so that the destructor can name the sink it added and the test can read the captured
  // lines.
  std::shared_ptr<LogCapture> sink;
};

TEST(EventTest, WrittenForms) {
  // Times come out in UTC: 10:00 at +02:00 is written as 08:00Z. A missing id is written as null
  // and a missing duration as 0.0. The unknown member foo is skipped without converting its
  // numbers, so 1e999 does no harm there. The last input gives the fields by position, in the
  // order id, timestamp, duration, data, and its leap second stays :60.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"timestamp":"2000-01-01T10:00:00+02:00","data":{}})",
       R"({"id":null,"timestamp":"2000-01-01T08:00:00Z","duration":0.0,"data":{}})"},
      {R"({"timestamp":"2000-01-01 10:00:00 UTC","data":{},"foo":[1e999,{"x":[]}]})",
       R"({"id":null,"timestamp":"2000-01-01T10:00:00Z","duration":0.0,"data":{}})"},
      {with_ts(R"(,"id":7,"duration":-0.25,"data":{"b":1,"a":"x"})"),
       R"({"id":7,"timestamp":"2000-01-01T10:00:00Z","duration":-0.25,"data":{"a":"x","b":1}})"},
      {with_ts(R"(,"duration":3,"data":{})"), R"({"id":null,"timestamp":"2000-01-01T10:00:00Z","duration":3.0,"data":{}})"},
      {R"({"timestamp":"2000-01-01T10:00:00.123456789Z","data":{"v":1.0}})",
       R"({"id":null,"timestamp":"2000-01-01T10:00:00.123456789Z","duration":0.0,"data":{"v":1.0}})"},
      {R"([null,"2000-12-31T23:59:60.5Z",1.5,{"a":[1,-1,null]}])",
       R"({"id":null,"timestamp":"2000-12-31T23:59:60.500Z","duration":1.5,"data":{"a":[1,-1,null]}})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(read_event(in).to_json_text(), out) << in;

  Event ev = read_event(with_ts(R"(,"duration":-0.25,"data":{})"));
  // Negative durations are kept as whole seconds rounded down plus nanoseconds that count upward:
  // -1 s + 0.75 s = -0.25 s.
  EXPECT_EQ(ev.duration.secs(), -1);
  EXPECT_EQ(ev.duration.subsec_nanos(), 750'000'000);
  EXPECT_EQ(ev.id, std::nullopt);
}

TEST(EventTest, RefusesWithTheReadersWordsAndPosition) {
  // A missing field is reported at the closing brace, a wrong scalar at its last byte, a wrong
  // container at its opening bracket, and a repeated name at its closing quote. For example, in
  // the input with two ids the second name covers columns 44 to 47, so the error is at 47. By
  // position, a short array names the count reached, with defaults included: two elements plus the
  // default duration give length 3.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"timestamp":"2000-01-01T10:00:00Z"})", "missing field `data` at line 1 column 36"},
      {R"({"data":{}})", "missing field `timestamp` at line 1 column 11"},
      {R"({"timestamp":"2000-01-01T10:00:00","data":{}})", "premature end of input at line 1 column 34"},
      {R"({"timestamp":"2000-02-30T10:00:00Z","data":{}})", "input is out of range at line 1 column 35"},
      {R"({"timestamp":5,"data":{}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 14"},
      {with_ts(R"(,"duration":1e10,"data":{})"),
       "duration 10000000000 s is not finite or out of range (at most \u00b19223372037 s) at line 1 column 51"},
      {with_ts(R"(,"duration":"1","data":{})"), R"(invalid type: string "1", expected f64 at line 1 column 50)"},
      {with_ts(R"(,"duration":null,"data":{})"), "invalid type: null, expected f64 at line 1 column 51"},
      {with_ts(R"(,"id":"x","data":{})"), R"(invalid type: string "x", expected i64 at line 1 column 44)"},
      {with_ts(R"(,"id":1.5,"data":{})"), "invalid type: floating point `1.5`, expected i64 at line 1 column 44"},
      {with_ts(R"(,"id":1e3,"data":{})"), "invalid type: floating point `1000.0`, expected i64 at line 1 column 44"},
      {with_ts(R"(,"id":9223372036854775808,"data":{})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 60"},
      {with_ts(R"(,"data":[1])"), "invalid type: sequence, expected a map at line 1 column 44"},
      {with_ts(R"(,"data":"x")"), R"(invalid type: string "x", expected a map at line 1 column 46)"},
      {with_ts(R"(,"id":1,"id":2,"data":{})"), "duplicate field `id` at line 1 column 47"},
      {with_ts(R"(,"data":{},"data" :{})"), "duplicate field `data` at line 1 column 53"},
      {with_ts(R"(,"data":{})") + " x", "trailing characters at line 1 column 48"},
      {with_ts(R"(,"data":{)"), "EOF while parsing an object at line 1 column 45"},
      {"\"x\"", R"(invalid type: string "x", expected struct Event at line 1 column 3)"},
      {"null", "invalid type: null, expected struct Event at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Event with 4 elements at line 1 column 2"},
      {"[1]", "invalid length 1, expected struct Event with 4 elements at line 1 column 3"},
      // The duration has a default, so a cut after the timestamp fails at the data.
      {R"([1,"2000-01-01T10:00:00Z"])", "invalid length 3, expected struct Event with 4 elements at line 1 column 26"},
      {R"([1,"2000-01-01T10:00:00Z",{}])", "invalid type: map, expected f64 at line 1 column 27"},  // by position
      {R"([1,"2000-01-01T10:00:00Z",0,{},5])", "trailing characters at line 1 column 32"},
      {R"([1,"2000-01-01T10:00:00Z",1e10,{}])",
       "duration 10000000000 s is not finite or out of range (at most \u00b19223372037 s) at line 1 column 30"},
      // The first fault in text order wins, even before a syntax error further on.
      {with_ts(R"(,"id":"x","data":{)"), R"(invalid type: string "x", expected i64 at line 1 column 44)"},
      {"{\n  \"data\": {},\n  \"timestamp\": \"x\"\n}", "input contains invalid characters at line 3 column 18"},
  };
  for (const auto& [in, text] : cases) {
    auto ev = Event::deserialize(in);
    ASSERT_FALSE(ev) << in;
    EXPECT_EQ(ev.error().text(), text) << in;
  }
  // Valid JSON that lacks a field is no syntax error, while a text cut short is one. A caller can
  // tell the two apart by this flag.
  EXPECT_FALSE(Event::deserialize(R"({"data":{}})").error().is_syntax());
  EXPECT_TRUE(Event::deserialize(with_ts(R"(,"data":{)")).error().is_syntax());
}

// 127 levels in all, counting the record itself; a member nobody reads is no exception.
TEST(EventTest, SkippedMembersCountTowardTheDepthLimit) {
  // The brackets sit in the unknown member x, so they are passed over and not stored.
  auto skipped = [](size_t levels) {
    return with_ts(R"(,"data":{},"x":)" + std::string(levels, '[') + std::string(levels, ']'));
  };
  // The record takes one level, so 126 brackets reach 127 and pass, and one more reaches 128 and
  // fails.
  EXPECT_TRUE(Event::deserialize(skipped(126)));
  auto deep = Event::deserialize(skipped(127));
  ASSERT_FALSE(deep);
  // The column follows from the text: 35 bytes of brace and timestamp, 15 bytes of ,"data":{},"x":
  // and then the 127th bracket, which makes 177.
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 177") << "the bracket opening level 128";
  EXPECT_FALSE(Event::deserialize(with_ts(R"(,"data":{},"x":)" + std::string(100000, '['))));
}

TEST(EventTest, CopiesShareTheDataUntilOneChangesIt) {
  Event a;
  // A new event holds no object at all, hence zero holders, yet its data read and print as {}.
  EXPECT_EQ(a.data.holders(), 0);
  EXPECT_EQ(to_json_text(a.data), "{}");
  a.data = Json{{"app", "x"}};
  // Copying the event adds a holder and does not copy the JSON object.
  Event b = a;
  EXPECT_TRUE(b.data.same_object(a.data));
  EXPECT_EQ(a.data.holders(), 2);
  // Changes go through edit(). As a still holds the same object, b first gets one of its own, and
  // a must not see the new title.
  b.data.edit()["title"] = "t";
  EXPECT_FALSE(b.data.same_object(a.data));
  EXPECT_EQ(to_json_text(a.data), R"({"app":"x"})");
  EXPECT_EQ(to_json_text(b.data), R"({"app":"x","title":"t"})");
  // Held alone, the data change in place.
  const void* own = b.data.identity();
  b.data.edit()["n"] = 1;
  EXPECT_EQ(b.data.identity(), own);
  // Equal data in two objects are equal; 1 and 1.0 are not.
  Event c = a;
  // Assigning makes a separate object with the same content, so this equality cannot come from
  // sharing.
  c.data = Json{{"app", "x"}};
  EXPECT_TRUE(c.eq(a));
  c.data = Json{{"app", "x"}, {"n", 1.0}};
  a.data = Json{{"app", "x"}, {"n", 1}};
  EXPECT_FALSE(c.eq(a));
}

// The size estimate is worked out once for all holders of an object and forgotten when its
// one holder changes it in place; a copy changed apart keeps none of the original's.
TEST(EventTest, SizeEstimateIsKeptWithTheSharedData) {
  int measured = 0;
  // Stands in for a costly measurement: 100 per top-level member, with a counter that shows how
  // often it was really called.
  auto measure = [&](const Json& j) {
    ++measured;
    return static_cast<uint64_t>(j.size() * 100);
  };
  Event a;
  EXPECT_EQ(a.data.size_estimate(measure), 0u);
  EXPECT_EQ(measured, 0) << "the empty object is never measured";
  a.data = Json{{"app", "x"}};
  Event b = a;
  // The first request measures one member and gets 100. The next one comes through b, finds the
  // stored result and leaves the counter at 1.
  EXPECT_EQ(a.data.size_estimate(measure), 100u);
  EXPECT_EQ(b.data.size_estimate(measure), 100u);
  EXPECT_EQ(measured, 1);
  b.data.edit()["title"] = "t";  // shared: b gets an object of its own
  EXPECT_EQ(b.data.size_estimate(measure), 200u);
  // The original object was not touched, so its stored 100 still holds; the count of 2 below
  // proves that only b was measured again.
  EXPECT_EQ(a.data.size_estimate(measure), 100u);
  EXPECT_EQ(measured, 2);
  b.data.edit()["n"] = 1;  // held alone: changed in place
  // With three members the result must be 300. A stale 200 here would mean that a change in place
  // did not clear the stored estimate.
  EXPECT_EQ(b.data.size_estimate(measure), 300u);
  EXPECT_EQ(measured, 3);
}

TEST(EventTest, ReadsFromAValueWithoutPositions) {
  // Starts from a parsed value instead of text, so there is no line or column to report and the
  // messages end without one.
  auto ok = Event::deserialize_from_value(*parse_json(R"({"timestamp":"2000-01-01T10:00:00Z","data":{"a":1}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data["a"], 1);
  // The wording also differs for surplus elements: the text reader calls a fifth one trailing
  // characters, while here the whole length is known and reported as 5.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"timestamp":"2000-01-01T10:00:00Z"})", "missing field `data`"},
      {R"({"timestamp":"2000-01-01T10:00:00Z","data":{},"id":-1.5})", "invalid type: floating point `-1.5`, expected i64"},
      {R"([null,"2000-01-01T10:00:00Z",0,{},1])", "invalid length 5, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct Event"},
  };
  for (auto [in, text] : cases) {
    auto ev = Event::deserialize_from_value(*parse_json(in));
    ASSERT_FALSE(ev) << in;
    EXPECT_EQ(ev.error().text(), text) << in;
  }
}

TEST(EventTest, ListReader) {
  auto list = Event::deserialize_list("[" + with_ts(R"(,"data":{})") + "," + with_ts(R"(,"data":{"a":1})") + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // A single event is not taken as a list of one; the error is at its opening brace.
  auto bad = Event::deserialize_list(with_ts(R"(,"data":{})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid type: map, expected a sequence at line 1 column 1");
}

// Exactly 2^63 ns: the one count within the bound that fits no signed 64-bit integer.
TEST(EventTest, ListReaderWithTheCallersRuleForTheTopDuration) {
  // 9223372036.854775808 s is 2^63 ns, one more than INT64_MAX can hold.
  const std::string top = "[" + with_ts(R"(,"data":{},"duration":9223372036.854775808)") + "]";
  auto saturated = read_event_list(top, TopDuration::Saturate);
  ASSERT_TRUE(saturated);
  // Saturate accepts the event but stores INT64_MAX, which is one nanosecond less than the text
  // says.
  EXPECT_EQ((*saturated)[0].duration.total_nanos(), INT64_MAX);
  auto refused = read_event_list(top, TopDuration::Refuse);
  ASSERT_FALSE(refused);
  // The message shows the shortest digits of the double, not the text as given. Column 78 is the
  // last digit: one bracket, 35 bytes up to the timestamp, 22 bytes up to the number and its 20
  // characters.
  EXPECT_EQ(refused.error().text(),
            "duration 9223372036.854776 s is not finite or out of range (at most \u00b19223372037 s) at line 1 column 78");
  // The negative end needs no rule, because -2^63 is exactly INT64_MIN. Even Refuse lets it
  // through.
  auto bottom = read_event_list("[" + with_ts(R"(,"data":{},"duration":-9223372036.854775808)") + "]", TopDuration::Refuse);
  ASSERT_TRUE(bottom);
  EXPECT_EQ((*bottom)[0].duration.total_nanos(), INT64_MIN);
}

// The events differ from a in one way each: b in the id, c in the number kind inside data, d in
// the duration.
TEST(EventTest, EqualityIgnoresTheIdButNotTheNumberKind) {
  Event a = read_event(with_ts(R"(,"id":1,"data":{"n":1})"));
  Event b = read_event(with_ts(R"(,"id":2,"data":{"n":1})"));
  Event c = read_event(with_ts(R"(,"id":1,"data":{"n":1.0})"));
  Event d = read_event(with_ts(R"(,"id":1,"duration":0.5,"data":{"n":1})"));
  EXPECT_TRUE(a.eq(b));
  EXPECT_FALSE(a.eq(c));
  EXPECT_FALSE(a.eq(d));
}

TEST(EventTest, EndTime) {
  Event ev = read_event(with_ts(R"(,"duration":1.5,"data":{})"));
  EXPECT_EQ(format_datetime(*ev.calculate_endtime()), "2000-01-01T10:00:01.500Z");
  // The interval's text form writes the zone as +00:00, where an event's JSON uses Z.
  EXPECT_EQ(ev.interval()->fmt(), "2000-01-01T10:00:00+00:00/2000-01-01T10:00:01.500+00:00");
  // Beyond 2^63 - 1 ns (summed by a transform) or past the last date there is no end.
  ev.duration = Duration::from_secs(9'300'000'000);
  EXPECT_EQ(ev.calculate_endtime(), std::nullopt);
  EXPECT_EQ(ev.interval(), std::nullopt);
  EXPECT_EQ(ev.to_json_text(), R"({"id":null,"timestamp":"2000-01-01T10:00:00Z","duration":null,"data":{}})");
  // This start is the last second that the calendar type can hold, so adding one second leaves its
  // range. The duration itself is fine; the sum is what fails.
  Event late = read_event(R"({"timestamp":"+262143-12-31T23:59:59Z","duration":1,"data":{}})");
  EXPECT_EQ(late.calculate_endtime(), std::nullopt);
}

TEST(EventTest, DebugForm) {
  // The data are given with t before n but print in name order, and the quote inside the string is
  // escaped again.
  Event ev = read_event(with_ts(R"(,"id":3,"duration":-0.25,"data":{"t":"a\"b","n":[1,2.5]})"));
  EXPECT_EQ(ev.debug_string(),
            R"(Event { id: Some(3), timestamp: 2000-01-01T10:00:00Z, duration: TimeDelta { secs: -1, nanos: 750000000 }, )"
            R"(data: {"n": Array [Number(1), Number(2.5)], "t": String("a\"b")} })");
  // Without an id the form says None, and empty data print as bare braces.
  ev.id.reset();
  ev.data = Json::object();
  EXPECT_EQ(ev.debug_string(),
            "Event { id: None, timestamp: 2000-01-01T10:00:00Z, duration: TimeDelta { secs: -1, nanos: 750000000 }, data: {} }");
}

// The three members that a bucket needs, 38 bytes without braces. With the opening brace they fill
// 39 columns, so text added after them starts at column 40.
constexpr const char* kBucketHead = R"("type":"t","client":"c","hostname":"h")";

TEST(BucketTest, DefaultsAndWrittenForm) {
  // The input gives a metadata start, but the result has null there: metadata from the input are
  // not taken over, and x is ignored. A missing id is written as an empty string, missing events
  // as null.
  auto b = Bucket::deserialize(std::string("{") + kBucketHead + R"(,"metadata":{"start":"2000-01-01T00:00:00Z"},"x":1})");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->bid, std::nullopt);
  EXPECT_EQ(b->to_json_text(),
            R"({"id":"","type":"t","client":"c","hostname":"h","created":null,"data":{},)"
            R"("metadata":{"start":null,"end":null},"events":null,"last_updated":null})");

  // By position there are eight elements and metadata is not one of them, so the last two are the
  // events and the last update. The creation time moves to UTC and with it to the day before.
  auto full = Bucket::deserialize(
      R"(["b1","t","c","h","2000-01-01T00:00:00+01:00",{"k":"v"},[[null,"2000-01-01T00:00:00Z",1,{}]],"2000-01-02T00:00:00Z"])");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->to_json_text(),
            R"({"id":"b1","type":"t","client":"c","hostname":"h","created":"1999-12-31T23:00:00Z","data":{"k":"v"},)"
            R"("metadata":{"start":null,"end":null},"events":[{"id":null,"timestamp":"2000-01-01T00:00:00Z",)"
            R"("duration":1.0,"data":{}}],"last_updated":"2000-01-02T00:00:00Z"})");
}

TEST(BucketTest, Refusals) {
  // The lengths of short arrays count defaults. An empty array gives 1, because the id has a
  // default and the type is the first element that cannot be missing. Five elements give 6,
  // because the data default is counted before the events are found missing.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"client":"c","hostname":"h"})", "missing field `type` at line 1 column 29"},
      {std::string("{") + kBucketHead + R"(,"type":"u"})", "duplicate field `type` at line 1 column 46"},
      {std::string("{") + kBucketHead + R"(,"created":"x"})", "input contains invalid characters at line 1 column 53"},
      {std::string("{") + kBucketHead + R"(,"events":"x"})", R"(invalid type: string "x", expected a sequence at line 1 column 52)"},
      {"5", "invalid type: integer `5`, expected struct Bucket at line 1 column 1"},
      {"[]", "invalid length 1, expected struct Bucket with 8 elements at line 1 column 2"},
      {R"(["i","t","c","h"])", "invalid length 4, expected struct Bucket with 8 elements at line 1 column 17"},
      {R"(["i","t","c","h",null])", "invalid length 6, expected struct Bucket with 8 elements at line 1 column 22"},
  };
  for (const auto& [in, text] : cases) {
    auto b = Bucket::deserialize(in);
    ASSERT_FALSE(b) << in;
    EXPECT_EQ(b.error().text(), text) << in;
  }
}

TEST(BucketTest, LenientEventList) {
  // kept is the number of events that survive; printed is the exact text expected on standard
  // output, empty when nothing may be reported.
  struct Case {
    const char* events;
    size_t kept;
    const char* printed;
  };
  // Elements that are valid JSON but no events, such as null, 5 or an object without a timestamp,
  // are dropped without a word. In the case with a stray x after a good event, the event before it
  // is still kept: the fault prints a line but costs no event, so two remain beside the broken
  // literal.
  const Case cases[] = {
      {R"([null,5,{"timestamp":"2000-01-01T00:00:00Z","data":{}},{"data":{}},"x",[1]])", 1, ""},
      // Unreadable JSON inside an element is reported; the list goes on after it.
      {R"([{"timestamp":"2000-01-01T00:00:00Z","data":{"a":1e999}},{"timestamp":"2000-01-01T00:00:01Z","data":{}}])", 1,
       "Failed to parse event because 'number out of range at line 1 column 103', the event will be discarded\n"},
      {R"([[[)" "\n" R"(-]]],{"timestamp":"2000-01-01T00:00:01Z","data":{}}])", 1,
       "Failed to parse event because 'invalid number at line 2 column 2', the event will be discarded\n"},
      // So are a broken literal and what stands in place of a separator after a good event:
      // the list goes on at the next separator.
      {R"([tru,{"timestamp":"2000-01-01T00:00:01Z","data":{}} x,{"timestamp":"2000-01-01T00:00:02Z","data":{}}])", 2,
       "Failed to parse event because 'expected ident at line 1 column 54', the event will be discarded\n"
       "Failed to parse event because 'expected `,` or `]` at line 1 column 102', the event will be discarded\n"},
      // A trailing comma is reported; the list then ends at the bracket.
      {R"([{"timestamp":"2000-01-01T00:00:01Z","data":{}},])", 1,
       "Failed to parse event because 'trailing comma at line 1 column 98', the event will be discarded\n"},
  };
  for (const auto& c : cases) {
    std::string text = std::string("{") + kBucketHead + R"(,"events":)" + c.events + "}";
    // The reports go to standard output, not through the log facade, so that is what gets
    // captured. The capture is ended before the checks, which keeps a failed ASSERT from leaving
    // it switched on.
    testing::internal::CaptureStdout();
    auto b = Bucket::deserialize(text);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(b) << c.events << ": " << b.error().text();
    // Events are optional, so their presence is checked before the size is read.
    ASSERT_TRUE(b->events);
    EXPECT_EQ(b->events->size(), c.kept) << c.events;
    EXPECT_EQ(printed, c.printed) << c.events;
  }
  // When neither a comma nor the closing bracket follows where reading stopped, the list
  // cannot go on: the whole document is refused, and the fault is reported once.
  struct Fatal {
    const char* events;
    const char* error;
    const char* printed;
  };
  // For [x] the element fails with "expected value" at column 51. Reading has not moved past x, so
  // the search for a separator fails at the same column and gives the document's error. In the
  // first case the quote of "data" at column 87 plays the same part.
  const Fatal fatal[] = {
      {R"([{"timestamp":"2000-01-01T00:00:00Z" "data":{}},{}])", "expected `,` or `]` at line 1 column 87",
       "Failed to parse event because 'expected `,` or `}` at line 1 column 87', the event will be discarded\n"},
      {R"([{"timestamp":"2000-01-01T00:00:00Z","data":{})", "EOF while parsing a list at line 1 column 96",
       "Failed to parse event because 'EOF while parsing a list at line 1 column 96', the event will be discarded\n"},
      {R"([x])", "expected `,` or `]` at line 1 column 51",
       "Failed to parse event because 'expected value at line 1 column 51', the event will be discarded\n"},
  };
  for (const auto& f : fatal) {
    testing::internal::CaptureStdout();
    auto b = Bucket::deserialize(std::string("{") + kBucketHead + R"(,"events":)" + f.events + "}");
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(b) << f.events;
    // The caller sees the list's failure; the element's own fault appears in the printed line.
    EXPECT_EQ(b.error().text(), f.error) << f.events;
    EXPECT_EQ(printed, f.printed) << f.events;
  }
}

TEST(BucketsExportTest, ReadsAndWrites) {
  std::string b1 = std::string("{") + kBucketHead + R"(,"id":"first"})";
  std::string b2 = std::string("{") + kBucketHead + R"(,"id":"second","events":[]})";
  // Both buckets use the map name a, and the unknown member other is skipped.
  auto ex = BucketsExport::deserialize(R"({"other":1,"buckets":{"a":)" + b1 + R"(,"a":)" + b2 + "}}");
  ASSERT_TRUE(ex) << ex.error().text();
  ASSERT_EQ(ex->buckets.size(), 1u);
  // The bucket keeps the id from its own text; the map name a does not replace it.
  EXPECT_EQ(ex->buckets.at("a").id, "second");  // a repeated bucket id keeps the later bucket
  // An empty events list is written as [], which keeps it apart from the null of a bucket without
  // events.
  EXPECT_EQ(ex->to_json_text(),
            R"({"buckets":{"a":{"id":"second","type":"t","client":"c","hostname":"h","created":null,"data":{},)"
            R"("metadata":{"start":null,"end":null},"events":[],"last_updated":null}}})");
  // By position the one element is the map of buckets itself, not a list of buckets.
  auto arr = BucketsExport::deserialize("[{\"x\":" + b1 + "}]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->buckets.at("x").id, "first");

  // Faults inside a bucket come through with their position in the whole document: the inner empty
  // object closes at column 18, and the missing type is reported there.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "missing field `buckets` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct BucketsExport with 1 element at line 1 column 2"},
      {R"({"buckets":[]})", "invalid type: sequence, expected a map at line 1 column 12"},
      {R"({"buckets":{"a":{}}})", "missing field `type` at line 1 column 18"},
      {"1", "invalid type: integer `1`, expected struct BucketsExport at line 1 column 1"},
  };
  for (auto [in, text] : cases) {
    auto r = BucketsExport::deserialize(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), text) << in;
  }
}

TEST(TimeIntervalTest, ParsingAndTextForm) {
  // Both ends are turned to UTC, so 00:00 at +01:00 becomes 23:00 of the day before. An end that
  // lies before the start is accepted and not swapped, and a leap second is kept.
  const std::pair<const char*, const char*> good[] = {
      {"2000-01-01T00:00:00Z/2000-01-02T00:00:00Z", "2000-01-01T00:00:00+00:00/2000-01-02T00:00:00+00:00"},
      {"2000-01-01T00:00:00+01:00/2000-01-02T00:00:00Z", "1999-12-31T23:00:00+00:00/2000-01-02T00:00:00+00:00"},
      {"2000-01-02T00:00:00Z/2000-01-01T00:00:00Z", "2000-01-02T00:00:00+00:00/2000-01-01T00:00:00+00:00"},
      {"2000-12-31T23:59:60Z/2001-01-01T00:00:00Z", "2000-12-31T23:59:60+00:00/2001-01-01T00:00:00+00:00"},
  };
  for (auto [in, out] : good) {
    auto ti = TimeInterval::new_from_string(in);
    ASSERT_TRUE(ti) << in;
    EXPECT_EQ(ti->fmt(), out);
  }
  // There must be exactly two parts and both need a zone. The spelling with a blank and UTC, which
  // an event's timestamp accepts, is refused here, and so is a slash at the end.
  for (const char* bad : {"a/b/c", "2000-01-01T00:00:00Z", "2000-01-01T00:00:00/2000-01-02T00:00:00Z",
                          "2000-01-01T00:00:00Z/2000-01-02T00:00:00Z/", "/", "2000-01-01 10:00:00 UTC/2000-01-02T00:00:00Z"})
    EXPECT_FALSE(TimeInterval::new_from_string(bad)) << bad;
  auto reversed = TimeInterval::new_from_string("2000-01-02T00:00:00Z/2000-01-01T00:00:00Z");
  // The length is end minus start, so a reversed interval of one day gives -86400 s.
  EXPECT_EQ(reversed->duration(), Duration::from_secs(-86400));
}

TEST(TimeIntervalTest, Union) {
  auto ti = [](const char* text) { return *TimeInterval::new_from_string(text); };
  auto a = ti("2000-01-01T10:00:00Z/2000-01-01T11:00:00Z");
  // Touching is enough: a ends at 11:00 and the other starts at 11:00, so they join into 10:00 to
  // 12:00. The next check swaps the two and must give the same result.
  EXPECT_EQ(a.union_with(ti("2000-01-01T11:00:00Z/2000-01-01T12:00:00Z"))->fmt(),
            "2000-01-01T10:00:00+00:00/2000-01-01T12:00:00+00:00");
  EXPECT_EQ(ti("2000-01-01T11:00:00Z/2000-01-01T12:00:00Z").union_with(a)->fmt(),
            "2000-01-01T10:00:00+00:00/2000-01-01T12:00:00+00:00");
  // A gap of a single nanosecond already prevents the union, and the result is empty instead of
  // covering the gap.
  EXPECT_EQ(a.union_with(ti("2000-01-01T11:00:00.000000001Z/2000-01-01T12:00:00Z")), std::nullopt);
  // An interval that lies inside a adds nothing, so the union is a itself.
  EXPECT_EQ(a.union_with(ti("2000-01-01T10:15:00Z/2000-01-01T10:30:00Z")), a);
  // With equal starts the end decides the order; one second more makes the interval greater.
  EXPECT_LT(a, ti("2000-01-01T10:00:00Z/2000-01-01T11:00:01Z"));
}

TEST(TimeIntervalTest, JsonReadingLogsParseError) {
  // Must exist before the reads below, since the sink sees only what is logged while it is
  // registered.
  CapturedLog log;
  EXPECT_TRUE(TimeInterval::deserialize(R"("2000-01-01T00:00:00Z/2000-01-02T00:00:00Z")"));
  EXPECT_TRUE(log.sink->lines.empty());
  auto bad = TimeInterval::deserialize(R"("a/b")");
  ASSERT_FALSE(bad);
  // The refused text is quoted in the message, and column 5 is the closing quote of "a/b".
  EXPECT_EQ(bad.error().text(),
            "invalid value: string \"a/b\", expected an string in ISO timeinterval format (such as "
            "2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00) at line 1 column 5");
  // One failed parse gives exactly one warning, in addition to the error that the caller receives.
  EXPECT_EQ(log.sink->lines, std::vector<std::string>{"WARN hl_models::timeinterval ParseError"});
  auto kind = TimeInterval::deserialize("5");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().text(),
            "invalid type: integer `5`, expected an string in ISO timeinterval format (such as "
            "2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00) at line 1 column 1");
}

TEST(QueryTest, Reads) {
  // The query lines and periods are both lists, and the unknown member x is skipped whatever it
  // holds.
  auto q = Query::deserialize(
      R"({"query":["a = 1;","RETURN = a;"],"timeperiods":["2000-01-01T00:00:00Z/2000-01-02T00:00:00Z"],"x":{}})");
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->query, (std::vector<std::string>{"a = 1;", "RETURN = a;"}));
  ASSERT_EQ(q->timeperiods.size(), 1u);
  EXPECT_EQ(q->timeperiods[0].fmt(), "2000-01-01T00:00:00+00:00/2000-01-02T00:00:00+00:00");
  // The form by position needs both elements, but either list may be empty.
  EXPECT_TRUE(Query::deserialize(R"([[],[]])"));

  CapturedLog log;
  // Neither field has a default: leaving one out is reported at the closing brace, and an array
  // with one element fails with length 1. A bad period inside the list is reported at its closing
  // quote, column 30.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"query":[]})", "missing field `timeperiods` at line 1 column 12"},
      {R"({"timeperiods":[]})", "missing field `query` at line 1 column 18"},
      {R"({"query":[1],"timeperiods":[]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"query":[],"timeperiods":["x"]})",
       "invalid value: string \"x\", expected an string in ISO timeinterval format (such as "
       "2000-01-01T00:00:00+01:00/2001-02-02T01:01:01+01:00) at line 1 column 30"},
      {"[[]]", "invalid length 1, expected struct Query with 2 elements at line 1 column 4"},
      {"\"q\"", R"(invalid type: string "q", expected struct Query at line 1 column 3)"},
  };
  for (auto [in, text] : cases) {
    auto r = Query::deserialize(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), text) << in;
  }
}

TEST(BulkDeleteRequestTest, Reads) {
  // Negative ids are allowed, and the last one is 2^63 - 1, the largest that fits.
  auto r = BulkDeleteRequest::deserialize(R"({"ids":[1,-2,9223372036854775807],"other":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ids, (std::vector<int64_t>{1, -2, 9223372036854775807}));
  EXPECT_TRUE(BulkDeleteRequest::deserialize(R"({"ids":[]})")->ids.empty());
  // One more than the largest id is an invalid value, because it is an integer but does not fit,
  // while 2.5 is an invalid type. A single bad id refuses the whole request, even after good ones.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ids":[1,2.5]})", "invalid type: floating point `2.5`, expected i64 at line 1 column 13"},
      {R"({"ids":[9223372036854775808]})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({})", "missing field `ids` at line 1 column 2"},
      {R"({"ids":[],"ids":[]})", "duplicate field `ids` at line 1 column 15"},
      {R"([])", "invalid length 0, expected struct BulkDeleteRequest with 1 element at line 1 column 2"},
  };
  for (auto [in, text] : cases) {
    auto res = BulkDeleteRequest::deserialize(in);
    ASSERT_FALSE(res) << in;
    EXPECT_EQ(res.error().text(), text) << in;
  }
}

TEST(RecoverySourcesTest, ReadsFromAStreamAndWritesBack) {
  // This record is read from a stream. The null for roaming_original becomes an absent value, and
  // z is dropped when the record is written back.
  std::istringstream in(R"({"chosen_database":"/a/b.db","local_backup":"l","roaming_backup":"r","roaming_original":null,"z":0})");
  auto r = RecoverySources::deserialize(in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->chosen_database, "/a/b.db");
  EXPECT_EQ(r->roaming_original, std::nullopt);
  EXPECT_EQ(r->to_json_text(), R"({"chosen_database":"/a/b.db","local_backup":"l","roaming_backup":"r","roaming_original":null})");
  r->roaming_original = "o";
  // Feeding the written text to the reader again shows that a path that was set survives the round
  // trip.
  std::istringstream again(r->to_json_text());
  auto back = RecoverySources::deserialize(again);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->roaming_original, "o");

  // The other backup fields have no default, so a missing roaming_backup is refused. By position
  // even the optional last element must be there. An empty stream fails at column 0, just as empty
  // text does.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"chosen_database":"a","local_backup":"l"})", "missing field `roaming_backup` at line 1 column 42"},
      {R"({"chosen_database":1})", "invalid type: integer `1`, expected path string at line 1 column 20"},
      {R"(["a","l","r"])", "invalid length 3, expected struct RecoverySources with 4 elements at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (auto [text, msg] : cases) {
    std::istringstream s(text);
    auto res = RecoverySources::deserialize(s);
    ASSERT_FALSE(res) << text;
    EXPECT_EQ(res.error().text(), msg) << text;
  }
}

TEST(BucketTest, MapOfBuckets) {
  std::string b = std::string("{") + kBucketHead + R"(,"id":"own"})";
  auto m = Bucket::deserialize_map(R"({"x":)" + b + R"(,"y":)" + b + "}");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->size(), 2u);
  // Two names may hold equal buckets; the name y does not replace the id read from the bucket.
  EXPECT_EQ(m->at("y").id, "own");
  // The buckets must come under their names, so a plain list of them is refused at its bracket.
  auto bad = Bucket::deserialize_map("[" + b + "]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid type: sequence, expected a map at line 1 column 1");
}

TEST(InfoTest, ReadsAndWrites) {
  auto info = Info::deserialize(R"({"hostname":"h","version":"v0.1","testing":false,"device_id":"d","x":[]})");
  ASSERT_TRUE(info) << info.error().text();
  // The input leaves the profile out, and the reader fills in "default", which is then written
  // like any other value.
  EXPECT_EQ(info->profile, "default");
  EXPECT_EQ(info->to_json_text(), R"({"hostname":"h","version":"v0.1","testing":false,"profile":"default","device_id":"d"})");
  auto arr = Info::deserialize(R"(["h","v",true,"d"])");  // too short: the profile takes its default
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().text(), "invalid length 4, expected struct Info with 5 elements at line 1 column 18");
  // By position the profile comes fourth and the device id fifth, so all five are needed to reach
  // the id.
  auto five = Info::deserialize(R"(["h","v",true,"p","d"])");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->profile, "p");
  EXPECT_TRUE(five->testing);
  // The default covers only a profile that is absent: an explicit null is refused as a wrong type.
  // The device id has no default.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"hostname":"h","version":"v","testing":false})", "missing field `device_id` at line 1 column 46"},
      {R"({"hostname":"h","version":"v","testing":false,"profile":null,"device_id":"d"})",
       "invalid type: null, expected a string at line 1 column 60"},
      {R"({"hostname":"h","version":"v","testing":"no","device_id":"d"})",
       R"(invalid type: string "no", expected a boolean at line 1 column 44)"},
  };
  for (auto [in, text] : cases) {
    auto r = Info::deserialize(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), text) << in;
  }
}

TEST(CountTest, ReadsASigned64BitInteger) {
  // White space after the number is allowed, so a value that ends in a line break can be read.
  EXPECT_EQ(parse_json_i64("-1\n"), -1);
  // A float is refused even when it is a whole number, and anything but white space after the
  // integer is an error too.
  EXPECT_EQ(parse_json_i64("3.0").error().text(), "invalid type: floating point `3.0`, expected i64 at line 1 column 3");
  EXPECT_EQ(parse_json_i64("9223372036854775808").error().text(),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(parse_json_i64("3 x").error().text(), "trailing characters at line 1 column 3");
}

}  // namespace
}  // namespace hl::models
