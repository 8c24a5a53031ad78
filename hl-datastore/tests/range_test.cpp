// Range planning, the event conversions and the fixed texts of the datastore's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hl/datastore/datastore.h"
#include "range.h"
#include "sql_store.h"
#include "test_util.h"

namespace hl::datastore {
namespace {

using models::DateTime;
using models::Duration;
using test::kSec;

// kMin and kMax double as the open ends of a nanosecond range: a missing start is planned as kMin
// and a missing end as kMax.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Sets just the two metadata bounds, in Unix nanoseconds. A default Bucket has neither, which is a
// separate case in the table below.
Bucket bounded(int64_t s, int64_t e) {
  Bucket b;
  b.metadata.start = DateTime::from_unix_nanos(s);
  b.metadata.end = DateTime::from_unix_nanos(e);
  return b;
}

// The end index is wanted when four times the tail (last end minus range start, at least 0) is
// less than the head (range end, cut to the bucket's end, minus the bucket's start). A start of
// 751 gives 4 * 249 = 996 < 1000, so true. When the range ends before the bucket starts, both are
// 0 and 0 < 0 is false. In the extreme case the bucket's length is close to 2^64, more than
// int64_t holds.
TEST(PreferEndtimeIndex, ChoosesByHeadAndTail) {
  struct Case {
    const char* name;
    Bucket bucket;
    int64_t a, b;
    bool limited;
    bool want;
  } cases[] = {
      {"range without start", bounded(0, 1000), kMin, 1000, false, false},
      {"start after the last end gives tail 0", bounded(0, 1000), 2000, kMax, false, true},
      {"start late in the bucket", bounded(0, 1000), 900, kMax, false, true},
      // tail = 250, head = 1000: 4 * 250 == 1000 is not less.
      {"equality picks the starttime index", bounded(0, 1000), 750, kMax, false, false},
      {"just past equality", bounded(0, 1000), 751, kMax, false, true},
      {"a limit always picks the starttime index", bounded(0, 1000), 900, kMax, true, false},
      {"a bucket without bounds", Bucket{}, 900, kMax, false, false},
      {"range end before the bucket's start", bounded(1000, 2000), 3000, 500, false, false},
      {"extreme values do not overflow", bounded(kMin + 1, kMax - 1), kMax, kMax, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefer_endtime_index(c.bucket, c.a, c.b, c.limited), c.want) << c.name;
  }
}

// The same late range is asked of three schema versions: 4 names the plain table, 5 uses the
// starttime index though the tail is short, and only 6 weighs the two. With a start of 0 the tail
// is the whole bucket, 4 * 1000 is not less than 1000, and version 6 also takes the starttime
// index.
TEST(EventTableExpression, FollowsTheSchemaVersion) {
  Bucket late = bounded(0, 1000);
  EXPECT_EQ(event_table_expression(4, late, 900, kMax, false), "events");
  EXPECT_EQ(event_table_expression(5, late, 900, kMax, false), kStarttimeIndexTable);
  EXPECT_EQ(event_table_expression(6, late, 900, kMax, false), kEndtimeIndexTable);
  EXPECT_EQ(event_table_expression(6, late, 0, kMax, false), kStarttimeIndexTable);
}

TEST(RangeOutsideStorableSpan, OnlyRangesThatCannotMeetTheSpan) {
  // 31'556'952 s is the mean Gregorian year of 365.2425 days, so the result is only near the start
  // of the year. That is enough here, as the years used lie far from the span's ends in 1677 and
  // 2262.
  auto year = [](int64_t y) { return DateTime::from_parts((y - 1970) * 31'556'952, 0); };
  EXPECT_TRUE(range_outside_storable_span(year(2300), std::nullopt));
  EXPECT_TRUE(range_outside_storable_span(std::nullopt, year(1500)));
  // A range that starts before the span or ends after it can still cover stored events, so it must
  // not be dismissed.
  EXPECT_FALSE(range_outside_storable_span(year(1500), std::nullopt));
  EXPECT_FALSE(range_outside_storable_span(std::nullopt, year(2300)));
  EXPECT_FALSE(range_outside_storable_span(std::nullopt, std::nullopt));
  // Bounds beyond the span are clamped to its ends instead of wrapping. A bound inside it, such as
  // -1, passes unchanged.
  EXPECT_EQ(range_start_nanos(year(1500)), kMin);
  EXPECT_EQ(range_end_nanos(year(2300)), kMax);
  EXPECT_EQ(range_start_nanos(std::nullopt), kMin);
  EXPECT_EQ(range_end_nanos(DateTime::from_unix_nanos(-1)), -1);
}

// Both the start and the end, start plus duration, must fit in int64_t nanoseconds, whose last
// whole second is 9'223'372'036. The first case starts one second later; the second starts in time
// but ends at 9'223'372'800. The message cuts durations to milliseconds, so 1.0004 s reads "1s"
// and one nanosecond "0s". Parts of -3 s and 750'000'000 ns make -2.25 s. A negative duration
// alone is no reason to refuse, and an event ending exactly at kMax is accepted.
TEST(EventToRange, RefusesWhatDoesNotFitWithTheFixedMessage) {
  struct Case {
    DateTime ts;
    Duration dur;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {DateTime::from_parts(9'223'372'037, 0), Duration::zero(),
       "Event at 2262-04-11 23:47:17 UTC with duration 0s is outside the supported time range (1677-2262)"},
      {DateTime::from_parts(9'223'369'200, 0), Duration::from_secs(3600),
       "Event at 2262-04-11 23:00:00 UTC with duration 3600s is outside the supported time range (1677-2262)"},
      {DateTime::from_parts(10'445'328'489, 500'000'000), Duration::from_parts(1, 400'000),
       "Event at 2301-01-01 00:08:09.500 UTC with duration 1s is outside the supported time range (1677-2262)"},
      {DateTime::from_parts(316'516'204'800, 0), Duration::from_parts(-3, 750'000'000),
       "Event at +12000-01-01 00:00:00 UTC with duration -2.25s is outside the supported time range (1677-2262)"},
      {DateTime::from_parts(0, 0), Duration::from_secs(-5), nullptr},
      {DateTime::from_unix_nanos(kMax), Duration::zero(), nullptr},
      {DateTime::from_unix_nanos(kMax), Duration::from_nanos(1),
       "Event at 2262-04-11 23:47:16.854775807 UTC with duration 0s is outside the supported time range (1677-2262)"},
  };
  for (const auto& c : cases) {
    models::Event e;
    e.timestamp = c.ts;
    e.duration = c.dur;
    auto r = event_to_range(e);
    if (!c.message) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    // Stops the test here, since the error below may be read only when the result holds one.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), DatastoreError::Kind::InvalidEvent);
    EXPECT_EQ(r.error().text(), c.message);
  }
}

TEST(RowConversions, NanosAndCreatedText) {
  // Seconds round down so that the nanosecond part stays positive: -1 ns is second -1 plus
  // 999'999'999 ns.
  EXPECT_EQ(nanos_to_datetime(-1), DateTime::from_parts(-1, 999'999'999));
  // The fraction is left out when zero and otherwise takes the shortest of 3, 6 or 9 digits that
  // loses nothing. Each text must also parse back to the same instant.
  struct Case {
    DateTime t;
    const char* text;
  } cases[] = {
      {DateTime::from_parts(1'709'281'800, 0), "2024-03-01 08:30:00+00:00"},
      {DateTime::from_parts(1'709'281'800, 250'000'000), "2024-03-01 08:30:00.250+00:00"},
      {DateTime::from_parts(1'709'281'800, 1'000), "2024-03-01 08:30:00.000001+00:00"},
      {DateTime::from_parts(1'709'281'800, 1), "2024-03-01 08:30:00.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_created(c.t), c.text);
    auto back = parse_created(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.t);
  }
  // The parser also takes a "T" separator and applies the offset: 10:30 at +02:00 is 08:30 UTC,
  // the first case above.
  auto with_t = parse_created("2024-03-01T10:30:00+02:00");
  ASSERT_TRUE(with_t.has_value());
  EXPECT_EQ(*with_t, DateTime::from_parts(1'709'281'800, 0));
}

TEST(RowConversions, RepeatedDataTextsShareOneObject) {
  DataInterner interner;
  auto a = interner.get(R"({"app":"x","title":"t"})");
  auto b = interner.get(R"({"title":"t","app":"x"})");  // the same object in another text
  auto again = interner.get(R"({"app":"x","title":"t"})");
  ASSERT_TRUE(a && b && again);
  // Sharing goes by the exact text, not by the parsed value, so the reordered text gets its own
  // object although both serialize alike.
  EXPECT_TRUE(a->same_object(*again));
  EXPECT_FALSE(a->same_object(*b));
  EXPECT_EQ(models::to_json_text(*b), R"({"app":"x","title":"t"})");
  // Many other texts pass through the table; the first is still read right.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(interner.get(R"({"n":)" + std::to_string(i) + "}"));
  // Only the content is checked: the first entry need not have outlived the 5000 texts, so
  // identity with the earlier object is not required.
  auto later = interner.get(R"({"app":"x","title":"t"})");
  ASSERT_TRUE(later);
  EXPECT_EQ(models::to_json_text(*later), R"({"app":"x","title":"t"})");
  auto bad = interner.get("[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: not a JSON object");
}

TEST(RowConversions, ADataTableGivesOneObjectPerTextToReadsOnManyThreads) {
  DataTable table;
  // Eight reads at once, each through its own interner, over the same texts and one that is
  // not a data object.
  constexpr int kTexts = 300;
  // The title makes all 300 texts distinct while the app repeats every 7. The keys stand in the
  // order the serializer writes them, so the output can be compared with the text itself.
  auto text = [](int i) { return R"({"app":"app)" + std::to_string(i % 7) + R"(","title":")" + std::to_string(i) + "\"}"; };
  // Sized before the threads start: each read writes only its own slot, which needs no lock, and
  // the slots are read after the join.
  std::vector<std::vector<models::EventData>> seen(8);
  std::vector<std::string> errors(8);
  {
    std::vector<std::thread> reads;
    for (size_t r = 0; r < seen.size(); ++r) {
      reads.emplace_back([&, r] {
        DataInterner interner(&table);
        // 7 and 300 share no factor, so each read visits every text once. Read 7 asks at step i
        // for the text that read 0 asks for at step i + 1, which keeps the threads close together
        // on the same entries.
        for (int i = 0; i < kTexts; ++i) seen[r].push_back(*interner.get(text((i * 7 + static_cast<int>(r)) % kTexts)));
        errors[r] = interner.get("[1]").error();
      });
    }
    for (auto& t : reads) t.join();
  }
  // The refused "[1]" leaves no entry behind, though all eight reads asked for it.
  EXPECT_EQ(table.size(), static_cast<size_t>(kTexts));
  for (size_t r = 0; r < seen.size(); ++r) {
    EXPECT_EQ(errors[r], "invalid type: not a JSON object");
    for (int i = 0; i < kTexts; ++i) {
      const int t = (i * 7 + static_cast<int>(r)) % kTexts;
      // Read 0 put text 7 * i mod 300 at position i, so the inverse finds a text's position: text
      // 1 is at 43, as 43 * 7 = 301.
      const models::EventData& first = seen[0][(t * 43) % kTexts];  // 43 = 7^-1 mod 300
      ASSERT_EQ(models::to_json_text(seen[r][i]), text(t));
      EXPECT_TRUE(seen[r][i].same_object(first)) << "read " << r << ", text " << t;
    }
  }
  // Another text of the same object is another entry.
  EXPECT_FALSE(table.get(R"({"title":"0","app":"app0"})")->same_object(seen[0][0]));

  // A full table still reads every text right and keeps no more.
  DataTable small(2 * (DataTable::kEntryBytes + 30));
  for (int i = 0; i < kTexts; ++i) {
    auto data = small.get(text(i));
    ASSERT_TRUE(data);
    EXPECT_EQ(models::to_json_text(*data), text(i));
  }
  // The texts are 26 to 28 bytes long, so two entries fit in the budget and leave far too little
  // for a third.
  EXPECT_EQ(small.size(), 2u);
  // Text 0 came first and was kept, so two calls return one object. The last text found the table
  // full and is parsed anew at each call.
  EXPECT_TRUE(small.get(text(0))->same_object(*small.get(text(0))));
  EXPECT_FALSE(small.get(text(kTexts - 1))->same_object(*small.get(text(kTexts - 1))));
}

TEST(RowConversions, DataTablesOfAnySizeFindEveryTextTheyKeep) {
  // Starting at 100'000 keeps the number at six digits for every i used, so all entries cost the
  // same and the budgets below are exact.
  auto text = [](int i) { return R"({"n":)" + std::to_string(100'000 + i) + "}"; };  // 12 bytes each
  const size_t entry = DataTable::kEntryBytes + 12;
  for (const int texts : {1, 200, 3000}) {
    SCOPED_TRACE(texts);
    // Four threads at once, in opposite orders, in a table with room to spare (also for the
    // four adding one text at the same moment): one object per text for all of them.
    DataTable roomy((2 * static_cast<size_t>(texts) + 4) * entry);
    std::vector<std::vector<models::EventData>> seen(4);
    {
      std::vector<std::thread> reads;
      for (size_t r = 0; r < seen.size(); ++r) {
        reads.emplace_back([&, r] {
          // Odd reads go backwards, so they meet the even ones in the middle. Text i is then at
          // position texts - 1 - i in their results, which the check below allows for.
          for (int k = 0; k < texts; ++k) seen[r].push_back(*roomy.get(text(r % 2 ? texts - 1 - k : k)));
        });
      }
      for (auto& t : reads) t.join();
    }
    EXPECT_EQ(roomy.size(), static_cast<size_t>(texts));
    for (int i = 0; i < texts; ++i) {
      auto again = roomy.get(text(i));
      ASSERT_TRUE(again);
      EXPECT_EQ(models::to_json_text(*again), text(i));
      for (size_t r = 0; r < seen.size(); ++r)
        ASSERT_TRUE(seen[r][r % 2 ? texts - 1 - i : i].same_object(*again)) << "read " << r << ", text " << i;
    }
    // A table with room for half of them keeps the first half and reads the rest right.
    const int half = std::max(1, texts / 2);
    // The budget is exactly `half` entries. With a single text, half is raised from 0 to 1, so
    // that text is kept.
    DataTable tight(static_cast<size_t>(half) * entry);
    for (int i = 0; i < texts; ++i) ASSERT_EQ(models::to_json_text(*tight.get(text(i))), text(i));
    EXPECT_EQ(tight.size(), static_cast<size_t>(half));
    // Kept texts give the same object twice, and the others a new one per call. Asking again does
    // not let a later text push out an earlier one.
    for (int i = 0; i < texts; ++i)
      EXPECT_EQ(tight.get(text(i))->same_object(*tight.get(text(i))), i < half) << "text " << i;
  }
}

TEST(DebugForms, ErrorsAndReplies) {
  EXPECT_EQ(DatastoreError::no_such_bucket("abc").debug_string(), "NoSuchBucket(\"abc\")");
  EXPECT_EQ(DatastoreError::no_such_event("abc", 17).debug_string(), "NoSuchEvent(\"abc\", 17)");
  EXPECT_EQ(DatastoreError::no_such_event("a", -3).debug_string(), "NoSuchEvent(\"a\", -3)");
  EXPECT_EQ(DatastoreError::mpsc_error().debug_string(), "MpscError");
  // Quote, backslash, newline and tab each come out as a backslash escape, and the C++ literal
  // then escapes those once more.
  EXPECT_EQ(DatastoreError::internal("say \"hi\"\\\n\t").debug_string(), "InternalError(\"say \\\"hi\\\"\\\\\\n\\t\")");
  EXPECT_EQ(debug_string(Response(response::Empty{})), "Empty");
  EXPECT_EQ(debug_string(Response(response::Count{3})), "Count(3)");
  EXPECT_EQ(debug_string(Response(response::KeyValue{"x\"y"})), "KeyValue(\"x\\\"y\")");
  Bucket b = test::make_bucket("b1");
  // Set so that the reply shows a present id as Some(4) beside the None of absent fields.
  b.bid = 4;
  EXPECT_EQ(debug_string(Response(response::Bucket{b})),
            "Bucket(Bucket { bid: Some(4), id: \"b1\", _type: \"test\", client: \"client\", hostname: \"host\", "
            "created: Some(2023-11-14T22:13:20Z), data: {}, metadata: BucketMetadata { start: None, end: None }, "
            "events: None, last_updated: None })");
}

}  // namespace
}  // namespace hl::datastore
