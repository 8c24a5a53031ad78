/*
 * Runs the module manager against real child processes made by fake_module, while its clock, its
 * back-off pause and its desktop shell are fakes that the tests control and read back. A test
 * fills input, calls start() and then watches the manager's state, the captured log, the files the
 * programs leave behind and what the shell or the mini channel received. The manager works on its
 * own threads, so its state is read and changed under its mutex and results are polled with
 * eventually(). Tear-down stops the modules and waits for them before the scratch folder goes. The
 * other tests check start order, menu layout and debug text without any process.
 */
#include "hl/desk/manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>

#include "module_fixture.h"

namespace hl::desk::manager {
namespace {

using testing::eventually;
using testing::fake_module;
using testing::read_file;
using Words = std::vector<std::string>;

// The desktop shell of GUI mode, recording what the manager asks of it.
class FakeShell : public DesktopShell {
 public:
  struct Alert {
    std::string name, message;
    AlertLevel level;
    bool open;  // open_module_alert, else update_module_alert
  };
  // Records each change of a check mark in the shell's list instead of drawing it. It holds a
  // plain pointer, so the shell must outlive the items it has handed out.
  class Item : public CheckItem {
   public:
    Item(FakeShell* shell, std::string id) : shell_(shell), id_(std::move(id)) {}
    hl::Result<void, std::string> set_checked(bool checked) override {
      std::lock_guard lk(shell_->mu);
      shell_->checks.emplace_back(id_, checked);
      return {};
    }

   private:
    FakeShell* shell_;
    std::string id_;
  };

  // Keeps the menu for the tests and returns handles for later changes. Only Check entries of the
  // submenu get one: a module shown as a plain Item has none, so its entry cannot be marked
  // without building the menu again.
  BuiltMenu set_tray_menu(const std::vector<MenuEntry>& menu) override {
    BuiltMenu built;
    for (const auto& e : menu) {
      if (e.id == "notify_toggle") built.notify_item = std::make_shared<Item>(this, e.id);
      for (const auto& sub : e.items)
        if (sub.kind == MenuEntry::Kind::Check) built.module_items[sub.id] = std::make_shared<Item>(this, sub.id);
    }
    // The items are built before the lock is taken, since only the recorded menus are shared with
    // other threads.
    std::lock_guard lk(mu);
    menus.push_back(menu);
    return built;
  }
  hl::Result<void, std::string> show_notification(const std::string& title, const std::string& body) override {
    std::lock_guard lk(mu);
    notifications.emplace_back(title, body);
    if (fail_notifications) return hl::err(std::string("no notification daemon"));
    return {};
  }
  void open_module_alert(const std::string& name, const std::string& message, AlertLevel level) override {
    std::lock_guard lk(mu);
    alerts.push_back({name, message, level, true});
  }
  void update_module_alert(const std::string& name, const std::string& message, AlertLevel level) override {
    std::lock_guard lk(mu);
    alerts.push_back({name, message, level, false});
  }

  // Guards the lists below. The manager calls in from its own threads, so a test has to hold this
  // too while it reads them.
  std::mutex mu;
  std::vector<std::vector<MenuEntry>> menus;
  std::vector<std::pair<std::string, bool>> checks;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<Alert> alerts;
  bool fail_notifications = false;
};

// The crash restart's pause: recorded, and held while `hold` is set.
struct Pauses {
  std::mutex mu;
  std::condition_variable cv;
  // The requested lengths in call order. They are recorded before any waiting, so a pause that is
  // still held is already listed.
  std::vector<int64_t> seconds;
  bool hold = false;
  int waiting = 0;

  // Returns at once unless hold is set, so a back-off of 2, 4 and 8 seconds costs no real time.
  // With hold set, the restart thread stays here until release(), and a test can change the state
  // during the pause.
  void sleep(std::chrono::seconds d) {
    std::unique_lock lk(mu);
    seconds.push_back(d.count());
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold; });
    --waiting;
  }
  // Also clears hold, so pauses that begin later do not block either.
  void release() {
    std::lock_guard lk(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<int64_t> taken() {
    std::lock_guard lk(mu);
    return seconds;
  }
  int sleepers() {
    std::lock_guard lk(mu);
    return waiting;
  }
};

// Every module writes one line with its arguments to "<its path>.runs" when it starts.
constexpr const char* kRecord = "record\n";

class ManagerTest : public testing::ScratchTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because it provides root, which the paths below are built on.
    testing::ScratchTest::SetUp();
    mods = root / "mods";
    fs::create_directories(mods);
    input.search_path = mods.string();
  }

  // The modules have to end before the base class clears up, since they still run from the scratch
  // folder and write into it.
  void TearDown() override {
    stop_everything();
    testing::ScratchTest::TearDown();
  }

