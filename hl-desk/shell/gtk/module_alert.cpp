// The "module-alert" window: one row per module with a badge and its latest message, served
// on the hl-module-alert scheme. All window work runs on the main thread, which makes the
// check for an open window, its creation and the status call one step.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hl/desk/commands.h"
#include "app.h"
#include "modes.h"
#include "windows.h"
#include "hl/models/log.h"

namespace hl::desk::shell {

namespace {

// Keeps one shared window that lists how the modules are doing. module_alert_open creates or
// raises it and module_alert_update only changes an open one; both copy their arguments, move to
// the main thread and hand the status to the page as a script. The first status can be sent before
// the page has loaded, so an init script puts a queue in place, which the page replays once its
// own script runs. The rows live in the page alone, so a newly created window starts with an empty
// list.
constexpr std::string_view kLog = "hl_desk_lib::module_alert_ui";

// Status calls evaluated before the page's script has run wait in this queue.
constexpr std::string_view kStandBy = R"JS((function () {
  const queue = [];
  window.__hlModuleAlert = {
    setStatus: function () { queue.push(["setStatus", Array.prototype.slice.call(arguments)]); },
    __flush: function (impl) {
      window.__hlModuleAlert = impl;
      for (const [name, args] of queue) if (typeof impl[name] === "function") impl[name].apply(impl, args);
      queue.length = 0;
    },
  };
})();)JS";

// Rows are kept by module name, so a repeated status changes its row and adds none. The header
// stays a warning while at least one row is not ok, and turns to "running again" when the last one
// recovers. The badge is partly read from the message: "ok" gives "Running", a warning that begins
// with "Couldn’t restart", curly apostrophe included, gives "Stopped", and other warnings give
// "Restarting"; the sender's wording must keep that prefix. Names and messages are set as
// textContent, so markup in them is shown as plain text.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Hourloom</title>
<style>
  :root { color-scheme: light dark; --warn: #b25000; --warn-bg: #fff4e5; --ok: #1b7f3a; --ok-bg: #e8f7ed;
          --fg: #1d1d1f; --bg: #ffffff; --card: #f6f6f8; }
  @media (prefers-color-scheme: dark) {
    :root { --warn: #ffb340; --warn-bg: #3a2a12; --ok: #6dde8b; --ok-bg: #1a3322; --fg: #ececec; --bg: #1e1e1e; --card: #2a2a2a; }
  }
  html, body { height: 100%; margin: 0; }
  body { font: 13px system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--fg); background: var(--bg);
         display: flex; flex-direction: column; }
  #header { display: flex; gap: 12px; align-items: center; padding: 14px 16px; background: var(--warn-bg); color: var(--warn); }
  #header.ok { background: var(--ok-bg); color: var(--ok); }
  #header-icon { width: 28px; height: 28px; border-radius: 50%; border: 2px solid currentColor; display: flex;
                 align-items: center; justify-content: center; font-weight: bold; flex: none; }
  #heading { margin: 0; font-size: 15px; }
  #subtitle { margin: 2px 0 0; color: var(--fg); opacity: 0.8; }
  #list { flex: 1; overflow-y: auto; padding: 10px 16px; display: flex; flex-direction: column; gap: 8px; }
  .empty { opacity: 0.6; }
  .row { background: var(--card); border-radius: 8px; border-left: 3px solid var(--warn); padding: 8px 10px; }
  .row.ok { border-left-color: var(--ok); }
  .line { display: flex; justify-content: space-between; gap: 8px; align-items: center; }
  .name { font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
  .badge { border-radius: 999px; padding: 1px 8px; font-size: 11px; background: var(--warn-bg); color: var(--warn); }
  .row.ok .badge { background: var(--ok-bg); color: var(--ok); }
  .message { margin-top: 4px; white-space: pre-wrap; overflow-wrap: anywhere; }
  footer { padding: 8px 16px 12px; opacity: 0.75; }
</style>
</head>
<body>
<div id="header"><div id="header-icon">!</div><div><h1 id="heading">A module stopped</h1>
<p id="subtitle">Hourloom is trying to restart it automatically. This list updates as things change.</p></div></div>
<div id="list"><div class="empty">No status updates yet.</div></div>
<footer>If this keeps happening, check the logs for details: open the Hourloom tray menu and choose <b>Open log folder</b>.</footer>
<script>
(function () {
  const list = document.getElementById("list");
  const rows = new Map();
  function refresh() {
    const header = document.getElementById("header");
    const all = Array.from(rows.values());
    const warning = all.some((r) => !r.classList.contains("ok"));
    header.classList.toggle("ok", !warning);
    document.getElementById("header-icon").textContent = warning ? "!" : "\u2713";
    document.getElementById("heading").textContent = warning
      ? (all.length === 1 ? "A module stopped" : "Some modules stopped")
      : "Modules are running again";
    document.getElementById("subtitle").textContent = warning
      ? (all.length === 1
          ? "Hourloom is trying to restart it automatically. This list updates as things change."
          : "Hourloom is trying to restart them automatically. This list updates as things change.")
      : "Everything recovered. You can close this window.";
  }
  function setStatus(name, message, kind) {
    const placeholder = list.querySelector(".empty");
    if (placeholder) placeholder.remove();
    const key = String(name);
    let row = rows.get(key);
    if (!row) {
      row = document.createElement("div");
      row.className = "row";
      row.innerHTML = '<div class="line"><span class="name"></span><span class="badge"></span></div><div class="message"></div>';
      rows.set(key, row);
      list.appendChild(row);
    }
    const ok = kind === "ok";
    row.classList.toggle("ok", ok);
    row.querySelector(".name").textContent = key;
    const text = String(message);
    row.querySelector(".badge").textContent = ok ? "Running" : (text.startsWith("Couldn\u2019t restart") ? "Stopped" : "Restarting");
    row.querySelector(".message").textContent = text;
    refresh();
  }
  const impl = { setStatus: setStatus };
  if (window.__hlModuleAlert && typeof window.__hlModuleAlert.__flush === "function") window.__hlModuleAlert.__flush(impl);
  else window.__hlModuleAlert = impl;
})();
</script>
</body>
</html>
)HTML";

