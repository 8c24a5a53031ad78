/*
 * Runs the desktop program's update flow against a local feed server and fakes for the window and
 * the shell, from the text of single scripts up to a package installed in a folder. The fakes
 * record scripts, notifications and dialogs, and a test plays the user by calling a stored dialog
 * answer. Spawned work runs inside the call that starts it, so log, window and program folder can
 * be checked as soon as check_for_update returns. A log capture has to exist before the call whose
 * lines it should hold.
 */
#include "hl/desk/update.h"

#include <gtest/gtest.h>

#include <cmath>

#include "program_folder_fixture.h"
#include "fixture.h"
#include "hl/desk/updater_ui.h"
#include "hl/platform/install.h"

namespace hl::desk {
namespace {

using testing::ScopedLogCapture;
using testing::ScopedEnv;
namespace ut = hl::updater::testing;

// Keeps every script handed to it; can be told to refuse them.
class RecordingWindow : public PageProgressWindow {
 public:
  // A refused script is not stored, so scripts holds what the page would have received and not
  // what was attempted.
  Result<void, std::string> eval(const std::string& script) override {
    if (refuse) return hl::err(std::string("web view gone"));
    scripts.push_back(script);
    return {};
  }
  Result<void, std::string> show() override {
    ++shown;
    return {};
  }
  Result<void, std::string> focus() override {
    ++focused;
    return {};
  }
  // On refusal closed stays false, as the window did not act on the request.
  Result<void, std::string> close() override {
    if (refuse) return hl::err(std::string("already gone"));
    closed = true;
    return {};
  }
  std::vector<std::string> scripts;
  int shown = 0, focused = 0;
  bool closed = false, refuse = false;
};

// Keeps the order of the lines, so tests can compare whole sequences or look at the last message.
std::vector<std::string> messages(const ScopedLogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log->lines()) out.push_back(l.message);
  return out;
}

// The match ignores case but does not trim: "TRUE" disables updates, while " true" and "true " do
// not. Words outside the four, such as "enabled", leave updates on.
TEST(AutoUpdateDisabled, ExactValuesInAnyCaseOnly) {
  // nullopt stands for a variable that is not set, as distinct from one set to the empty string.
  // Both leave updates on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true},   {"on", true},       {"yes", true}, {"true", true}, {"TRUE", true}, {"Yes", true},
      {"On", true},  {std::nullopt, false}, {"", false}, {" true", false}, {"true ", false}, {"2", false},
      {"0", false},  {"enabled", false}, {"no", false}};
  for (const auto& [value, disabled] : cases) {
    ScopedEnv env("HL_DISABLE_AUTO_UPDATE", value);
    EXPECT_EQ(auto_update_disabled(), disabled) << value.value_or("(unset)");
  }
}

