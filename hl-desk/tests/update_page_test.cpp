// The progress page's script, run by node against a small stand-in for the DOM built from the
// page's own markup: the queue, the methods' effects and the buttons.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "hl/test_support/files.h"
#include "hl/test_support/scratch.h"
#include "hl/desk/updater_ui.h"

namespace hl::desk {
namespace {

namespace fs = std::filesystem;
using hl::test_support::read_file;
using hl::test_support::write_file;

// Each scenario runs in a fresh context: `before` runs after the stand-by script and before the
// page's script, `after` once the page's script has run (and its promises have settled).
constexpr std::string_view kHarness = R"JS(
const vm = require("vm");
const fs = require("fs");
const html = fs.readFileSync(process.argv[2], "utf8");
const standby = fs.readFileSync(process.argv[3], "utf8");
const scenarios = JSON.parse(fs.readFileSync(process.argv[4], "utf8"));
const page = html.slice(html.indexOf("<script>") + 8, html.lastIndexOf("</script>"));

function world() {
  const elements = {};
  const re = /<(\w+) id="([^"]+)"([^>]*)>([^<]*)/g;
  let m;
  const state = { focused: null, closed: false, calls: [] };
  while ((m = re.exec(html))) {
    const attrs = m[3];
    const cls = (attrs.match(/class="([^"]*)"/) || [, ""])[1];
    const e = {
      id: m[2], textContent: m[4], classes: new Set(cls ? cls.split(" ") : []), style: { width: "" },
      hidden: /\shidden(\s|$)/.test(attrs), disabled: /\sdisabled(\s|$)/.test(attrs), listeners: [],
      addEventListener(type, f) { this.listeners.push(f); },
      focus() { state.focused = this.id; },
      click() { this.listeners.forEach((f) => f()); },
    };
    Object.defineProperty(e, "className", {
      get() { return Array.from(this.classes).join(" "); },
      set(v) { this.classes = new Set(String(v).split(" ").filter(Boolean)); },
    });
    e.classList = {
      add: (c) => e.classes.add(c), remove: (c) => e.classes.delete(c), contains: (c) => e.classes.has(c),
    };
    elements[m[2]] = e;
  }
  const sandbox = { document: { getElementById: (id) => elements[id] || null }, Promise, Error, String, Number,
                    Math, isNaN, console };
  sandbox.window = sandbox;
  sandbox.close = () => { state.closed = true; };
  return { sandbox, elements, state };
}

function snapshot(w) {
  const out = { focused: w.state.focused, closed: w.state.closed, calls: w.state.calls };
  for (const [id, e] of Object.entries(w.elements)) {
    out[id] = { text: e.textContent, className: e.className, width: e.style.width, hidden: e.hidden, disabled: e.disabled };
  }
  return out;
}

(async () => {
  const results = {};
  for (const s of scenarios) {
    const w = world();
    const ctx = vm.createContext(w.sandbox);
    ctx.__record = (name, args) => w.state.calls.push([name, args]);
    vm.runInContext(standby, ctx);
    if (s.bridge === "reject") vm.runInContext(`window.__HL__ = { invoke: (c, a) => { __record(c, a); return Promise.reject(new Error("denied")); } };`, ctx);
    if (s.bridge === "reject-text") vm.runInContext(`window.__HL__ = { invoke: (c, a) => { __record(c, a); return Promise.reject("Command " + c + " not allowed by ACL"); } };`, ctx);
    if (s.bridge === "ok") vm.runInContext(`window.__HL__ = { invoke: (c, a) => { __record(c, a); return Promise.resolve(null); } };`, ctx);
    vm.runInContext(s.before || "", ctx);
    if (!s.no_page) vm.runInContext(page, ctx);
    vm.runInContext(s.after || "", ctx);
    await new Promise((r) => setTimeout(r, 0));
    results[s.name] = snapshot(w);
  }
  process.stdout.write(JSON.stringify(results));
})();
)JS";

