// The log file: line format, levels per target from the environment, rotation at the size
// boundary, pruning to five copies, and two rotations within one second.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "fixture.h"
#include "hl/desk/logging.h"

namespace hl::desk::logging {
namespace {

using hl::desk::testing::ScopedEnv;
using hl::desk::testing::read_file;
using hl::desk::testing::write_file;
using log::Level;

// Stamps the record with the moment of the call, which is why the tests match the date by pattern
// and not by value.
log::Record record(Level level, std::string_view target, std::string_view message) {
  return {level, target, message, std::chrono::system_clock::now()};
}

TEST(LogLine, Format) {
  std::string line = format_line(record(Level::Info, "hl_desk_lib::manager", "Started module: hl-watcher-afk"));
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[INFO\]\[hl_desk_lib::manager\] Started module: hl-watcher-afk)")))
      << line;
  // Colours only for a terminal.
  line = format_line(record(Level::Info, "hl_desk_lib::manager", "Started module: hl-watcher-afk"), true);
  // The colour sequence wraps the level's name alone and is reset before the closing bracket, so
  // target and message keep the terminal's own colour.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[\x1b\[32mINFO\x1b\[0m\]\[hl_desk_lib::manager\] Started module: hl-watcher-afk)")))
      << line;
  struct Case {
    Level level;
    std::string_view coloured;
  };
  // A sequence search is enough here, since the two full matches above already fix the rest of the
  // line.
  for (auto [level, coloured] : std::vector<Case>{{Level::Error, "\x1b[31mERROR\x1b[0m"},
                                                  {Level::Warn, "\x1b[33mWARN\x1b[0m"},
                                                  {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
                                                  {Level::Trace, "\x1b[94mTRACE\x1b[0m"}})
    EXPECT_NE(format_line(record(level, "t", "m"), true).find(coloured), std::string::npos);
}

TEST(LogLevels, FromEnvironment) {
  struct Case {
    std::optional<std::string> debug, trace;
    Level own, other;
    bool non_utf8 = false;  // needs hl::desk::testing::kNonUtf8Environment
  };
  // Being set is what counts, not the value: "" and even "0" switch a variable on. HL_TRACE wins
  // over HL_DEBUG for the program's own target, as in the row with both set to "0", which gives
  // Trace. Either one lifts the other targets from Error to Info.
  const std::vector<Case> cases = {
      {{}, {}, Level::Info, Level::Error},
      {"1", {}, Level::Debug, Level::Info},
      {"", {}, Level::Debug, Level::Info},
      {{}, "", Level::Trace, Level::Info},
      {"0", "0", Level::Trace, Level::Info},
      {"\xff", {}, Level::Info, Level::Error, true},  // not UTF-8: does not count
  };
  for (const auto& c : cases) {
    // The last row can only be tried where the environment can hold bytes that are not UTF-8;
    // elsewhere it is skipped.
    if (c.non_utf8 && !hl::desk::testing::kNonUtf8Environment) continue;
    ScopedEnv d("HL_DEBUG", c.debug);
    ScopedEnv t("HL_TRACE", c.trace);
    LevelTable table = levels_from_env();
    EXPECT_EQ(table.level_for("hl_desk_lib"), c.own);
    EXPECT_EQ(table.level_for("hl_desk_lib::manager"), c.own);
    // The target hl_desk stays at Debug in every row, whatever the two variables say.
    EXPECT_EQ(table.level_for("hl_desk"), Level::Debug);
    EXPECT_EQ(table.level_for("hl_datastore::worker"), c.other);
    EXPECT_EQ(table.level_for("hl_desk_libx"), c.other);  // not below hl_desk_lib
    EXPECT_EQ(table.level_for("hl_desk::x"), Level::Debug);
  }
}

class LogFile : public hl::desk::testing::ScratchTest {
 protected:
  fs::path log_path() const { return root / "hl-desk.log"; }
  // Lists the rotated copies in name order, because a directory walk has no defined order. The
  // time stamps have a fixed width, so name order is time order except within one second, where
  // "-2.log" sorts before ".log".
  std::vector<std::string> rotated() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
      std::string n = e.path().filename().string();
      if (is_rotated_copy(n, "hl-desk.log")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Sets the modification time back. Pruning ranks copies by this time and not by the date in
  // their names, so the tests can choose the order freely.
  void set_age(const fs::path& p, int minutes_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
  }
};

TEST_F(LogFile, RotatedCopyNames) {
  EXPECT_TRUE(is_rotated_copy("hl-desk.2024-05-01_13-45-10.log", "hl-desk.log"));
  EXPECT_TRUE(is_rotated_copy("hl-desk.2024-05-01_13-45-10-2.log", "hl-desk.log"));
  // The live file must not count as a copy of itself, or pruning could remove the log in use.
  EXPECT_FALSE(is_rotated_copy("hl-desk.log", "hl-desk.log"));
  EXPECT_FALSE(is_rotated_copy("hl-desk.txt", "hl-desk.log"));
  EXPECT_FALSE(is_rotated_copy("other.log", "hl-desk.log"));
  // The stem has to be followed by a dot, so a different log whose name merely begins with hl-desk
  // is left alone.
  EXPECT_FALSE(is_rotated_copy("hl-desk-x.log", "hl-desk.log"));
}

TEST_F(LogFile, RotatesOnlyAboveTheLimit) {
  EXPECT_TRUE(rotate_logs(log_path(), 10));  // no file: nothing to do
  // Exactly at the limit: 10 bytes with a limit of 10 stay in place, and the 11 bytes further down
  // are the first size that rotates.
  write_file(log_path(), std::string(10, 'x'));
  ASSERT_TRUE(rotate_logs(log_path(), 10));
  EXPECT_TRUE(fs::exists(log_path()));
  EXPECT_TRUE(rotated().empty());

  write_file(log_path(), std::string(11, 'x'));
  ASSERT_TRUE(rotate_logs(log_path(), 10));
  // Rotation only moves the file away. A new one appears when a writer next opens the path.
  EXPECT_FALSE(fs::exists(log_path()));
  auto copies = rotated();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(hl-desk\.\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)"))) << copies[0];
  EXPECT_EQ(read_file(root / copies[0]), std::string(11, 'x'));
}

TEST_F(LogFile, TwoRotationsWithinOneSecondKeepBoth) {
  // Rotate until two land in the same second (the first try nearly always does).
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Clears the copies of an earlier attempt, so that the count of two below refers to this
    // attempt alone.
    for (const auto& n : rotated()) fs::remove(root / n);
    write_file(log_path(), "first run, over the limit\n");
    ASSERT_TRUE(rotate_logs(log_path(), 4));
    write_file(log_path(), "second run, over the limit\n");
    ASSERT_TRUE(rotate_logs(log_path(), 4));
    auto copies = rotated();
    ASSERT_EQ(copies.size(), 2u);
    // 27 characters are "hl-desk." (8) plus the stamp "YYYY-MM-DD_HH-MM-SS" (19), so equal
    // prefixes mean the same second.
    if (copies[0].substr(0, 27) != copies[1].substr(0, 27)) continue;  // a second boundary fell between
    std::string a = read_file(root / copies[0]), b = read_file(root / copies[1]);
    // Different contents show that the second rename took a new name and did not overwrite the
    // first copy.
    EXPECT_NE(a, b);
    // Either copy may hold the first text: in name order the "-2" copy comes first, because '-'
    // sorts before '.'.
    EXPECT_TRUE(a.find("first") == 0 || b.find("first") == 0);
    EXPECT_TRUE(copies[0].ends_with("-2.log") || copies[1].ends_with("-2.log")) << copies[0] << " " << copies[1];
    return;
  }
  FAIL() << "no two rotations fell within one second";
}

TEST_F(LogFile, KeepsTheFiveNewestCopies) {
  // Seven copies after the rename: the six older ones and the fresh one.
  for (int i = 0; i < 6; ++i) {
    fs::path p = root / ("hl-desk.2020-01-0" + std::to_string(i + 1) + "_00-00-00.log");
    write_file(p, "old");
    // Ages run from 100 minutes for 2020-01-01 down to 95 for 2020-01-06. With the fresh copy that
    // makes seven, so the copies of 01 and 02 have to go.
    set_age(p, 100 - i);  // the 2020-01-01 copy is the oldest
  }
  // Two files that are not copies. other.log is older than every copy, so pruning by age without
  // checking the name would remove it first.
  write_file(root / "hl-desk.txt", "other");
  write_file(root / "other.log", "other");
  set_age(root / "other.log", 1000);
  // Over the limit, since pruning is to be seen together with a rotation. The rename keeps the
  // modification time, which makes this copy the newest.
  write_file(log_path(), std::string(20, 'x'));
  ASSERT_TRUE(rotate_logs(log_path(), 10));
  auto copies = rotated();
  EXPECT_EQ(copies.size(), 5u);
  EXPECT_FALSE(fs::exists(root / "hl-desk.2020-01-01_00-00-00.log"));
  EXPECT_FALSE(fs::exists(root / "hl-desk.2020-01-02_00-00-00.log"));
  EXPECT_TRUE(fs::exists(root / "hl-desk.2020-01-03_00-00-00.log"));
  EXPECT_TRUE(fs::exists(root / "hl-desk.txt"));
  EXPECT_TRUE(fs::exists(root / "other.log"));
}

TEST_F(LogFile, AFailedRemovalStopsThePruning) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build's std::filesystem cannot set a folder's modification time";
#endif
  // Seven copies: the fresh one, then ages 1..6 minutes; the sixth newest cannot be removed.
  for (int i = 1; i <= 6; ++i) {
    fs::path p = root / ("hl-desk.2020-01-0" + std::to_string(i) + "_00-00-00.log");
    // Not empty on purpose: std::filesystem::remove would delete an empty folder, but this one
    // fails either way.
    if (i == 5) fs::create_directories(p / "inside");  // a folder: unlink fails
    else write_file(p, "old");
    // Set last, because creating "inside" changes the folder's own modification time. The ages run
    // against the dates here: 2020-01-01 is the newest of the six and 2020-01-06 the oldest.
    set_age(p, i);
  }
  write_file(log_path(), std::string(20, 'x'));
  // The fresh copy and 01 to 04 are the five to keep. The walk then fails on 05, reports that, and
  // does not go on to 06.
  EXPECT_FALSE(rotate_logs(log_path(), 10));
  EXPECT_TRUE(fs::exists(root / "hl-desk.2020-01-05_00-00-00.log"));
  EXPECT_TRUE(fs::exists(root / "hl-desk.2020-01-06_00-00-00.log"));  // older, after it in the walk
}

TEST_F(LogFile, RunningWriterRotatesPastTheLimitAndReopens) {
  // The limit is 16 bytes: the first line has 11 and stays below it, and the second adds 7.
  RotatingLogFile file(log_path(), 16);
  ASSERT_TRUE(file.write("0123456789\n"));
  ASSERT_TRUE(file.flush());
  EXPECT_TRUE(rotated().empty());
  ASSERT_TRUE(file.write("abcdef\n"));  // 18 bytes counted: over the limit
  ASSERT_TRUE(file.flush());
  EXPECT_EQ(rotated().size(), 1u);
  EXPECT_EQ(file.written(), 0u);
  // The line that crossed the limit is not carried over: the new file is there, but empty, and the
  // count starts again from zero.
  EXPECT_EQ(read_file(log_path()), "");
  ASSERT_TRUE(file.write("next\n"));
  EXPECT_EQ(read_file(log_path()), "next\n");

  // Opening an existing file counts its size.
  RotatingLogFile again(log_path(), 16);
  ASSERT_TRUE(again.ensure_open());
  // Five bytes are the "next\n" already in the file. Without counting them, a restarted program
  // would let the file grow past its limit.
  EXPECT_EQ(again.written(), 5u);
}

TEST_F(LogFile, SinkWritesOnlyWhatPassesBothThresholds) {
  LevelTable table;
  table.fallback = Level::Error;
  // hl_desk_lib gets Trace so that the table lets its debug line through, and only the file's own
  // threshold can drop it.
  table.entries = {{"hl_desk", Level::Debug}, {"hl_desk_lib", Level::Trace}};
  FileSink sink(table, RotatingLogFile(log_path(), kMaxLogBytes));
  sink.write(record(Level::Info, "hl_desk_lib", "kept info"));
  sink.write(record(Level::Debug, "hl_desk_lib", "dropped debug"));  // the file takes info and above
  // The opposite case: a warning is high enough for the file, but this target has no entry and
  // falls under the table's fallback, Error.
  sink.write(record(Level::Warn, "hl_datastore::worker", "dropped warn"));
  sink.write(record(Level::Error, "hl_datastore::worker", "kept error"));
  std::string text = read_file(log_path());
  EXPECT_NE(text.find("[INFO][hl_desk_lib] kept info\n"), std::string::npos);
  EXPECT_NE(text.find("[ERROR][hl_datastore::worker] kept error\n"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "colour sequences in a file";
  EXPECT_NE(text.find("][hl_datastore::worker] kept error\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

// A log that cannot be written (a full disk) says so on standard error once a minute, with
// the count of the failures in between, instead of once per line.
TEST(RepeatedFailureTest, OneLineAMinuteWithTheCount) {
  RepeatedFailure failures;
  // The time is passed in with each call, so a minute goes by without waiting.
  const auto t0 = RepeatedFailure::Clock::now();
  using std::chrono::seconds;
  EXPECT_EQ(failures.occurred("Failed to write log line", "No space left on device", t0),
            "Failed to write log line: No space left on device");
  // These 59 failures print nothing but are counted. The next printed line carries the text of the
  // failure that triggers it, not the "x" of the silent ones.
  for (int i = 1; i <= 59; ++i) EXPECT_EQ(failures.occurred("Failed to write log line", "x", t0 + seconds(i)), std::nullopt);
  // Exactly 60 seconds after the last printed line is late enough. Printing resets both the count
  // and the minute, so second 61 is silent again.
  EXPECT_EQ(failures.occurred("Failed to write log line", "No space left on device", t0 + seconds(60)),
            "Failed to write log line: No space left on device (59 more since the last such line)");
  EXPECT_EQ(failures.occurred("Failed to write log line", "x", t0 + seconds(61)), std::nullopt);
}

TEST_F(LogFile, ASinkOnAFullDiskPrintsOneLine) {
  // Linux's /dev/full can be opened but fails each write with "no space left on device", which
  // gives a full disk without filling one.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  LevelTable table;
  table.fallback = Level::Info;
  FileSink sink(table, RotatingLogFile("/dev/full", kMaxLogBytes));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) sink.write(record(Level::Error, "hl_datastore::worker", "a line"));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The thousand failures fall well within one minute, so only the first is printed. The failure
  // in between must not throw either, or the loop would end early.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("Failed to write log line: ")) << err;
}

}  // namespace
}  // namespace hl::desk::logging

namespace hl::desk::logging {
namespace {

// setup_logging installs the process's logger once, so each case runs in a child process.
class SetupLogging : public hl::desk::testing::ScratchTest {
 protected:
  // The place where the default profile keeps its log, so setup_logging finds the prepared file
  // without being told a path.
  fs::path log_path() const { return local / "hourloom" / "Logs" / "hl-desk" / "hl-desk.log"; }
  void make_log(uint64_t size) {
    // The file has to exist first, because resize_file does not create one. Growing it fills it
    // with zero bytes, so a large log costs no real writing.
    write_file(log_path(), "");
    fs::resize_file(log_path(), size);
  }
  size_t copies() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(log_path().parent_path()))
      n += is_rotated_copy(e.path().filename().string(), "hl-desk.log");
    return n;
  }
  // The child ends with std::exit, which skips the fixture's clean-up of its own scratch folder.
  // The log file is closed first: on Windows std::filesystem::remove_all does not finish on a
  // folder that holds an open file.
  [[noreturn]] void end_child(bool ok) {
    log::clear_sinks();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up cannot replace the
    // verdict passed to std::exit.
    fs::remove_all(root, ec);
    // The parent accepts only 0, so a failed check in the child shows up as exit code 3.
    std::exit(ok ? 0 : 3);
  }
};

TEST_F(SetupLogging, RotatesAtStartAboveTheLimitAndExportsDebugWhenVerbose) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // One byte above the limit, the smallest size that rotates. In the "threadsafe" style the child
  // runs the test from its start, so this line prepares the file in the child's own folder too.
  make_log(kMaxLogBytes + 1);
  // HL_DEBUG is removed first, so the "1" found afterwards can only come from setup_logging(true).
  // The start message must be in the new file, which shows that the rotation came before the
  // logger opened it.
  EXPECT_EXIT(
      {
        ScopedEnv debug("HL_DEBUG", std::nullopt);
        setup_logging(true);
        bool ok = copies() == 1 && std::getenv("HL_DEBUG") == std::string("1") &&
                  read_file(log_path()).find("][hl_desk_lib::logging] Logging initialized\n") != std::string::npos;
        end_child(ok);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SetupLogging, AppendsBelowTheLimitAndFiltersOtherTargets) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Leaves 1000 bytes below the limit, room for the few lines of this test without causing a
  // rotation.
  make_log(kMaxLogBytes - 1000);
  // The text must be longer than the prepared size, which proves that the old content was kept and
  // appended to. Without the variables other targets pass only from Error up, so "other info" is
  // dropped, and "own debug" is below the program's own level, Info.
  EXPECT_EXIT(
      {
        ScopedEnv debug("HL_DEBUG", std::nullopt);
        ScopedEnv trace("HL_TRACE", std::nullopt);
        setup_logging(false);
        log::info("hl_datastore::worker", "other info");
        log::error("hl_datastore::worker", "other error");
        log::debug("hl_desk_lib", "own debug");
        std::string text = read_file(log_path());
        bool ok = copies() == 0 && std::getenv("HL_DEBUG") == nullptr && text.size() > kMaxLogBytes - 1000 &&
                  text.find("other error") != std::string::npos && text.find("other info") == std::string::npos &&
                  text.find("own debug") == std::string::npos;
        end_child(ok);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hl::desk::logging
