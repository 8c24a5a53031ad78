// The update progress page and the scripts that drive it.
#include "hl/desk/updater_ui.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "hl/models/log.h"

namespace hl::desk::updater_ui {

namespace {

// Drives the update progress page by evaluating small scripts in it. The free setters accept a
// null window, call the window's method of the same name and log a failure; PageProgressWindow
// implements those methods by building a script and passing it to eval. The scripts call
// window.__hlUpdate, which is first the stand-by queue below and, once the page's own script has
// called __flush, the real implementation. Calls made before the page is ready are thus replayed
// in order, provided the stand-by script ran before them and before the page's script, whose
// object it would otherwise replace.
constexpr std::string_view kStandBy = R"JS((function () {
  var queue = [];
  function record(name) {
    return function () { queue.push([name, Array.prototype.slice.call(arguments)]); };
  }
  window.__hlUpdate = {
    setVersion: record("setVersion"),
    setProgress: record("setProgress"),
    setStatus: record("setStatus"),
    setInstalling: record("setInstalling"),
    setReady: record("setReady"),
    setError: record("setError"),
    __flush: function (impl) {
      window.__hlUpdate = impl;
      for (var i = 0; i < queue.length; i++) {
        var name = queue[i][0];
        if (impl && typeof impl[name] === "function") impl[name].apply(impl, queue[i][1]);
      }
      queue.length = 0;
    },
  };
})();)JS";

