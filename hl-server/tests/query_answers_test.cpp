// Query answers over generated programs and timelines against answers recorded from an earlier
// engine: every answer (events, order, ids, data, number forms, error texts and statuses) must
// stay byte for byte what it was. The recording holds a 64-bit hash of each answer.
//
// Set HL_RECORD_QUERY_ANSWERS=1 to write the recording anew from the engine at hand (only when
// a change of an answer is meant).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "endpoints/query.h"
#include "hl/datastore/datastore.h"
#include "hl/test_support/scratch.h"

namespace hl::server::testing {
namespace {

using models::DateTime;
using models::Duration;
using models::Event;
using models::Json;

// The two counts fix the case numbers: program p of timeline t is case t * 20 + p, so timeline 2,
// program 3 is case 43, and there are 1200 in all. Changing either count makes the recording
// unusable, since its size is checked and its lines are found by number.
constexpr int kTimelines = 60;
constexpr int kProgramsPerTimeline = 20;
// Each line of the recording holds a case number and the hash of its answer in hex.
const char* const kRecording = HL_TEST_DATA_DIR "/query_answers.txt";

// splitmix64: the same numbers on every system and standard library.
class Random {
 public:
  explicit Random(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    // The state moves by a fixed step and the lines below only mix a copy of it. Unsigned
    // arithmetic wraps, which the method relies on.
    uint64_t z = (s_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  // n must be above zero, as it is the divisor. Each call uses up exactly one number, and so do
  // chance() and pick(). Adding, removing or reordering a draw therefore changes everything
  // generated after it from the same seed, and with it the recorded answers.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    // The list must not be empty, or below() would divide by zero.
    return items[static_cast<size_t>(below(static_cast<int>(items.size())))];
  }

 private:
  uint64_t s_;
};

constexpr int64_t kDay = 1'577'836'800;  // 2020-01-01T00:00:00Z

// at_ms counts milliseconds from kDay, so 5000 gives 00:00:05Z. No id is set here.
Event make(Random& r, int64_t at_ms, Json data) {
  Event e;
  e.timestamp = DateTime::from_unix_nanos((kDay * 1000 + at_ms) * 1'000'000);
  // 5000 stands three times to make it more likely. It equals the usual step between starts in
  // timeline(), so many events end exactly where the next one begins.
  static const std::vector<int64_t> durations_ms = {0, 1000, 5000, 5000, 5000, 10000, 30000, 120000, 2500, 999};
  int64_t d = r.pick(durations_ms);
  // The draw from the list has already happened, so this replaces its result with a length from 0
  // to just under 400 s.
  if (r.chance(15)) d = r.below(400'000);
  e.duration = Duration::from_nanos(d * 1'000'000);
  e.data = std::move(data);
  return e;
}

Json window_data(Random& r) {
  static const std::vector<std::string> apps = {"code", "firefox", "term", "Slack"};
  static const std::vector<std::string> titles = {"main.cpp", "Docs - Firefox", "build", "news", "Mail"};
  Json d = Json::object();
  d["app"] = r.pick(apps);
  // Some events lack a title, so calls that group or filter by it also meet data without the key.
  if (!r.chance(8)) d["title"] = r.pick(titles);
  if (r.chance(10)) {
    // 1 and 1.0 are equal as numbers but are written differently, which matters because answers
    // are compared as text. The array is a value that is no number at all.
    switch (r.below(4)) {
      case 0: d["n"] = 1; break;
      case 1: d["n"] = 1.0; break;
      case 2: d["n"] = -1; break;
      default: d["n"] = Json::array({1, "x"}); break;
    }
  }
  if (r.chance(10)) d["url"] = r.chance(50) ? "https://www.example.org/a/b?q=1#f" : "file:///tmp/x";
  return d;
}

// One timeline: events with gaps, overlaps, runs of equal data and repeated timestamps.
std::vector<Event> timeline(Random& r, int count, bool afk) {
  std::vector<Event> events;
  // The first start is a whole second within the first hour of the day.
  int64_t at = r.below(3600) * 1000;
  Json last = afk ? Json{{"status", "afk"}} : window_data(r);
  for (int i = 0; i < count; ++i) {
    // In the other 40 percent of steps the data of the event before is used again, which gives the
    // runs of equal data.
    if (r.chance(60)) last = afk ? Json{{"status", r.chance(70) ? "not-afk" : "afk"}} : window_data(r);
    events.push_back(make(r, at, last));
    // This step lies between -5000 and 14999 ms, so a start can fall before the previous one. It
    // is taken 20 percent of the time; 8 percent keep the same start and 72 percent move on by 5
    // s.
    if (r.chance(20)) at += r.below(20'000) - 5'000;  // overlaps and gaps
    else if (!r.chance(10)) at += 5'000;               // else the same start again
    // Up to ten more minutes spread the few afk events over a longer time than the window events.
    if (afk) at += r.below(600'000);
  }
  return events;
}

// w and a receive the two buckets at the start of each program, x and y start from those, and
// later statements may overwrite any of the four.
const std::vector<std::string> kVars = {"w", "a", "x", "y"};

std::string event_var(Random& r) { return r.pick(kVars); }

std::string call(Random& r) {
  static const std::vector<std::string> keys = {R"(["app"])", R"(["app", "title"])", R"(["title"])", R"(["n"])",
                                                "[]", R"(["title", "app"])"};
  static const std::vector<std::string> rules = {
      R"([[["Work"], {"type": "regex", "regex": "code|term"}], [["Web"], {"type": "regex", "regex": "Firefox|news"}]])",
      R"([[["Work", "Dev"], {"type": "regex", "regex": "main", "select_keys": ["title"]}], [["Work"], {"type": "regex", "regex": "CODE", "ignore_case": true}], [["Chat"], {"type": "regex", "regex": "Slack"}, 50]])",
      R"([[["All"], {"type": "regex", "regex": "."}], [["None"], {"type": "none"}], [[], {"type": "regex", "regex": "x"}]])",
      R"([])"};
  static const std::vector<std::string> tags = {
      R"([["dev", {"type": "regex", "regex": "code|build"}], ["mail", {"type": "regex", "regex": "Mail"}], ["dev", {"type": "regex", "regex": "term"}]])",
      R"([])"};
  // Both variables are drawn before the switch, even for calls that use only one, so the case
  // chosen does not change how many draws come before it.
  const std::string v = event_var(r);
  const std::string u = event_var(r);
  switch (r.below(22)) {
    case 0: return fmt::format("flood({})", v);
    // The temporary list lives until the end of the full expression, so the reference that pick()
    // returns is still valid while the text is formatted.
    case 1: return fmt::format("flood({}, {})", v, r.pick(std::vector<std::string>{"0", "1", "5", "60", "0.5"}));
    case 2: return fmt::format("merge_events_by_keys({}, {})", v, r.pick(keys));
    case 3: return fmt::format("categorize({}, {})", v, r.pick(rules));
    case 4: return fmt::format("tag({}, {})", v, r.pick(tags));
    case 5: return fmt::format("filter_period_intersect({}, {})", v, u);
    case 6: return fmt::format(R"(filter_keyvals({}, "app", ["code", "term"]))", v);
    case 7: return fmt::format(R"(exclude_keyvals({}, "status", ["afk"]))", v);
    case 8: return fmt::format("sort_by_duration({})", v);
    case 9: return fmt::format("sort_by_timestamp({})", v);
    case 10: return fmt::format("concat({}, {})", v, u);
    case 11: return fmt::format("limit_events({}, {})", v, r.below(12));
    case 12: return fmt::format("period_union({}, {})", v, u);
    case 13: return fmt::format("union_no_overlap({}, {})", v, u);
    case 14: return fmt::format(R"(chunk_events_by_key({}, "app"))", v);
    case 15: return fmt::format("split_url_events({})", v);
    case 16: return fmt::format(R"q(filter_keyvals_regex({}, "title", "^(main|Mail)"))q", v);
    case 17: return fmt::format(R"(merge_subwatcher_fields({}, {}, ["title", "status"]))", v, u);
    case 18: return fmt::format(R"(filter_keyvals({}, "n", [1]))", v);
    case 19: return v;
    case 20: return fmt::format(R"(filter_period_intersect(flood({}), filter_keyvals({}, "status", ["not-afk"])))", v, u);
    default: return fmt::format("flood(merge_events_by_keys({}, {}))", v, r.pick(keys));
  }
}

std::string program(Random& r) {
  std::string p = "w = query_bucket(\"window\");\na = query_bucket(\"afk\");\n";
  // Now and then a variable is left undefined.
  if (!r.chance(3)) p += "x = w;\n";
  // y is either the afk events or a flooded copy of w, so calls on two variables meet both related
  // and unrelated timelines.
  if (!r.chance(3)) p += r.chance(50) ? "y = a;\n" : "y = flood(w);\n";
  const int statements = 1 + r.below(7);
  for (int i = 0; i < statements; ++i) {
    if (r.chance(8)) {
      p += fmt::format("if {} {{ {} = {}; }}\n", r.chance(50) ? "true" : "false", r.pick(kVars), call(r));
    } else {
      p += fmt::format("{} = {};\n", r.pick(kVars), call(r));
    }
  }
  const std::string v = event_var(r);
  // Four of the ten cases return a plain event list. The others wrap it in an object or list, or
  // return a sum, a contains() result or two lists added, so that other forms of answer are
  // covered too.
  switch (r.below(10)) {
    case 0:
    case 5:
    case 6:
    case 7: p += fmt::format("RETURN = {};\n", v); break;
    case 1: p += fmt::format(R"(RETURN = {{"events": {}, "duration": sum_durations({})}};)", v, v); break;
    case 2: p += fmt::format("RETURN = [{}, {}];\n", v, event_var(r)); break;
    case 3: p += fmt::format("RETURN = sum_durations({}) + sum_durations({});\n", v, event_var(r)); break;
    case 4: p += fmt::format("RETURN = contains({}, {});\n", v, event_var(r)); break;
    case 8: p += fmt::format("RETURN = {} + {};\n", v, event_var(r)); break;
    default: p += fmt::format("RETURN = [{}, w, a];\n", v); break;
  }
  return p;
}

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325u;
  // Reading the bytes as unsigned char keeps those above 127 from being sign-extended, which would
  // change the hash on systems where char is signed.
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3u;
  return h;
}

// A store with a "window" timeline of `windows` events and an "afk" timeline after it.
datastore::Datastore timelines_store(Random& r, int windows,
                                     datastore::DatastoreMethod method = datastore::DatastoreMethod::memory()) {
  auto ds = datastore::Datastore::spawn_worker(std::move(method), {});
  for (const char* id : {"window", "afk"}) {
    models::Bucket b;
    b.id = id;
    b.type = "test";
    b.client = "test";
    b.hostname = "host";
    EXPECT_TRUE(ds.create_bucket(b));
  }
  // The window timeline is drawn first, and swapping the two inserts would give both buckets other
  // events from the same seed. The afk timeline has 0 to 11 events.
  EXPECT_TRUE(ds.insert_events("window", timeline(r, windows, false)));
  EXPECT_TRUE(ds.insert_events("afk", timeline(r, r.below(12), true)));
  return ds;
}

// Turns success and failure alike into one text, an error as its status and message, so that
// failing programs are compared just like the others. Without a SharedWork the run stands alone.
std::string answer(std::string_view prog, const models::TimeInterval& period, const datastore::Datastore& ds,
                   query::SharedWork* shared = nullptr) {
  auto r = endpoints::run_query_period(prog, period, ds, std::nullopt, {}, shared);
  if (r) return **r;
  return fmt::format("{} {}", r.error().error.status, r.error().error.message);
}

TEST(QueryAnswers, GeneratedProgramsAnswerAsRecorded) {
  std::map<int, uint64_t> recorded;
  // Only the presence of the variable counts, so setting it to 0 records as well.
  const bool record = std::getenv("HL_RECORD_QUERY_ANSWERS") != nullptr;
  if (!record) {
    std::ifstream in(kRecording);
    ASSERT_TRUE(in) << kRecording;
    int n;
    std::string hex;
    while (in >> n >> hex) recorded[n] = std::stoull(hex, nullptr, 16);
    // A recording that was cut short stops the test here, before any case is compared.
    ASSERT_EQ(recorded.size(), size_t{kTimelines * kProgramsPerTimeline});
  }
  std::ostringstream out;
  int mismatches = 0;
  for (int t = 0; t < kTimelines; ++t) {
    // Each timeline has its own seed, so its cases do not depend on how many draws the timelines
    // before it used.
    Random r(1000 + static_cast<uint64_t>(t));
    // The window bucket gets 0 to 69 events, so empty buckets are covered as well.
    auto ds = timelines_store(r, r.below(70));
    for (int p = 0; p < kProgramsPerTimeline; ++p) {
      const int n = t * kProgramsPerTimeline + p;
      const std::string prog = program(r);
      const int64_t from = r.chance(70) ? 0 : r.below(7200);
      // Most periods run from midnight to midnight. A drawn end lies less than two hours after the
      // start and may equal it, which gives an empty period.
      const int64_t to = r.chance(70) ? 86400 : from + r.below(7200);
      const models::TimeInterval period{DateTime::from_parts(kDay + from, 0), DateTime::from_parts(kDay + to, 0)};
      const std::string got = answer(prog, period, ds);
      const uint64_t h = fnv1a(got);
      out << n << ' ' << fmt::format("{:016x}", h) << '\n';
      // The counter rises for every mismatch, but only the first five print their program and
      // answer, which keeps a widespread change readable.
      if (!record && recorded[n] != h && ++mismatches <= 5) {
        ADD_FAILURE() << "case " << n << " over " << period.fmt() << "\n" << prog << "answered\n" << got;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  if (record) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // skip. The skip shows that this run compared nothing.
    std::ofstream(kRecording) << out.str();
    GTEST_SKIP() << "recorded " << kRecording;
  }
}

// The runs of one request share what does not depend on the period: programs and periods that
// share it, each timeline's on one thread or several at once, answer as each does alone. The
// database is a file, so that the reads run on reader connections, which share data objects.
TEST(QueryAnswers, RunsSharingTheirWorkAnswerAsAlone) {
  test_support::ScratchDir scratch("hl-query-answers");
  int mismatches = 0;
  for (int t = 0; t < kTimelines; t += 4) {
    Random r(1000 + static_cast<uint64_t>(t));
    // With 20 to 219 window events no store is empty here, and each timeline has a database file
    // of its own.
    auto ds = timelines_store(r, 20 + r.below(200),
                              datastore::DatastoreMethod::file(scratch.file(fmt::format("timeline-{}.db", t))));
    // Another connection sees only committed rows, so the inserts must be committed before the
    // first read.
    ASSERT_TRUE(ds.force_commit());
    struct Run {
      std::string prog;
      models::TimeInterval period;
      std::string alone, shared;
    };
    std::vector<Run> runs;
    for (int p = 0; p < kProgramsPerTimeline; ++p) {
      std::string prog = program(r);
      // The periods cover hours 0 to 2, 1 to 3 and 2 to 4. Neighbours overlap by one hour, so runs
      // of one program read partly the same events.
      for (int64_t from : {0, 3600, 7200}) {
        models::TimeInterval period{DateTime::from_parts(kDay + from, 0), DateTime::from_parts(kDay + from + 7200, 0)};
        // The answer without sharing is taken first, before any SharedWork exists for this store.
        runs.push_back({prog, period, answer(prog, period, ds), {}});
      }
    }
    // Made anew for each timeline, so nothing kept from one store can reach the runs over another.
    query::SharedWork shared;
    if (t % 2 == 0) {
      for (auto& run : runs) run.shared = answer(run.prog, run.period, ds, &shared);
    } else {
      std::vector<std::thread> threads;
      for (size_t k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
          for (size_t i = k; i < runs.size(); i += 4) runs[i].shared = answer(runs[i].prog, runs[i].period, ds, &shared);
        });
      }
      for (auto& th : threads) th.join();
    }
    for (const auto& run : runs) {
      // Whole texts are compared rather than hashes, so this test needs no recording and can print
      // both answers.
      if (run.shared != run.alone && ++mismatches <= 5)
        ADD_FAILURE() << "timeline " << t << " over " << run.period.fmt() << "\n" << run.prog << "answered alone\n"
                      << run.alone << "\nand sharing\n" << run.shared;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace hl::server::testing