TEST(UpdaterUi, ScriptsCarryTheirArgumentsExactly) {
  using namespace updater_ui;
  // The literal is clamped to 0 through 100, so 250 gives 100 and both -3 and -0.0 give 0.
  // Fractions keep the digits needed to read the same double back, and 1e-7 is written out without
  // an exponent. NaN passes through under its JavaScript name, and the page turns it into 0%.
  const std::pair<double, const char*> percents[] = {
      {250, "100"}, {-3, "0"}, {-0.0, "0"}, {100, "100"}, {42.5, "42.5"}, {33.333333333333336, "33.333333333333336"},
      {0.1, "0.1"}, {1e-7, "0.0000001"}, {std::nan(""), "NaN"}};
  for (const auto& [p, text] : percents) EXPECT_EQ(percent_literal(p), text) << p;
  // The argument order changes on the way: progress_script takes bytes, total, percent, while
  // setProgress in the page takes percent, bytes, total. The leading test of window.__hlUpdate
  // makes the script do nothing where that object does not exist.
  EXPECT_EQ(progress_script(5, 10, 50), "window.__hlUpdate && window.__hlUpdate.setProgress(50, 5, 10);");
  EXPECT_EQ(progress_script(5, std::nullopt, std::nan("")),
            "window.__hlUpdate && window.__hlUpdate.setProgress(NaN, 5, null);");
  EXPECT_EQ(version_script("0.14.4"), "window.__hlUpdate && window.__hlUpdate.setVersion(\"0.14.4\");");
  EXPECT_EQ(status_script("Downloading… 5 bytes", std::nullopt),
            "window.__hlUpdate && window.__hlUpdate.setStatus(\"Downloading… 5 bytes\", null);");
  EXPECT_EQ(status_script("done", "success"), "window.__hlUpdate && window.__hlUpdate.setStatus(\"done\", \"success\");");
  // Text is written as a JSON string, which is also a JavaScript literal. Quotes, line breaks,
  // tabs and backslashes are escaped; the slash in the closing tag is not, since JSON does not
  // require it.
  EXPECT_EQ(error_script("Update failed: \"x\"\n\tnext \\ </script>"),
            "window.__hlUpdate && window.__hlUpdate.setError(\"Update failed: \\\"x\\\"\\n\\tnext \\\\ </script>\");");
  // Text that is not UTF-8 cannot be written as a JSON string.
  EXPECT_EQ(version_script("\xff"), "window.__hlUpdate && window.__hlUpdate.setVersion(\"\");");
  // The fallback for invalid UTF-8 depends on the argument: a bad kind becomes null, as if none
  // had been given, and a bad error text becomes a fixed sentence so that the page still reports a
  // failure.
  EXPECT_EQ(status_script("ok", "\xff"), "window.__hlUpdate && window.__hlUpdate.setStatus(\"ok\", null);");
  EXPECT_EQ(error_script("\xff"), "window.__hlUpdate && window.__hlUpdate.setError(\"Update failed.\");");
}

// window is the object handed out, and open is what a search finds. open stays null until a
// creation succeeds, which lets a test tell opening a window from finding one.
class FakeHost : public ProgressWindowHost {
 public:
  std::shared_ptr<ProgressWindow> find_progress_window() override { return open; }
  // The address is recorded before the failure check, so urls counts attempts. A failed attempt
  // leaves open null.
  Result<std::shared_ptr<ProgressWindow>, std::string> create_progress_window(const std::string& url) override {
    urls.push_back(url);
    if (fail_create) return hl::err(std::string("no display"));
    open = window;
    return std::shared_ptr<ProgressWindow>(window);
  }
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  std::shared_ptr<ProgressWindow> open;
  std::vector<std::string> urls;
  bool fail_create = false;
};

TEST(UpdaterUi, OpenWindowQueuesVersionAndStatusAndASecondOpenOnlyChangesTheVersion) {
  ScopedLogCapture log;
  FakeHost host;
  auto w = updater_ui::open_window(host, "0.14.4");
  ASSERT_EQ(w, host.window);
  EXPECT_EQ(host.urls, std::vector<std::string>{"hl-update://localhost/"});
  EXPECT_EQ(host.window->scripts,
            (std::vector<std::string>{updater_ui::version_script("0.14.4"),
                                      updater_ui::status_script("Starting download…", std::nullopt)}));
  EXPECT_EQ(log->count("Opened update progress window for v0.14.4"), 1u);

  // This time the search finds the window, so no second address is recorded and one more script is
  // sent, making three. The progress already on the page is not reset to "Starting download…".
  ASSERT_EQ(updater_ui::open_window(host, "0.14.5"), host.window);
  EXPECT_EQ(host.urls.size(), 1u);
  EXPECT_EQ(host.window->scripts.back(), updater_ui::version_script("0.14.5"));
  EXPECT_EQ(host.window->scripts.size(), 3u);
  // Both counts cover the two opens together, so show and focus are called once in all.
  EXPECT_EQ(host.window->shown, 1);
  EXPECT_EQ(host.window->focused, 1);

  // Refused scripts and closes are logged and otherwise ignored.
  host.window->refuse = true;
  // Neither call reports failure to its caller; the error text from the window ends up behind the
  // log message.
  updater_ui::set_ready(host.window.get());
  updater_ui::close_window(host);
  EXPECT_EQ(log->count("Failed to set ready state in progress UI: web view gone"), 1u);
  EXPECT_EQ(log->count("Failed to close update progress window: already gone"), 1u);

  // A failed creation gives a null window. The flow then has to turn to dialogs, which the later
  // tests without a window check.
  FakeHost broken;
  broken.fail_create = true;
  EXPECT_EQ(updater_ui::open_window(broken, "1.0.0"), nullptr);
  EXPECT_EQ(log->count("Failed to create update progress window: no display"), 1u);
}