// The page starts with a sliding bar and a disabled Restart Now button. setReady enables the
// button; setInstalling and setError disable it. A click disables it before restart_app is
// invoked, so a second click sends nothing, and a rejected call ends in setError with the reason.
// invoke turns a missing bridge or an exception into a rejected promise, so each handler needs
// just one catch; Later falls back to window.close(). At the end the script passes impl to
// __flush, or installs it directly if no stand-by object is there. The element ids are used by
// both the styles and the script.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Hourloom Update</title>
<style>
  :root { color-scheme: light dark; --bg: #eef1f5; --card: #ffffff; --fg: #1d1d1f; --muted: #6b6f76;
          --track: #e3e6eb; --accent: #2f6fde; --accent-fg: #ffffff; --error: #c62828; --success: #1b7f3a;
          --secondary: #e9ebef; }
  @media (prefers-color-scheme: dark) {
    :root { --bg: #1b1c1f; --card: #26282c; --fg: #ececec; --muted: #9ea3ab; --track: #3a3d43;
            --accent: #5b93f5; --error: #ff6b6b; --success: #6dde8b; --secondary: #34373d; }
  }
  html, body { height: 100%; margin: 0; }
  body { font: 13px system-ui, -apple-system, "Segoe UI", sans-serif; background: var(--bg); color: var(--fg);
         display: flex; align-items: center; justify-content: center; user-select: none; -webkit-user-select: none;
         cursor: default; }
  .card { box-sizing: border-box; width: calc(100% - 32px); max-width: 380px; background: var(--card);
          border-radius: 12px; box-shadow: 0 4px 18px rgba(0, 0, 0, 0.12); padding: 18px 20px; }
  h1 { margin: 0 0 4px; font-size: 16px; }
  #version { margin: 0 0 14px; color: var(--muted); }
  .track { position: relative; height: 8px; border-radius: 4px; background: var(--track); overflow: hidden; }
  #progress-fill { position: absolute; left: 0; top: 0; bottom: 0; width: 0; border-radius: 4px;
                   background: var(--accent); }
  #progress-fill.indeterminate { width: 35%; animation: slide 1.2s ease-in-out infinite; }
  @keyframes slide { from { left: -35%; } to { left: 100%; } }
  .line { display: flex; justify-content: space-between; gap: 8px; margin-top: 8px; min-height: 18px; }
  .status { color: var(--muted); overflow-wrap: anywhere; white-space: pre-wrap; }
  .status.error { color: var(--error); }
  .status.success { color: var(--success); }
  #percent { color: var(--muted); font-variant-numeric: tabular-nums; flex: none; }
  .buttons { display: flex; justify-content: flex-end; gap: 8px; margin-top: 16px; }
  button { font: inherit; border: 0; border-radius: 6px; padding: 6px 14px; cursor: pointer; }
  button.primary { background: var(--accent); color: var(--accent-fg); }
  button.secondary { background: var(--secondary); color: var(--fg); }
  button:disabled { opacity: 0.5; cursor: default; }
  button[hidden] { display: none; }
</style>
</head>
<body>
<div class="card">
  <h1>Updating Hourloom</h1>
  <p id="version">Preparing update…</p>
  <div class="track"><div id="progress-fill" class="indeterminate"></div></div>
  <div class="line"><span id="status" class="status">Starting download…</span><span id="percent"></span></div>
  <div class="buttons">
    <button id="later-btn" class="secondary" hidden>Later</button>
    <button id="restart-btn" class="primary" disabled>Restart Now</button>
  </div>
</div>
<script>
(function () {
  var version = document.getElementById("version");
  var fill = document.getElementById("progress-fill");
  var status = document.getElementById("status");
  var percent = document.getElementById("percent");
  var later = document.getElementById("later-btn");
  var restart = document.getElementById("restart-btn");

  function statusLine(message, kind) {
    status.className = kind ? "status " + kind : "status";
    status.textContent = message ? String(message) : "";
  }
  function full() {
    fill.classList.remove("indeterminate");
    fill.style.width = "100%";
    percent.textContent = "100%";
  }
  var impl = {
    setVersion: function (v) {
      version.textContent = typeof v === "string" && v.length > 0 ? "Version " + v : "Preparing update…";
    },
    setProgress: function (p, downloaded, total) {
      var n = Number(p);
      if (isNaN(n)) n = 0;
      n = Math.min(100, Math.max(0, n));
      fill.classList.remove("indeterminate");
      fill.style.width = n + "%";
      percent.textContent = Math.round(n) + "%";
      if (total && downloaded !== null && downloaded !== undefined) statusLine("Downloading update…");
    },
    setStatus: function (message, kind) { statusLine(message, kind); },
    setInstalling: function () {
      full();
      statusLine("Download complete. Installing…");
      restart.disabled = true;
      later.hidden = true;
    },
    setReady: function () {
      full();
      statusLine("Update installed. Restart to apply.", "success");
      restart.disabled = false;
      later.hidden = false;
      restart.focus();
    },
    setError: function (message) {
      fill.classList.remove("indeterminate");
      statusLine(message || "Update failed.", "error");
      percent.textContent = "";
      restart.disabled = true;
      later.hidden = false;
      later.textContent = "Close";
    },
  };

  function invoke(command) {
    var bridge = window.__HL__;
    if (!bridge || typeof bridge.invoke !== "function") {
      return Promise.reject(new Error("The command bridge is unavailable"));
    }
    try {
      return Promise.resolve(bridge.invoke(command, {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  restart.addEventListener("click", function () {
    restart.disabled = true;
    statusLine("Restarting…");
    invoke("restart_app").catch(function (e) {
      impl.setError("Failed to restart: " + (e && e.message ? e.message : String(e)));
    });
  });
  later.addEventListener("click", function () {
    invoke("close_update_progress").catch(function () { window.close(); });
  });

  if (window.__hlUpdate && typeof window.__hlUpdate.__flush === "function") window.__hlUpdate.__flush(impl);
  else window.__hlUpdate = impl;
})();
</script>
</body>
</html>
)HTML";

// A failed window call ends here as a log line, so a broken progress display does not stop the
// update itself.
void warn_failed(const Result<void, std::string>& r, std::string_view warn) {
  if (!r) log::warn(kLog, "{}: {}", warn, r.error());
}

// Needs a window that is not null. Both results are dropped: failing to raise the window does not
// undo the state it shows.
void bring_to_front(ProgressWindow* window) {
  (void)window->show();
  (void)window->focus();
}

}  // namespace

// Both views point at string constants, so they stay valid for as long as the program runs.
std::string_view page_html() { return kPage; }
std::string_view standby_script() { return kStandBy; }

// Quotes text so that it can stand as a string literal in a script: say "hi" becomes "say \"hi\"".
// Quotes, backslashes and line breaks are escaped, so the text cannot end its literal early. Gives
// nullopt for text that is not valid UTF-8, and each caller chooses its own fallback.
std::optional<std::string> json_string(std::string_view text) {
  try {
    // The strict handler makes dump throw on invalid UTF-8 where the other handlers would replace
    // or drop the bytes. The indent of -1 keeps the output on one line, and false leaves
    // characters beyond ASCII unescaped.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Writes percent as a JavaScript number from 0 to 100: -3 gives 0, 250 gives 100 and 47.5 stays
// 47.5. NaN is passed on by name, and the page's setProgress shows it as 0.
std::string percent_literal(double percent) {
  if (std::isnan(percent)) return "NaN";
  // Written as a negated test so that 0 and -0 take this branch along with the negatives.
  if (!(percent > 0)) percent = 0;  // also turns -0 into 0
  if (percent > 100) percent = 100;
  char buf[64];
  // to_chars ignores the locale, so the decimal mark is a point, as JavaScript requires; a comma
  // would split the number into two arguments. The fixed format keeps exponents out.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, percent, std::chars_format::fixed);
  return std::string(buf, end);
}

// A version that cannot be quoted is sent as an empty string, for which the page shows "Preparing
// update…". The leading window.__hlUpdate && makes the script do nothing where that object does
// not exist.
std::string version_script(std::string_view version) {
  return fmt::format("window.__hlUpdate && window.__hlUpdate.setVersion({});", json_string(version).value_or("\"\""));
}

// The page adds kind as a CSS class beside "status"; "error" and "success" have colours there. No
// kind, or one that is not valid UTF-8, is sent as null and gives the plain style.
std::string status_script(std::string_view text, std::optional<std::string_view> kind) {
  std::string k = "null";
  if (kind)
    if (auto s = json_string(*kind)) k = *s;
  return fmt::format("window.__hlUpdate && window.__hlUpdate.setStatus({}, {});", json_string(text).value_or("\"\""), k);
}

// The page's function takes the percent first, so the order changes: 512 of 2048 at 25.0 becomes
// setProgress(25, 512, 2048). An unknown total is sent as null, and the page then moves the bar
// but leaves the status text alone.
std::string progress_script(uint64_t downloaded, std::optional<uint64_t> total, double percent) {
  return fmt::format("window.__hlUpdate && window.__hlUpdate.setProgress({}, {}, {});", percent_literal(percent),
                     downloaded, total ? std::to_string(*total) : std::string("null"));
}

std::string installing_script() { return "window.__hlUpdate && window.__hlUpdate.setInstalling();"; }
std::string ready_script() { return "window.__hlUpdate && window.__hlUpdate.setReady();"; }

// The fallback carries its own quotes because it stands in for a finished JSON string. An empty
// message is sent as "", and the page then puts in the same words.
std::string error_script(std::string_view message) {
  return fmt::format("window.__hlUpdate && window.__hlUpdate.setError({});",
                     json_string(message).value_or("\"Update failed.\""));
}

// Returns the host's progress window, creating one if none is open, or null if that fails. Callers
// can pass the null on to the setters, which then do nothing.
std::shared_ptr<ProgressWindow> open_window(ProgressWindowHost& host, std::string_view version) {
  if (auto existing = host.find_progress_window()) {
    bring_to_front(existing.get());
    // A reused window gets just the new version here; its bar, status and buttons stay as they are
    // until the next call changes them.
    set_version(existing.get(), version);
    return existing;
  }
  auto created = host.create_progress_window(fmt::format("{}://localhost/", kUpdateScheme));
  if (!created) {
    log::warn(kLog, "Failed to create update progress window: {}", created.error());
    return nullptr;
  }
  std::shared_ptr<ProgressWindow> window = std::move(*created);
  // The page's script may not have run yet at this point; with the stand-by script in place, these
  // two calls wait in its queue until __flush.
  set_version(window.get(), version);
  set_status(window.get(), "Starting download…", std::nullopt);
  log::info(kLog, "Opened update progress window for v{}", version);
  return window;
}

// Unlike the member of the same name, which returns its result, this one logs a failure. The null
// test here, as in the setters below, spares callers a test of their own.
void set_version(ProgressWindow* window, std::string_view version) {
  if (window) warn_failed(window->set_version(version), "Failed to set version in progress UI");
}

void set_status(ProgressWindow* window, std::string_view text, std::optional<std::string_view> kind) {
  if (window) warn_failed(window->set_status(text, kind), "Failed to set status in progress UI");
}

void set_progress(ProgressWindow* window, uint64_t downloaded, std::optional<uint64_t> total, double percent) {
  if (window) warn_failed(window->set_progress(downloaded, total, percent), "Failed to update progress UI");
}

void set_installing(ProgressWindow* window) {
  if (window) warn_failed(window->set_installing(), "Failed to set installing state in progress UI");
}

// Ready and error also raise the window, as the user has something to read or choose; the version,
// status, progress and installing setters leave it where it is, so a running download does not
// take the focus.
void set_ready(ProgressWindow* window) {
  if (!window) return;
  warn_failed(window->set_ready(), "Failed to set ready state in progress UI");
  bring_to_front(window);
}

void set_error(ProgressWindow* window, std::string_view message) {
  // Returns early because bring_to_front dereferences the window without a test.
  if (!window) return;
  warn_failed(window->set_error(message), "Failed to set error state in progress UI");
  bring_to_front(window);
}

// Having no window open is a normal case and ends without a log line.
void close_window(ProgressWindowHost& host) {
  auto window = host.find_progress_window();
  if (!window) return;
  if (auto r = window->close(); !r) log::warn(kLog, "Failed to close update progress window: {}", r.error());
}

}  // namespace hl::desk::updater_ui

namespace hl::desk {

// This and the methods below hand eval's result back unchanged; logging it is left to the free
// functions in updater_ui.
Result<void, std::string> PageProgressWindow::set_version(std::string_view version) {
  return eval(updater_ui::version_script(version));
}
Result<void, std::string> PageProgressWindow::set_status(std::string_view text, std::optional<std::string_view> kind) {
  return eval(updater_ui::status_script(text, kind));
}
// total stays optional all the way to the script builder, so an unknown size is not mistaken for a
// size of 0.
Result<void, std::string> PageProgressWindow::set_progress(uint64_t downloaded, std::optional<uint64_t> total,
                                                           double percent) {
  return eval(updater_ui::progress_script(downloaded, total, percent));
}
Result<void, std::string> PageProgressWindow::set_installing() { return eval(updater_ui::installing_script()); }
Result<void, std::string> PageProgressWindow::set_ready() { return eval(updater_ui::ready_script()); }
Result<void, std::string> PageProgressWindow::set_error(std::string_view message) {
  return eval(updater_ui::error_script(message));
}

}  // namespace hl::desk