// Each test gathers its scenarios in one JSON array and passes it to run(), which gives back one
// object keyed by scenario name. One node process serves the whole array, so scenario names must
// be unique within a test: a repeated name would overwrite the earlier snapshot.
class UpdatePage : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so on Windows run() is not
  // reached. On other systems this body is empty.
  void SetUp() override {
#ifdef _WIN32
    // The page is the same text on every system; node is a program of the build machine only.
    GTEST_SKIP() << "node cannot be run from the Windows build";
#endif
  }
  // The harness prints its results in one piece after the last scenario. A script that throws in
  // one scenario therefore loses the results of all of them, not just its own.
  static nlohmann::json run(const nlohmann::json& scenarios) {
    test_support::ScratchDir scratch("hl-update-page");
    const fs::path dir = scratch.path();
    // Markup and stand-by script come straight from updater_ui, so a changed element id or default
    // text shows up here without a copy to keep in step.
    write_file(dir / "page.html", updater_ui::page_html());
    write_file(dir / "standby.js", updater_ui::standby_script());
    write_file(dir / "scenarios.json", scenarios.dump());
    write_file(dir / "harness.js", kHarness);
    // The order of the arguments matters: the harness reads the page from argv[2], the stand-by
    // script from argv[3] and the scenarios from argv[4]. Standard output goes to a file because
    // std::system gives back only a status.
    const std::string cmd = "node " + (dir / "harness.js").string() + " " + (dir / "page.html").string() + " " +
                            (dir / "standby.js").string() + " " + (dir / "scenarios.json").string() + " > " +
                            (dir / "out.json").string();
    const int rc = std::system(cmd.c_str());
    // The fatal ASSERT macros need a function that returns void, so a failed command is only noted
    // here and the parse below still runs.
    EXPECT_EQ(rc, 0) << cmd;
    const std::string out = read_file(dir / "out.json");
    // With exceptions turned off, empty or broken output parses to a discarded value. That is not
    // an object, so the ASSERT_TRUE(r.is_object()) in each test stops there instead of indexing
    // into nothing.
    return nlohmann::json::parse(out, nullptr, false);
  }
};