// A string made once, because the window functions take one and not a view.
const std::string kLabel(commands::kModuleAlertWindow);

void set_status(const std::string& name, const std::string& message, manager::AlertLevel level) {
  // The JSON form of a string is also a JavaScript literal, so quotes, backslashes and line breaks
  // in a message cannot end the argument early: a message of two lines arrives as "first\nsecond"
  // inside the call. Name and message must be valid UTF-8, since dump throws on other bytes. The
  // leading test makes the call do nothing on a page where the object does not exist.
  const std::string script =
      fmt::format("window.__hlModuleAlert && window.__hlModuleAlert.setStatus({}, {}, {});", nlohmann::json(name).dump(),
                  nlohmann::json(message).dump(), level == manager::AlertLevel::Ok ? "\"ok\"" : "\"warning\"");
  // A status that cannot be delivered is only logged; the modules do not depend on this window.
  if (auto r = eval_script(kLabel, script); !r) log::warn(kLog, "Failed to update module-alert UI: {}", r.error());
}

}  // namespace

// The same page for every address of the scheme, with no status in it: that comes later through
// set_status.
Page module_alert_page(const std::string&) { return Page{200, "text/html; charset=utf-8", std::string(kPage)}; }

void module_alert_open(const std::string& name, const std::string& message, manager::AlertLevel level) {
  // Captured by value, because on another thread the caller returns, and its strings may be gone,
  // before this runs.
  on_main([=] {
    // Two modules that stop at the same moment give two queued calls: the first creates the
    // window, and the second finds it here and adds its row.
    if (has_window(kLabel)) {
      (void)show_window(kLabel);
      (void)focus_window(kLabel);
      // Sent whether or not the window could be raised or focused, so the row is up to date in
      // either case.
      set_status(name, message, level);
      return;
    }
    WindowOptions o;
    o.label = kLabel;
    o.title = "Hourloom";
    // The scheme's handler must be registered by now; run_gui does that before the setup.
    o.url = fmt::format("{}://localhost/", commands::kModuleAlertScheme);
    o.width = 440;
    o.height = 320;
    // Runs before the page's own script, so window.__hlModuleAlert exists from the start and the
    // first status is held in its queue.
    o.init_script = std::string(kStandBy);
    o.visible = true;
    if (auto r = create_window(o); !r) {
      // This status is lost with the window, but the next alert finds none open and tries again.
      log::warn(kLog, "Failed to create module-alert window: {}", r.error());
      return;
    }
    // The page may still be loading here. The call then lands in the stand-by queue, and __flush
    // replays it in order when the page is ready.
    set_status(name, message, level);
    log::info(kLog, "Opened module-alert window for {}", name);
  });
}

void module_alert_update(const std::string& name, const std::string& message, manager::AlertLevel level) {
  on_main([=] {
    // Never opens a window, so news about a module does not bring back one the user has closed.
    // The test is made inside the queued step, because the window may close between the call and
    // its turn.
    if (has_window(kLabel)) set_status(name, message, level);
  });
}

}  // namespace hl::desk::shell