// The chunk callback: what it logs and what it sends the window, piece by piece.
TEST(DownloadProgress, LogsPerTenPercentAndCallsTheWindowPerWholePercent) {
  // pieces are the sizes of single chunks, not running totals; log and scripts are the full
  // expected output in order.
  struct Case {
    const char* name;
    std::optional<uint64_t> total;
    std::vector<uint64_t> pieces;
    std::vector<std::string> log;
    std::vector<std::string> scripts;
  };
  using updater_ui::progress_script;
  using updater_ui::status_script;
  // In the first case the sums 340, 370 and 390 give three whole percents but one step of ten,
  // hence three scripts and one log line. In the second, 200 bytes is still 0% and 1200 still 1%,
  // so those pieces send nothing. A length of 0 gives infinity, counted as 100%. Past the length,
  // 120% and 150% both count as 100, so the third piece is silent. The fraction 1100.0 / 100'000 *
  // 100 is left as a calculation so that its rounding can match the script digit for digit.
  const Case cases[] = {
      {"first piece 34%",
       1000,
       {340, 30, 20},
       {"Update progress: 340/1000 bytes (30%)"},
       {progress_script(340, 1000, 34), progress_script(370, 1000, 37), progress_script(390, 1000, 39)}},
      {"small pieces inside one percent", 100'000, {100, 100, 900, 100}, {"Update progress: 100/100000 bytes (0%)"},
       {progress_script(100, 100'000, 0.1), progress_script(1100, 100'000, 1100.0 / 100'000 * 100)}},
      {"content length 0",
       0,
       {10, 10},
       {"Update progress: 10/0 bytes (100%)"},
       {progress_script(10, 0, std::numeric_limits<double>::infinity())}},
      {"length smaller than the data",
       100,
       {80, 40, 30},
       {"Update progress: 80/100 bytes (80%)", "Update progress: 120/100 bytes (100%)"},
       {progress_script(80, 100, 80), progress_script(120, 100, 120)}},
      {"no Content-Length",
       std::nullopt,
       {100, 262'000, 144, 300'000},
       {},
       {status_script("Downloading… 100 bytes", std::nullopt), status_script("Downloading… 262244 bytes", std::nullopt),
        status_script("Downloading… 562244 bytes", std::nullopt)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    auto window = std::make_shared<RecordingWindow>();
    // A new object for each case, because it keeps the sum of bytes and the last reported steps
    // between chunks.
    DownloadProgress progress(window);
    // Without a length there is no percent and no log line, just a status by size. After the first
    // 100 bytes, the sum 262100 sends nothing, 262244 sends the next status, being 262144 further
    // on, and 562244 sends the third.
    for (uint64_t piece : c.pieces) progress.on_chunk(piece, c.total);
    EXPECT_EQ(messages(log), c.log);
    EXPECT_EQ(window->scripts, c.scripts);
  }
  // 120% goes to the page as 100.
  EXPECT_EQ(progress_script(120, 100, 120), "window.__hlUpdate && window.__hlUpdate.setProgress(100, 120, 100);");

  // Without a window only the log moves.
  ScopedLogCapture log;
  // Ten pieces of 100 out of 1000 reach 10%, 20% and so on to 100%, each a new step of ten, which
  // makes ten log lines. There is no 0% line because the first piece already stands at 10%.
  DownloadProgress blind(nullptr);
  for (int i = 0; i < 10; ++i) blind.on_chunk(100, 1000);
  EXPECT_EQ(log->lines().size(), 10u);
}

// The limits follow from the steps: whole percents from 0 to 100 are 101 values, and tens from 0
// to 100 are 11.
TEST(DownloadProgress, AtMost101WindowCallsAnd11LogLines) {
  ScopedLogCapture log;
  auto window = std::make_shared<RecordingWindow>();
  DownloadProgress progress(window);
  const uint64_t total = 10'000'019;  // prime: pieces never land on whole percents
  // This makes 10031 calls. The first 10030 pieces bring 9999910 bytes, still 99%, and the last is
  // cut to 109 bytes so that the sum meets the total exactly and the 100% line appears.
  for (uint64_t sent = 0; sent < total; sent += 997) progress.on_chunk(std::min<uint64_t>(997, total - sent), total);
  EXPECT_LE(window->scripts.size(), 101u);
  EXPECT_EQ(log->lines().size(), 11u);
}

// Rounds down, so 99.999 is still 99 and 100 is not announced early. The range must be checked
// before the conversion, since turning NaN, infinity or 1e300 into an integer is undefined in C++.
TEST(DownloadProgress, WholePercent) {
  EXPECT_EQ(whole_percent(std::nan("")), 0u);
  EXPECT_EQ(whole_percent(-5), 0u);
  EXPECT_EQ(whole_percent(99.999), 99u);
  EXPECT_EQ(whole_percent(1e300), 100u);
  EXPECT_EQ(whole_percent(std::numeric_limits<double>::infinity()), 100u);
}

// A shell that records what the flow shows; the spawned tasks run at once.
class FakeShell : public UpdateShell {
 public:
  explicit FakeShell(updater::UpdaterConfig config) : config_(std::move(config)) {}
  // Window calls go to the host member, so a test sets host.fail_create to run the flow without a
  // window.
  std::shared_ptr<ProgressWindow> find_progress_window() override { return host.find_progress_window(); }
  Result<std::shared_ptr<ProgressWindow>, std::string> create_progress_window(const std::string& url) override {
    return host.create_progress_window(url);
  }
  // The updater is built from config_ as it stands at the call, so a test may still change the
  // configuration after creating the shell.
  Result<updater::Updater, std::string> make_updater() override {
    ++updaters_made;
    return updater::Updater::create(config_);
  }
  bool auto_download() override {
    ++config_reads;
    return auto_download_value;
  }
  // The text is kept before the failure is returned, so a test can see a notification that was
  // tried and refused.
  Result<void, std::string> notify(const std::string& title, const std::string& body) override {
    notifications.push_back(title + " / " + body);
    if (notify_fails) return hl::err(std::string("no notification service"));
    return {};
  }
  // The handler is stored and not called, which leaves the flow waiting as it would for a user.
  // dialogs and answers grow together, so answers[i] belongs to dialogs[i].
  void dialog(UpdateDialogKind kind, const std::string& title, const std::string& message, std::vector<std::string> buttons,
              std::function<void(bool)> answer) override {
    dialogs.push_back({kind, title, message, buttons});
    answers.push_back(std::move(answer));
  }
  // Running the task in place removes threads and waiting from these tests: download and
  // installation are over when spawn returns.
  void spawn(std::function<void()> task) override { task(); }
  void restart() override { ++restarts; }
  void quit_for_installer() override { ++quits; }

  struct Dialog {
    UpdateDialogKind kind;
    std::string title, message;
    std::vector<std::string> buttons;
  };
  FakeHost host;
  updater::UpdaterConfig config_;
  bool auto_download_value = true, notify_fails = false;
  int updaters_made = 0, config_reads = 0, restarts = 0, quits = 0;
  std::vector<std::string> notifications;
  std::vector<Dialog> dialogs;
  // A handler that holds the shell would keep it alive through this very list, so tests clear it
  // when they are done.
  std::vector<std::function<void(bool)>> answers;
};

class UpdateFlowTest : public ut::ProgramFolderTest {
 protected:
  void SetUp() override {
    ProgramFolderTest::SetUp();
    // The package has to exist before publish(), which takes its size and signature from pkg_.
    pkg_ = ut::program_zip("v2");
    feed_.put_file("pkg.zip", pkg_);
    publish("/files/pkg.zip", "Fixes.");
  }
  // Size and signature describe pkg_ whatever the path says. Pointing the path at other bytes
  // therefore gives a description that does not fit its package. Without notes the field is
  // removed altogether, which is not the same as an empty text.
  void publish(const std::string& path, std::optional<std::string> notes) {
    auto j = nlohmann::json::parse(ut::FeedServer::description("0.14.4", feed_.url(path), pkg_.size(), key_.signature_file(pkg_)));
    if (notes) j["notes"] = *notes;
    else j.erase("notes");
    feed_.set_description(j.dump());
  }
  // The folder zip's road on every system: the installer's road ends the program (the Windows
  // end-to-end update tests take it).
  std::shared_ptr<FakeShell> shell() {
    updater::UpdaterConfig c = ut::loopback_config(feed_, key_, folder_);
    c.form = updater::PackageForm::FolderZip;
    return std::make_shared<FakeShell>(std::move(c));
  }

  ut::FeedServer feed_;
  ut::SigningKey key_;
  std::string pkg_;
  // Clears the switch for the whole test, so a setting on the build machine cannot turn the checks
  // off. A test may set its own value in a narrower scope.
  ScopedEnv enabled_{"HL_DISABLE_AUTO_UPDATE", std::nullopt};
};

TEST_F(UpdateFlowTest, AutomaticRoadNotifiesShowsProgressInstallsAndOffersTheRestart) {
  ScopedLogCapture log;
  auto s = shell();
  s->notify_fails = true;  // the download starts all the same
  check_for_update(s);
  EXPECT_EQ(s->notifications, std::vector<std::string>{
                                  "Hourloom Update / Downloading update v0.14.4… You will be asked to restart when it is ready."});
  const auto lines = messages(log);
  const std::vector<std::string> expected_start = {
      "Checking for updates...",
      "Autoupdate configuration: auto_download = true",
      "Update available: 0.14.4. Downloading and installing automatically...",
      "Sending update notification for v0.14.4...",
      "Failed to send update notification: no notification service",
      "Opened update progress window for v0.14.4",
  };
  // Guards the iterator range below and the access to the line before the last.
  ASSERT_GE(lines.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), expected_start);
  EXPECT_EQ(log->count("Update progress: "), 1u);  // one small piece: 100% at once
  EXPECT_EQ(lines[lines.size() - 2], "Update download finished. Installing update v0.14.4...");
  EXPECT_EQ(lines.back(), "Update v0.14.4 installed. Waiting for user to restart.");

  const auto& scripts = s->host.window->scripts;
  ASSERT_GE(scripts.size(), 5u);
  // The first two scripts are the version and the status sent on opening, so progress starts at
  // index 2. The ending is checked from the back, which leaves room for further progress scripts
  // between.
  EXPECT_EQ(scripts[2], updater_ui::progress_script(pkg_.size(), pkg_.size(), 100));
  EXPECT_EQ(scripts[scripts.size() - 2], updater_ui::installing_script());
  EXPECT_EQ(scripts.back(), updater_ui::ready_script());
  // With a window present the page itself offers the restart, so no dialog may appear beside it.
  // The new files are already in place at this point, before any restart.
  EXPECT_TRUE(s->dialogs.empty());
  EXPECT_EQ(ut::read_file(folder_ / "share" / "marker.txt"), "v2");

  // "Restart Now" through the page's command.
  request_restart(*s);
  EXPECT_EQ(s->restarts, 1);
  EXPECT_EQ(messages(log).back(), "Restart requested from update progress dialog.");
}

TEST_F(UpdateFlowTest, DialogRoadAsksWithTheNotesAndDoesNothingWhenDeclined) {
  // The two turns pair the notes with the answers: with notes the user declines, without them the
  // user agrees.
  for (const bool with_notes : {true, false}) {
    SCOPED_TRACE(with_notes);
    reset_folder();
    publish("/files/pkg.zip", with_notes ? std::optional<std::string>("Faster \"sync\".\nFewer bugs.") : std::nullopt);
    ScopedLogCapture log;
    auto s = shell();
    s->auto_download_value = false;
    check_for_update(s);
    ASSERT_EQ(s->dialogs.size(), 1u);
    EXPECT_EQ(s->dialogs[0].title, "Update Available");
    EXPECT_EQ(s->dialogs[0].message,
              std::string("Version 0.14.4 is available.\n\nDownload and install this update?\n\nRelease notes:\n") +
                  (with_notes ? "Faster \"sync\".\nFewer bugs." : "No release notes available."));
    EXPECT_EQ(s->dialogs[0].buttons, (std::vector<std::string>{"Download", "Not Now"}));
    // The flow has stopped at the question. Nothing has been announced or downloaded until the
    // stored answer is called.
    EXPECT_EQ(messages(log).back(), "Update available: 0.14.4. Prompting user via dialog...");
    EXPECT_TRUE(s->notifications.empty());

    if (with_notes) {
      s->answers[0](false);
      EXPECT_EQ(messages(log).back(), "User declined download of update v0.14.4.");
      expect_untouched();
    } else {
      // Approval runs the download and the installation inside this call, so the new marker can be
      // read right after it.
      s->answers[0](true);
      EXPECT_EQ(log->count("User approved download of update v0.14.4. Starting download..."), 1u);
      EXPECT_EQ(ut::read_file(folder_ / "share" / "marker.txt"), "v2");
    }
    s->answers.clear();  // a dialog lets go of its handler once answered
  }
}

TEST_F(UpdateFlowTest, FailuresAreReportedInTheWindowOrInADialogAndNothingIsInstalled) {
  {
    // The description itself is still served and offers the update; it is the package address that
    // answers 404. The failure therefore comes after the window has opened.
    publish("/status/404", "x");
    ScopedLogCapture log;
    auto s = shell();
    check_for_update(s);
    EXPECT_EQ(log->count("Failed to install update: Download request failed with status: 404 Not Found"), 1u);
    EXPECT_EQ(s->host.window->scripts.back(),
              updater_ui::error_script("Update failed: Download request failed with status: 404 Not Found"));
    // Reporting the error shows the window once, in case the user has lost sight of it.
    EXPECT_EQ(s->host.window->shown, 1);
    expect_untouched();
  }
  {
    // A tampered package without a window: the "Update Failed" dialog.
    std::string tampered = pkg_;
    // One flipped bit leaves the length as described, so the signature check is what has to catch
    // it.
    tampered[tampered.size() / 2] ^= 1;
    feed_.put_file("bad.zip", tampered);
    publish("/files/bad.zip", "x");
    ScopedLogCapture log;
    auto s = shell();
    s->host.fail_create = true;
    check_for_update(s);
    ASSERT_EQ(s->dialogs.size(), 1u);
    EXPECT_EQ(s->dialogs[0].kind, UpdateDialogKind::Error);
    EXPECT_EQ(s->dialogs[0].title, "Update Failed");
    EXPECT_EQ(s->dialogs[0].message,
              "Failed to install update:\n\nsignature verification failed: the package does not match its signature");
    expect_untouched();
    s->answers.clear();
  }
}

TEST_F(UpdateFlowTest, WithoutAWindowTheReadyDialogAsksForTheRestart) {
  ScopedLogCapture log;
  auto s = shell();
  s->host.fail_create = true;
  check_for_update(s);
  ASSERT_EQ(s->dialogs.size(), 1u);
  EXPECT_EQ(s->dialogs[0].title, "Update Ready");
  EXPECT_EQ(s->dialogs[0].message, "Update v0.14.4 has been installed.\n\nRestart Hourloom now to apply it?");
  EXPECT_TRUE(s->dialogs[0].buttons.empty());
  // One stored handler is called with both answers. Declining writes a log line and leaves the
  // installed update waiting; the later approval still works and restarts once.
  s->answers[0](false);
  EXPECT_EQ(messages(log).back(), "User deferred restart after update install.");
  EXPECT_EQ(s->restarts, 0);
  s->answers[0](true);
  EXPECT_EQ(messages(log).back(), "User confirmed restart after update install.");
  EXPECT_EQ(s->restarts, 1);
  s->answers.clear();
}

TEST_F(UpdateFlowTest, CheckOutcomesThatEndTheFlow) {
  {
    ScopedEnv off("HL_DISABLE_AUTO_UPDATE", "Yes");
    ScopedLogCapture log;
    auto s = shell();
    check_for_update(s);
    EXPECT_EQ(messages(log), std::vector<std::string>{"Update check disabled via HL_DISABLE_AUTO_UPDATE"});
    // The sum is zero only if both counters are: the switch is read before the configuration and
    // before an updater is made.
    EXPECT_EQ(s->updaters_made + s->config_reads, 0);
  }
  // Size 1 and signature "s" could not pass for the real package, yet the flow ends with "up to
  // date": the version is compared before they matter.
  const std::pair<std::string, std::string> cases[] = {
      {ut::FeedServer::description("0.14.3", feed_.url("/files/pkg.zip"), 1, "s"), "App is up to date."},
      {"not json", "Failed to check for updates: release description is not valid JSON"},
  };
  for (const auto& [description, last] : cases) {
    feed_.set_description(description);
    ScopedLogCapture log;
    auto s = shell();
    check_for_update(s);
    EXPECT_EQ(messages(log).back(), last);
    EXPECT_TRUE(s->dialogs.empty() && s->notifications.empty());
    expect_untouched();
  }
  ScopedLogCapture log;
  auto s = shell();
  // The feed still serves "not json" from the last turn. The message about the key shows that
  // creating the updater fails before the description is read.
  s->config_.pubkey = "AAAA";
  check_for_update(s);
  EXPECT_EQ(messages(log).back(), "Failed to get updater: invalid public key: not a minisign public key file");
}

TEST(ShippedUpdater, EndpointAndKeyAreConstantsOfTheBuild) {
  // The path need not exist. The program folder is derived from it by dropping the file name,
  // giving /opt/Hourloom.
  const updater::UpdaterConfig c = shipped_updater_config("/opt/Hourloom/hl-desk");
  EXPECT_TRUE(c.endpoint.starts_with("https://"));
  EXPECT_TRUE(c.endpoint.ends_with("/releases/latest/download/latest.json"));
  EXPECT_EQ(c.pubkey.size(), 152u);
  EXPECT_EQ(c.program_folder, "/opt/Hourloom");
  EXPECT_EQ(c.policy.protocols, "https");
  // Creating an updater parses the key, so a damaged key constant fails here and not first on a
  // user's machine.
  auto made = updater::Updater::create(c);
  EXPECT_TRUE(made) << made.error();

  // Window mode uses them for this program unless a test program installs its own source.
  EXPECT_EQ(update_config().program_folder, platform::own_executable()->parent_path());
  EXPECT_EQ(update_config().endpoint, c.endpoint);
  // The source receives the shipped configuration and returns the one to use, so fields it leaves
  // alone, such as the key, keep their shipped values. It takes effect on the next update_config()
  // call.
  set_update_config_source([](updater::UpdaterConfig shipped) {
    shipped.endpoint = "https://127.0.0.1:1/latest.json";
    return shipped;
  });
  EXPECT_EQ(update_config().endpoint, "https://127.0.0.1:1/latest.json");
  EXPECT_EQ(update_config().pubkey, c.pubkey);
  // The source outlives this test unless it is removed, and later tests in the same process would
  // get the changed endpoint.
  set_update_config_source(nullptr);
}

}  // namespace
}  // namespace hl::desk