// Commands in "before" run while only the stand-by script is loaded and have to be queued;
// commands in "after" reach the page's own methods directly.
TEST_F(UpdatePage, InitialStateQueueReplayAndMethods) {
  using nlohmann::json;
  // A braced list of pairs that start with a string becomes a JSON object. Keys left out are
  // undefined in the harness, which takes a missing script as empty and a missing flag as false.
  const json scenarios = json::array({
      {{"name", "initial"}},
      {{"name", "queued"},
       {"before",
        "__hlUpdate.setVersion('0.14.4'); __hlUpdate.setStatus('Starting download…', null);"
        " __hlUpdate.setProgress(250, 5, 10);"}},
      {{"name", "unknown method dropped"}, {"no_page", true},
       {"before", "__hlUpdate.setVersion('1.0.0'); __hlUpdate.setStatus('x');"
                  " var got = []; __hlUpdate.__flush({ setVersion: function (v) { got.push(v); } });"
                  " document.getElementById('version').textContent = JSON.stringify(got) + typeof __hlUpdate.setStatus;"}},
      {{"name", "nan"}, {"after", "__hlUpdate.setProgress(NaN, 1, null);"}},
      {{"name", "half up without total"}, {"after", "__hlUpdate.setStatus('kept'); __hlUpdate.setProgress(42.5, 5, null);"}},
      {{"name", "empty version"}, {"after", "__hlUpdate.setVersion('2'); __hlUpdate.setVersion('');"}},
      {{"name", "error"}, {"after", "__hlUpdate.setProgress(40, 4, 10); __hlUpdate.setError('Update failed: \"x\"\\nline 2');"}},
      {{"name", "error without text"}, {"after", "__hlUpdate.setError('');"}},
      {{"name", "progress after error"}, {"after", "__hlUpdate.setError('e'); __hlUpdate.setProgress(50, 5, 10);"}},
      {{"name", "installing"}, {"after", "__hlUpdate.setInstalling();"}},
      {{"name", "ready"}, {"after", "__hlUpdate.setInstalling(); __hlUpdate.setReady();"}},
      {{"name", "status kinds"}, {"after", "__hlUpdate.setStatus('ok', 'success'); __hlUpdate.setStatus(null, null);"}},
  });
  const json r = run(scenarios);
  ASSERT_TRUE(r.is_object());

  // r is const, and the const operator[] of nlohmann::json does not add a missing key: it requires
  // the key to exist. A name used below must match its scenario exactly.
  const json& init = r["initial"];
  EXPECT_EQ(init["version"]["text"], "Preparing update…");
  EXPECT_EQ(init["progress-fill"]["className"], "indeterminate");
  EXPECT_EQ(init["status"]["text"], "Starting download…");
  EXPECT_EQ(init["status"]["className"], "status");
  EXPECT_EQ(init["percent"]["text"], "");
  EXPECT_EQ(init["later-btn"]["hidden"], true);
  EXPECT_EQ(init["later-btn"]["text"], "Later");
  EXPECT_EQ(init["restart-btn"]["disabled"], true);
  EXPECT_EQ(init["restart-btn"]["text"], "Restart Now");

  // The three queued calls are replayed in order. setStatus puts in its text first, then
  // setProgress with a total of 10 replaces it with "Downloading update…". The percent of 250 is
  // capped, so width and text both read 100%.
  const json& q = r["queued"];
  EXPECT_EQ(q["version"]["text"], "Version 0.14.4");
  EXPECT_EQ(q["progress-fill"]["className"], "");
  EXPECT_EQ(q["progress-fill"]["width"], "100%");
  EXPECT_EQ(q["percent"]["text"], "100%");
  EXPECT_EQ(q["status"]["text"], "Downloading update…");

  // The flush target has setVersion alone, so the queued setStatus must be dropped without an
  // error. The snapshot carries no script variables, so the scenario writes what it found into the
  // version element: the list ["1.0.0"] followed by the typeof result.
  EXPECT_EQ(r["unknown method dropped"]["version"]["text"], "[\"1.0.0\"]undefined");

  // NaN counts as 0. The total is null here, and the status keeps its first text, unlike in the
  // queued scenario where a total was given.
  EXPECT_EQ(r["nan"]["progress-fill"]["width"], "0%");
  EXPECT_EQ(r["nan"]["percent"]["text"], "0%");
  EXPECT_EQ(r["nan"]["status"]["text"], "Starting download…");
  // The text is rounded with halves going up, so 42.5 reads 43%. The status set just before stays,
  // again because there is no total.
  EXPECT_EQ(r["half up without total"]["percent"]["text"], "43%");
  EXPECT_EQ(r["half up without total"]["status"]["text"], "kept");
  // An empty version brings back the neutral heading instead of leaving "Version 2" or a bare
  // "Version".
  EXPECT_EQ(r["empty version"]["version"]["text"], "Preparing update…");

  // An error freezes the bar where it was, at 40%, but empties the percent text. The restart
  // button stays disabled and the other button appears as "Close". The line break inside the
  // message must arrive as a real newline.
  const json& e = r["error"];
  EXPECT_EQ(e["status"]["text"], "Update failed: \"x\"\nline 2");
  EXPECT_EQ(e["status"]["className"], "status error");
  EXPECT_EQ(e["progress-fill"]["width"], "40%");
  EXPECT_EQ(e["percent"]["text"], "");
  EXPECT_EQ(e["restart-btn"]["disabled"], true);
  EXPECT_EQ(e["later-btn"]["hidden"], false);
  EXPECT_EQ(e["later-btn"]["text"], "Close");
  EXPECT_EQ(r["error without text"]["status"]["text"], "Update failed.");
  // An error is not a final state: the next progress call replaces the text and removes the error
  // class.
  EXPECT_EQ(r["progress after error"]["status"]["text"], "Downloading update…");
  EXPECT_EQ(r["progress after error"]["status"]["className"], "status");
  EXPECT_EQ(r["progress after error"]["progress-fill"]["width"], "50%");

  // No progress was sent in this scenario, so the 100% is set by setInstalling itself.
  EXPECT_EQ(r["installing"]["status"]["text"], "Download complete. Installing…");
  EXPECT_EQ(r["installing"]["percent"]["text"], "100%");
  EXPECT_EQ(r["installing"]["later-btn"]["hidden"], true);
  // Ready undoes what installing did to the buttons: the later button is shown again, the restart
  // button is enabled and receives the focus.
  const json& ready = r["ready"];
  EXPECT_EQ(ready["status"]["text"], "Update installed. Restart to apply.");
  EXPECT_EQ(ready["status"]["className"], "status success");
  EXPECT_EQ(ready["restart-btn"]["disabled"], false);
  EXPECT_EQ(ready["later-btn"]["hidden"], false);
  EXPECT_EQ(ready["focused"], "restart-btn");
  // A null text empties the status, and a null kind removes the "success" class left by the call
  // before.
  EXPECT_EQ(r["status kinds"]["status"]["text"], "");
  EXPECT_EQ(r["status kinds"]["status"]["className"], "status");
}