  // Stops every module of the manager and waits until none runs.
  void stop_everything() {
    // First of all, so that no restart thread stays blocked in a held pause.
    pauses->release();
    if (!manager) return;
    {
      // The lock covers only the stop itself. The manager needs the same mutex to record that a
      // module has ended, so holding it during the wait below would keep the pids from being
      // cleared.
      std::lock_guard lk(manager->mu);
      stop_all(manager->state);
    }
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(manager->mu);
      // A pid is cleared when the module's Stopped message is handled, so no pid left means that
      // each process has ended and the manager knows it.
      for (const auto& [name, m] : manager->state.modules)
        if (m.pid) return false;
      return true;
    }));
    // Makes a second call do nothing, so a test may stop everything itself and start again before
    // tear-down.
    manager.reset();
  }

  // Puts kRecord in front of the script, so that each start leaves a line in the ".runs" file even
  // if the script fails at once. Tests call this before start(), which takes in the modules it
  // finds.
  fs::path module(const std::string& name, const std::string& body) { return fake_module(mods / name, kRecord + body); }

  ManagerStatePtr start(Mode mode = Mode::Daemon) {
    ManagerContext ctx;
    ctx.mode = mode;
    // Only mini mode gets a channel. The fixture keeps the receiving end, where a test reads what
    // would go to the other side.
    if (mode == Mode::Mini) {
      auto [tx, rx] = make_channel<MiniMessage>();
      ctx.mini = tx;
      mini_rx = std::move(rx);
    }
    ctx.wait_for_shell = ctx.current_shell = [s = shell] { return std::shared_ptr<DesktopShell>(s); };
    // Stands still unless a test moves it, so run lengths are exactly what a test says.
    ctx.now = [offset = clock_offset] { return Clock::time_point(std::chrono::hours(1) + std::chrono::nanoseconds(offset->load())); };
    // This and the other callbacks hold shared pointers by value, so a manager thread that is
    // still running when the test object goes can use them without harm.
    ctx.sleep = [p = pauses](std::chrono::seconds d) { p->sleep(d); };
    ctx.supporter = [] { return false; };
    manager = start_with(input, std::move(ctx));
    return manager;
  }

  // Runs f under the manager's mutex and returns its result by value, so no reference into the
  // state leaves the lock. f must not use copy() or with_state() itself, which would lock the same
  // mutex again.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lk(manager->mu);
    return f(manager->state);
  }
  // A snapshot: separate calls may see different states, so a test first waits for the change it
  // expects.
  Module copy(const std::string& name) {
    return with_state([&](ManagerState& s) { return s.modules.at(name); });
  }
  // Puts a message into the manager's queue as if a module's thread had sent it, which lets tests
  // use made-up pids and orders of events. The sender is copied under the lock, but the sending
  // happens outside it.
  void send(ModuleMessage m) {
    auto tx = with_state([](ManagerState& s) { return s.sender; });
    ASSERT_TRUE(tx.send(std::move(m)));
  }
  // An empty line counts too: a run without arguments writes just a line break, so {""} means one
  // run and {} none.
  std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<std::string> runs(const std::string& name) { return lines_of(mods / (name + ".runs")); }
  // The ids of the children that the module started (spawn-sleeper).
  std::vector<std::string> children(const std::string& name) { return lines_of(mods / (name + ".children")); }
  // hl-crash, which fails at once on every run, until the restarts give up, and a moment more.
  void crash_until_given_up(Mode mode) {
    module("hl-crash", "err boom\\n\nexit 1");
    input.autostart = {ModuleEntry::plain("hl-crash")};
    start(mode);
    // pending_shutdown becomes true once the last retry has crashed as well. The pause after it
    // gives an unwanted fifth start, or late messages, time to show up.
    ASSERT_TRUE(eventually([&] { return copy("hl-crash").pending_shutdown; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  bool state_is(const std::string& name, RunState s) { return copy(name).run_state == s; }
  // The offset is atomic because the manager's threads read the clock while a test moves it.
  void advance(std::chrono::nanoseconds d) { *clock_offset += d.count(); }

  fs::path mods;
  StartInput input;
  testing::ScopedLogCapture logs;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<Pauses> pauses = std::make_shared<Pauses>();
  std::shared_ptr<std::atomic<int64_t>> clock_offset = std::make_shared<std::atomic<int64_t>>(0);
  Receiver<MiniMessage> mini_rx;
  ManagerStatePtr manager;
};

// The full text of a retry alert, for example retry(4, 2) for the second attempt. Mini mode shows
// only its first line.
std::string retry(int pause, int attempt) {
  return fmt::format(
      "Stopped unexpectedly. Restarting in {} seconds\u2026\nAutomatic retry {} of 3 \u2014 you don\u2019t need to do "
      "anything yet.",
      pause, attempt);
}
// Only the beginning of the last alert: the full text goes on with directions to the log, so tests
// compare it as a prefix or append the rest.
const std::string kGiveUpStart = "Couldn\u2019t restart after several tries, so it was left stopped.";

TEST(AutostartOrder, NotifyLastAndOnlyWhenSwitchedOn) {
  testing::ScopedLogCapture logs;
  const std::vector<ModuleEntry> listed = {ModuleEntry::plain("hl-a"), ModuleEntry::plain("hl-notify"),
                                           ModuleEntry::full("hl-b", "-v"), ModuleEntry::plain("hl-a"),
                                           ModuleEntry::plain("hl-notify")};
  const std::vector<ModuleEntry> unlisted = {ModuleEntry::plain("hl-a")};
  // hl-notify is taken out wherever it stands and added once at the end, although it is listed
  // twice. Other modules keep their order and their repeats, so hl-a comes out twice.
  EXPECT_EQ(autostart_order(listed, true, true), (Words{"hl-a", "hl-b", "hl-a", "hl-notify"}));
  EXPECT_EQ(autostart_order(listed, true, false), (Words{"hl-a", "hl-b", "hl-a", "hl-notify"}));
  // The third argument matters only when the list lacks hl-notify: true adds it, false leaves it
  // out.
  EXPECT_EQ(autostart_order(unlisted, true, true), (Words{"hl-a", "hl-notify"}));
  EXPECT_EQ(autostart_order(unlisted, true, false), (Words{"hl-a"}));
  EXPECT_EQ(logs->count("Skipping hl-notify autostart"), 0u);
  // Switched off wins over both being listed and the third argument. The reason is logged once,
  // even for two entries.
  EXPECT_EQ(autostart_order(listed, false, true), (Words{"hl-a", "hl-b", "hl-a"}));
  EXPECT_EQ(logs->count("Skipping hl-notify autostart: hl-notify.enabled is not true in settings"), 1u);
}

TEST_F(ManagerTest, StartsTheListedModulesWithTheirArgumentsFromTheFirstFolder) {
  const fs::path prog = root / "prog";
  const fs::path first = fake_module(prog / "hl-a", kRecord + std::string("sleep"));
  fake_module(mods / "hl-a", kRecord);  // the later folder's copy, never started
  module("hl-b", "sleep");
  module("hl-c", "sleep");
  module("hl-idle", "sleep");
  module("hl-notify", "sleep");
  input.port = 5666;
  // Program folders are searched before the search path, so this hl-a hides the one in mods.
  input.program_dirs = {prog};
  // A module's own arguments replace the default --port. They are split as in a shell, so 'y z' is
  // one word, while the open quote given to hl-c makes its string unusable.
  input.module_args = {{"hl-a", "--x 'y z'"}, {"hl-c", "--broken 'quote"}};
  input.autostart = {ModuleEntry::plain("hl-a"), ModuleEntry::plain("hl-b"), ModuleEntry::plain("hl-c"),
                     ModuleEntry::plain("hl-missing"), ModuleEntry::plain("hl-notify")};
  start();

  EXPECT_TRUE(eventually([&] { return state_is("hl-a", RunState::Running) && state_is("hl-b", RunState::Running) &&
                                      state_is("hl-c", RunState::Running); }));
  EXPECT_EQ(copy("hl-a").path, first);
  // The record joins the arguments with spaces, so it cannot show that "y z" stayed one word. The
  // check of args below does.
  EXPECT_TRUE(eventually([&] { return read_file(prog / "hl-a.runs") == "--x y z\n"; }));
  EXPECT_TRUE(eventually([&] { return runs("hl-b") == Words{"--port 5666"}; }));
  // An unsplittable string: no arguments, not even --port.
  EXPECT_TRUE(eventually([&] { return runs("hl-c") == Words{""}; }));
  EXPECT_EQ(copy("hl-a").args, (std::optional<Words>{{"--x", "y z"}}));
  // No own arguments is a different state from an empty list: hl-b has none and so gets the port,
  // while hl-c has a list with nothing in it and is started bare.
  EXPECT_EQ(copy("hl-b").args, std::nullopt);
  EXPECT_EQ(copy("hl-c").args, std::optional<Words>{Words{}});
  // Found but not listed, so it was never started and stays Unreported rather than Stopped.
  EXPECT_EQ(copy("hl-idle").run_state, RunState::Unreported);
  // Listed, but input.notify_enabled was left unset in this test, so it is skipped and the reason
  // is logged.
  EXPECT_EQ(copy("hl-notify").run_state, RunState::Unreported);
  EXPECT_FALSE(fs::exists(mods / "hl-notify.runs"));
  EXPECT_FALSE(fs::exists(mods / "hl-a.runs"));
  EXPECT_EQ(logs->count("Module hl-missing not found in PATH"), 1u);
  EXPECT_EQ(logs->count("Skipping hl-notify autostart"), 1u);
  EXPECT_FALSE(with_state([](ManagerState& s) { return s.notify_enabled; }));
}

TEST_F(ManagerTest, CrashingModuleIsRestartedAfterTwoFourAndEightSecondsThenLeftStopped) {
  crash_until_given_up(Mode::Daemon);
  EXPECT_EQ(pauses->taken(), (std::vector<int64_t>{2, 4, 8}));
  // The first start plus three retries.
  EXPECT_EQ(runs("hl-crash").size(), 4u);  // no fifth start
  EXPECT_EQ(copy("hl-crash").restart_count, 3u);
  EXPECT_EQ(copy("hl-crash").run_state, RunState::Stopped);
  for (int n = 1; n <= 3; ++n) {
    // The pause doubles with each attempt: 1 << n gives 2, 4 and 8 seconds for n = 1, 2 and 3.
    const int d = 1 << n;
    EXPECT_EQ(logs->count(fmt::format("Module hl-crash crashed (attempt {} of 3); restarting in {}s", n, d)), 1u);
    EXPECT_EQ(logs->count("hl-crash: " + retry(d, n)), 1u);  // the daemon's alert line
  }
  EXPECT_EQ(logs->count("hl-crash: " + kGiveUpStart + "\n\nOpen the Hourloom tray menu and choose Open log folder, "
                        "then check the log for \u201chl-crash\u201d for the error details."),
            1u);
  // A retry counts as recovered as soon as its process has started, so each of the three reports a
  // recovery although it crashes again right away.
  EXPECT_EQ(logs->count("hl-crash: recovered and running again"), 3u);
  EXPECT_EQ(logs->count("Module hl-crash stderr: boom\n"), 4u);
}

TEST_F(ManagerTest, MiniModeGetsTheAlertsAndRecoveriesAsNotifications) {
  crash_until_given_up(Mode::Mini);

  std::vector<std::string> notes;
  size_t snapshots = 0;
  MiniMessage m;
  // Takes whatever has arrived without blocking. The extra wait in crash_until_given_up lets the
  // last messages come in first.
  while (mini_rx.try_recv(m) == RecvStatus::Ok) {
    if (auto* n = std::get_if<mini::Notify>(&m)) {
      EXPECT_EQ(n->title, "Hourloom");
      notes.push_back(n->body);
    } else {
      ++snapshots;
    }
  }
  // Each alert and each return is a notification; the retry's first line only.
  const std::vector<std::string> expected = {
      "hl-crash: Stopped unexpectedly. Restarting in 2 seconds\u2026", "hl-crash: running again",
      "hl-crash: Stopped unexpectedly. Restarting in 4 seconds\u2026", "hl-crash: running again",
      "hl-crash: Stopped unexpectedly. Restarting in 8 seconds\u2026", "hl-crash: running again",
      "hl-crash: " + kGiveUpStart};
  EXPECT_EQ(notes, expected);
  EXPECT_EQ(snapshots, 9u);  // Init, four Started and four Stopped
}

TEST_F(ManagerTest, GuiModeOpensTheAlertWindowAndMarksTheModuleBack) {
  crash_until_given_up(Mode::Gui);
  std::lock_guard lk(shell->mu);
  // Three pairs of a retry alert and its recovery, then the final alert that has no recovery.
  ASSERT_EQ(shell->alerts.size(), 7u);
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_TRUE(shell->alerts[i].open);
    EXPECT_EQ(shell->alerts[i].level, AlertLevel::Warning);
    // i / 2 is the number of the pair: i = 0, 2, 4 gives pauses 2 << 0, 2 << 1, 2 << 2, that is 2,
    // 4 and 8 seconds, for attempts 1, 2 and 3.
    EXPECT_EQ(shell->alerts[i].message, retry(2 << (i / 2), static_cast<int>(i / 2) + 1));
    // The recovery changes the window that is already open instead of opening another.
    EXPECT_FALSE(shell->alerts[i + 1].open);
    EXPECT_EQ(shell->alerts[i + 1].message, "Back up and running again.");
    EXPECT_EQ(shell->alerts[i + 1].level, AlertLevel::Ok);
  }
  EXPECT_TRUE(shell->alerts[6].open);
  EXPECT_EQ(shell->alerts[6].message.rfind(kGiveUpStart, 0), 0u);
}

TEST_F(ManagerTest, RunOfSixtySecondsStartsTheCountAgain) {
  // Crashes whenever "<path>.go" appears.
  module("hl-slow", "await .go\nexit 1");
  input.autostart = {ModuleEntry::plain("hl-slow")};
  start();
  // Moves the clock only while the module runs, so the given time counts in full as this run's
  // length, and then lets it crash.
  auto crash_and_restart = [&](std::chrono::nanoseconds run, size_t runs_after) {
    ASSERT_TRUE(eventually([&] { return state_is("hl-slow", RunState::Running); }));
    advance(run);
    testing::write_file(mods / "hl-slow.go", "");
    // The number of runs has to be checked as well, because Running alone could still be the state
    // of the process that is about to crash.
    ASSERT_TRUE(eventually([&] { return runs("hl-slow").size() == runs_after && state_is("hl-slow", RunState::Running); }));
  };
  crash_and_restart(std::chrono::seconds(1), 2);
  crash_and_restart(std::chrono::seconds(60), 3);
  crash_and_restart(std::chrono::milliseconds(59'900), 4);
  // After 1 s the first attempt waits 2 s. The run of 60 s resets the count, so it is attempt 1
  // with 2 s again. The run of 59.9 s is too short to reset, which makes it attempt 2 with 4 s.
  EXPECT_EQ(pauses->taken(), (std::vector<int64_t>{2, 2, 4}));
  EXPECT_EQ(logs->count("Module hl-slow crashed (attempt 1 of 3); restarting in 2s"), 2u);
}

TEST_F(ManagerTest, StaleStoppedAndUnknownNamesLeaveTheTableAlone) {
  // Not in the autostart list, so no real process disturbs the made-up pids 101 and 102.
  module("hl-a", "exit 0");
  start();
  const Words x{"x"}, y{"y"};
  send(msg::Started{"hl-a", x, 101, nullptr});
  send(msg::Started{"hl-a", y, 102, nullptr});
  ASSERT_TRUE(eventually([&] { return copy("hl-a").pid == 102u; }));
  // A second Started without a Stopped in between replaces the pid and the arguments, so from here
  // on pid 101 is the outdated one.
  EXPECT_EQ(copy("hl-a").args, y);

  send(msg::Stopped{"hl-a", 101, 1, "", ""});  // stale, and still handed to the restart thread
  ASSERT_TRUE(eventually([&] { return logs->count("Ignoring stale Stopped for hl-a: pid 101 \u2260 tracked Some(102)") == 1; }));
  EXPECT_TRUE(eventually([&] { return logs->count("Module hl-a crashed (attempt 1 of 3)") == 1; }));
  // The message about pid 101 changed nothing in the table: the tracked process still counts as
  // running.
  EXPECT_EQ(copy("hl-a").run_state, RunState::Running);
  EXPECT_EQ(copy("hl-a").pid, 102u);

  send(msg::Stopped{"hl-a", 102, 0, "", ""});
  send(msg::Stopped{"hl-a", 102, 0, "", ""});  // pid already cleared: not stale either
  ASSERT_TRUE(eventually([&] { return logs->count("Stopped module: hl-a (pid 102)") == 2; }));
  EXPECT_EQ(copy("hl-a").run_state, RunState::Stopped);
  EXPECT_EQ(copy("hl-a").pid, std::nullopt);
  EXPECT_EQ(logs->count("Ignoring stale"), 1u);

  // For a name that is not in the table the events are logged, but no entry is added.
  send(msg::Started{"hl-zz", std::nullopt, 7, nullptr});
  send(msg::Stopped{"hl-zz", 7, 0, "", ""});
  ASSERT_TRUE(eventually([&] { return logs->count("Module hl-zz exited successfully") == 1; }));
  EXPECT_EQ(logs->count("Started unknown module hl-zz, not in discovered set"), 1u);
  EXPECT_EQ(with_state([](ManagerState& s) { return s.modules.size(); }), 1u);
}

TEST_F(ManagerTest, RestartCountFallsBackOnlyAfterSixtyWholeSeconds) {
  module("hl-a", "exit 0");
  start();
  // Set directly, so that the effect of a run's length shows without any crash. The Stopped
  // messages below carry exit code 0 and so cause no restart.
  with_state([](ManagerState& s) { s.modules.at("hl-a").restart_count = 2; });
  auto run_for = [&](uint32_t pid, std::chrono::nanoseconds d) {
    send(msg::Started{"hl-a", std::nullopt, pid, nullptr});
    // The start time has to be recorded before the clock moves, otherwise the advance would not
    // count as part of the run.
    ASSERT_TRUE(eventually([&] { return copy("hl-a").pid == pid; }));
    advance(d);
    send(msg::Stopped{"hl-a", pid, 0, "", ""});
    ASSERT_TRUE(eventually([&] { return state_is("hl-a", RunState::Stopped); }));
  };
  run_for(1, std::chrono::milliseconds(59'900));
  EXPECT_EQ(copy("hl-a").restart_count, 2u);
  run_for(2, std::chrono::seconds(60));
  EXPECT_EQ(copy("hl-a").restart_count, 0u);
}

TEST_F(ManagerTest, StoppedModuleIsNotRestarted) {
  // It starts a child of its own, which goes with it.
  module("hl-long", "spawn-sleeper\nsleep");
  module("hl-idle", "exit 0");
  input.autostart = {ModuleEntry::plain("hl-long")};
  start();
  // Both are needed: the child's id can only be read once the script has got as far as starting
  // it.
  ASSERT_TRUE(eventually([&] { return state_is("hl-long", RunState::Running) && children("hl-long").size() == 1; }));
  const uint32_t child = static_cast<uint32_t>(std::stoul(children("hl-long")[0]));
  with_state([](ManagerState& s) {
    // Stopping marks the module before its process ends, so the error status that SIGTERM causes
    // is not taken for a crash.
    stop_module(s, "hl-long");
    stop_module(s, "hl-idle");  // not running: only marked
    stop_module(s, "hl-nobody");
  });
  ASSERT_TRUE(eventually([&] { return logs->count("Stopped module: hl-long") == 1; }));
  // Time in which a wrong restart would show up in the counts below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logs->count("Sent SIGTERM to module: hl-long"), 1u);
  EXPECT_EQ(logs->count("Module hl-long exited with error status"), 1u);  // ended by SIGTERM
  EXPECT_EQ(logs->count("crashed"), 0u);
  EXPECT_EQ(runs("hl-long").size(), 1u);
  // The stop reaches the module's own child as well, so nothing it started is left running.
  EXPECT_TRUE(eventually([&] { return !testing::alive(child); }));
  EXPECT_TRUE(copy("hl-idle").pending_shutdown);
  EXPECT_EQ(logs->count("SIGTERM to module hl-idle"), 0u);
}

TEST_F(ManagerTest, StopSignalsTheTrackedProcessNeverWhateverHasItsIdNow) {
  module("hl-a", "exit 0");
  start();
  // The module's process has ended and been reaped; its id now names another process.
  auto ended = platform::spawn(fake_module(root / "hl-true", "exit 0"), {});
  ASSERT_TRUE(ended);
  // Waiting reaps the process. After that its id is free for the system to give to another one.
  ASSERT_TRUE(ended->wait());
  auto other = platform::spawn(fake_module(root / "hl-sleep", "sleep"), {});
  ASSERT_TRUE(other);
  // Pairs the id of a living process with the handle of the ended one. A stop that went by the id
  // would hit the wrong process, which the last check would show as dead.
  send(msg::Started{"hl-a", std::nullopt, other->pid(), ended->handle()});
  ASSERT_TRUE(eventually([&] { return copy("hl-a").pid == other->pid(); }));
  with_state([](ManagerState& s) { stop_module(s, "hl-a"); });
#ifdef _WIN32
  // The handle keeps the ended process's id from being reused; wine's TerminateProcess even
  // reports success for a process that has ended. Either way the stop went to it alone.
  EXPECT_EQ(logs->count("SIGTERM to module"), 1u) << logs->all();
#else
  EXPECT_EQ(logs->count("Failed to send SIGTERM to module hl-a: No such process (os error 3)"), 1u) << logs->all();
#endif
  EXPECT_TRUE(testing::alive(other->pid()));
  // No Stopped message will come for this pair, so tear-down would wait in vain for the pid to be
  // cleared.
  with_state([](ManagerState& s) { s.modules.at("hl-a").pid.reset(); });  // nothing of it is left to stop
}

TEST_F(ManagerTest, StopOrStartDuringTheBackOffPreventsTheAutomaticRestart) {
  // hl-once crashes on its first run only.
  const std::string once = "if-runs-over 1 sleep\nexit 1";
  module("hl-stopped", once);
  module("hl-restarted", once);
  input.autostart = {ModuleEntry::plain("hl-stopped"), ModuleEntry::plain("hl-restarted")};
  // Set before start(), so both modules are certain to be caught in their first pause.
  pauses->hold = true;
  start();
  ASSERT_TRUE(eventually([&] { return pauses->sleepers() == 2; }));
  with_state([](ManagerState& s) {
    stop_module(s, "hl-stopped");
    // A manual start does not wait for the pause. It runs at once, while the restart thread is
    // still held.
    start_module(s, "hl-restarted");  // the user's own start during the pause
  });
  ASSERT_TRUE(eventually([&] { return state_is("hl-restarted", RunState::Running); }));
  pauses->release();
  // Each restart thread checks the state after its pause and gives up if the module was stopped or
  // started in the meantime.
  ASSERT_TRUE(eventually([&] {
    return logs->count("Skipping automatic restart of hl-stopped: state changed during backoff") == 1 &&
           logs->count("Skipping automatic restart of hl-restarted: state changed during backoff") == 1;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(runs("hl-stopped").size(), 1u);
  // The crash and the manual start. A third line would mean that the automatic restart had added a
  // second process.
  EXPECT_EQ(runs("hl-restarted").size(), 2u);
  // Rises with each start, so 2 again rules out a third one.
  EXPECT_EQ(copy("hl-restarted").generation, 2u);
}

TEST_F(ManagerTest, NotificationsAreShownLoggedOrForwardedByMode) {
  // The line break is escaped for the script and for JSON, so the message reaches the manager as
  // two lines.
  module("hl-notify", "out {\"title\":\"T\",\"message\":\"first\\\\nsecond\"}\\n\nsleep");
  input.notify_enabled = true;
  // One log capture spans all three modes, so the count of parsed notifications grows by one per
  // mode.
  size_t runs_so_far = 0;
  for (Mode mode : {Mode::Daemon, Mode::Mini, Mode::Gui}) {
    SCOPED_TRACE(static_cast<int>(mode));
    start(mode);
    EXPECT_TRUE(with_state([](ManagerState& s) { return s.notify_enabled; }));
    EXPECT_TRUE(notify_enabled_flag());
    ++runs_so_far;
    ASSERT_TRUE(eventually([&] { return logs->count("Parsed JSON notification: title='T'") == runs_so_far; })) << [&] {
      std::string all;
      for (auto& l : logs->lines()) all += l.message + "\n";
      return all;
    }();
    if (mode == Mode::Daemon) {
      EXPECT_TRUE(eventually(
          [&] { return logs->count("Notification (suppressed in daemon mode): T \u2014 first\nsecond") == 1; }));
    } else if (mode == Mode::Mini) {
      EXPECT_TRUE(eventually([&] {
        MiniMessage m;
        // Passes over the state snapshots that share the channel and judges the first notification
        // it meets.
        while (mini_rx.try_recv(m) == RecvStatus::Ok)
          if (auto* n = std::get_if<mini::Notify>(&m)) return n->title == "T" && n->body == "first\nsecond";
        return false;
      }));
    } else {
      // The log preview holds only the first line, while the shell gets the whole message.
      EXPECT_TRUE(eventually([&] { return logs->count("Sent notification: title='T', message preview='first'") == 1; }));
      std::lock_guard lk(shell->mu);
      EXPECT_EQ(shell->notifications, (std::vector<std::pair<std::string, std::string>>{{"T", "first\nsecond"}}));
    }
    // Ends this mode's manager and module, so the next mode begins with a new one.
    stop_everything();
  }
}

TEST_F(ManagerTest, SwitchingNotificationsOnStartsAGivenUpHlNotifyAfresh) {
  // Crashes on its first four runs, then stays up.
  module("hl-notify", "if-runs-over 4 sleep\nexit 1");
  input.notify_enabled = true;
  start(Mode::Gui);
  ASSERT_TRUE(eventually([&] { return copy("hl-notify").pending_shutdown; }));
  with_state([](ManagerState& s) { toggle_notify(s, true); });
  // Switching on clears the used-up retries. Together with the new start this gives the fifth run,
  // the first one that stays up.
  EXPECT_EQ(copy("hl-notify").restart_count, 0u);
  ASSERT_TRUE(eventually([&] { return runs("hl-notify").size() == 5 && state_is("hl-notify", RunState::Running); }));
  EXPECT_EQ(runs("hl-notify").back(), "--output-only");

  with_state([](ManagerState& s) { toggle_notify(s, false); });
  EXPECT_FALSE(notify_enabled_flag());
  ASSERT_TRUE(eventually([&] { return state_is("hl-notify", RunState::Stopped); }));
  std::lock_guard lk(shell->mu);
  const std::vector<std::pair<std::string, bool>> marks(shell->checks);
  // Exactly one mark set to true: the crashes and the giving up before it did not touch the
  // toggle.
  EXPECT_EQ(std::count(marks.begin(), marks.end(), std::pair<std::string, bool>{"notify_toggle", true}), 1);
  // Searched from the end, since marks of modules are recorded in the same list and may come after
  // it.
  auto last = std::find_if(marks.rbegin(), marks.rend(), [](const auto& m) { return m.first == "notify_toggle"; });
  ASSERT_NE(last, marks.rend());
  EXPECT_FALSE(last->second);
}

TEST_F(ManagerTest, TrayMenuIsBuiltOnceModulesAreKnownAndOnlySyncedAfterwards) {
  module("hl-a", "sleep");
  module("hl-b", "sleep");
  input.autostart = {ModuleEntry::plain("hl-a")};
  start(Mode::Gui);
  ASSERT_TRUE(eventually([&] { return logs->count("Started module: hl-a") == 1; }));
  ASSERT_TRUE(eventually([&] { return logs->count("tray menu") >= 2 || logs->count("built tray menu") == 2; }));
  // The number of builds up to here is the baseline: stopping and starting hl-a below must not add
  // to it.
  size_t builds = logs->count("built tray menu");
  {
    std::lock_guard lk(shell->mu);
    ASSERT_EQ(shell->menus.size(), builds);
    // Entry 2 is the Modules submenu, after "open" and a separator.
    const auto& submenu = shell->menus.back()[2];
    using K = MenuEntry::Kind;
    // hl-a has been started and so has a check mark, while hl-b has not and is offered as a plain
    // item.
    EXPECT_EQ(submenu.items, (std::vector<MenuEntry>{{K::Check, "hl-a", "hl-a", true, {}}, {K::Item, "hl-b", "hl-b", false, {}}}));
  }
  with_state([](ManagerState& s) { stop_module(s, "hl-a"); });
  ASSERT_TRUE(eventually([&] { return state_is("hl-a", RunState::Stopped); }));
  with_state([](ManagerState& s) { start_module(s, "hl-a"); });
  ASSERT_TRUE(eventually([&] { return logs->count("Started module: hl-a") == 2; }));
  // Waits for two marks, because the stop has already recorded one and the last must be the one
  // from the new start.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(shell->mu);
    return shell->checks.size() >= 2 && shell->checks.back() == std::pair<std::string, bool>{"hl-a", true};
  }));
  EXPECT_EQ(logs->count("built tray menu"), builds);
  std::lock_guard lk(shell->mu);
  EXPECT_EQ(shell->checks.front(), (std::pair<std::string, bool>{"hl-a", false}));
}

TEST(TrayMenu, LayoutWithAndWithoutTheSupportItem) {
  using K = MenuEntry::Kind;
  const RunStateSnapshot states = {{"hl-a", RunState::Stopped}, {"hl-b", RunState::Unreported}, {"hl-c", RunState::Running}};
  auto menu = tray_menu(states, true, false);
  std::vector<std::string> ids;
  // The submenu has no id, so its text stands in the list instead.
  for (const auto& e : menu) ids.push_back(e.kind == K::Separator ? "-" : e.id.empty() ? e.text : e.id);
  EXPECT_EQ(ids, (Words{"open", "-", "Modules", "-", "notify_toggle", "autostart", "config_folder", "log_folder", "-",
                        "support", "quit"}));
  EXPECT_TRUE(menu[4].checked);
  EXPECT_EQ(menu[5].kind, K::StartAtLogin);
  EXPECT_EQ(menu[9].text, "Support Hourloom");
  EXPECT_EQ(menu[10].text, "Quit Hourloom");
  // Modules that have been started come first, running or not. hl-b follows hl-c because it is
  // still Unreported.
  EXPECT_EQ(menu[2].items, (std::vector<MenuEntry>{{K::Check, "hl-a", "hl-a", false, {}},
                                                   {K::Check, "hl-c", "hl-c", true, {}},
                                                   {K::Item, "hl-b", "hl-b", false, {}}}));
  // For a supporter the "support" entry is left out, which makes 10 entries instead of 11 and puts
  // "quit" right after the separator.
  auto supporter = tray_menu({}, false, true);
  ASSERT_EQ(supporter.size(), 10u);
  EXPECT_EQ(supporter[8].kind, K::Separator);
  EXPECT_EQ(supporter[9].id, "quit");
  EXPECT_FALSE(supporter[4].checked);
  EXPECT_TRUE(supporter[2].items.empty());
}

TEST(ModuleTable, DebugTextNamesEveryFieldInOrder) {
  ModuleTable table;
  Module m;
  m.path = "/x/hl-a";
  m.run_state = RunState::Running;
  m.pid = 12;
  // 3,000,000,005 ns split into 3 whole seconds and 5 ns, the two numbers in the text below.
  m.started_at = Clock::time_point(std::chrono::nanoseconds(3'000'000'005));
  m.generation = 1;
  // The quote inside the second word shows that strings are escaped, so the text stays
  // unambiguous.
  m.args = Words{"-v", "a\"b"};
  table.emplace("hl-a", m);
  Module b;
  b.path = "/y/hl-b";
  table.emplace("hl-b", b);
  EXPECT_EQ(debug_text(table),
            "{\"hl-a\": Module { path: \"/x/hl-a\", run_state: Running, pid: Some(12), started_at: Some(Instant { "
            "tv_sec: 3, tv_nsec: 5 }), restart_count: 0, generation: 1, pending_shutdown: false, args: Some([\"-v\", "
            "\"a\\\"b\"]) }, \"hl-b\": Module { path: \"/y/hl-b\", run_state: Unreported, pid: None, started_at: None, "
            "restart_count: 0, generation: 0, pending_shutdown: false, args: None }}");
  ManagerState empty;
  stop_all(empty);  // nothing to do
  EXPECT_TRUE(module_states(empty).empty());
}

}  // namespace
}  // namespace hl::desk::manager