// The bridge is put on the window before the page's script runs. It resolves, rejects with an
// Error, rejects with a plain string, or is absent, and the page has to cope with each.
TEST_F(UpdatePage, ButtonsCallTheCommandsAndFallBackWhenTheyFail) {
  using nlohmann::json;
  const std::string ready = "__hlUpdate.setReady();";
  const json scenarios = json::array({
      {{"name", "restart ok"}, {"bridge", "ok"}, {"after", ready + "document.getElementById('restart-btn').click();"}},
      {{"name", "restart refused"}, {"bridge", "reject"}, {"after", ready + "document.getElementById('restart-btn').click();"}},
      {{"name", "restart refused by text"}, {"bridge", "reject-text"},
       {"after", ready + "document.getElementById('restart-btn').click();"}},
      {{"name", "restart without bridge"}, {"after", ready + "document.getElementById('restart-btn').click();"}},
      {{"name", "later ok"}, {"bridge", "ok"}, {"after", ready + "document.getElementById('later-btn').click();"}},
      {{"name", "close after failed close"}, {"bridge", "reject"},
       {"after", "__hlUpdate.setError('x'); document.getElementById('later-btn').click();"}},
      {{"name", "later without bridge"}, {"after", ready + "document.getElementById('later-btn').click();"}},
  });
  const json r = run(scenarios);
  ASSERT_TRUE(r.is_object());
  // The whole list is compared, so a second call or an extra argument would fail the test as well.
  EXPECT_EQ(r["restart ok"]["calls"], json::parse(R"([["restart_app", {}]])"));
  EXPECT_EQ(r["restart ok"]["status"]["text"], "Restarting…");
  EXPECT_EQ(r["restart ok"]["restart-btn"]["disabled"], true);
  // The harness lets a zero timeout pass before the snapshot, so rejection handlers have run by
  // now. From an Error the page takes the message, "denied"; a rejection by plain string is shown
  // as it is.
  EXPECT_EQ(r["restart refused"]["status"]["text"], "Failed to restart: denied");
  EXPECT_EQ(r["restart refused"]["status"]["className"], "status error");
  EXPECT_EQ(r["restart refused by text"]["status"]["text"],
            "Failed to restart: Command restart_app not allowed by ACL");
  EXPECT_EQ(r["restart without bridge"]["status"]["text"], "Failed to restart: The command bridge is unavailable");
  EXPECT_EQ(r["later ok"]["calls"], json::parse(R"([["close_update_progress", {}]])"));
  // When the command succeeds, the page must not call window.close() itself. The two cases below
  // show the fallback: a refused command and a missing bridge both end in window.close().
  EXPECT_EQ(r["later ok"]["closed"], false);
  EXPECT_EQ(r["close after failed close"]["closed"], true);
  EXPECT_EQ(r["later without bridge"]["closed"], true);
}

}  // namespace
}  // namespace hl::desk
