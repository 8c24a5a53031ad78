// The update flow's shell on Windows: the "update-progress" window as a small native window in
// the states of the hl-update page. The version line; a progress bar that slides until the
// first progress; the status line in the plain, error or success colour; the percent; "Later"
// (hidden until the end, "Close" after an error) and "Restart Now" (enabled once ready). The
// window lives on the main thread; the setters post their work there and do not wait.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "win32_shell.h"
// After windows.h.
#include <commctrl.h>

#include "app.h"
#include "hl/desk/update.h"
#include "hl/desk/updater_ui.h"
#include "hl/models/log.h"
#include "update_shell.h"

namespace hl::desk::shell {

namespace {

// Owns a single native window and turns the update flow's calls into changes to its controls.
// WinUpdateShell creates or finds the window and hands out NativeProgressWindow objects, which
// hold no state: their setters copy their arguments and queue the work through post, so it runs on
// the main thread against the shared Window record. Clicks travel the other way, from window_proc
// to on_restart or on_later and back into the update flow through update_shell(). Work that runs
// after the window has closed is dropped.
constexpr const wchar_t* kClass = L"HourloomUpdate";
constexpr std::string_view kLog = "hl_desk_lib";

// These ids are given to the children at creation, looked up by GetDlgItem and returned in the low
// word of WM_COMMAND, so they must stay distinct.
enum Control : int { kHeading = 10, kVersion, kBar, kStatus, kPercent, kLater, kRestart };
enum class Kind { Plain, Error, Success };
constexpr int kBarSteps = 1000;

// The one window "update-progress"; main thread only. hwnd is null while none is open.
struct Window {
  HWND hwnd = nullptr;
  // Read when the status line is painted, not when its text is set.
  Kind kind = Kind::Plain;
  // Both fonts outlast the window and are reused by the next one, since WM_SETFONT does not hand
  // over ownership. Null means the controls keep their default font.
  HFONT font = nullptr;
  HFONT heading_font = nullptr;
  HWND control(Control id) const { return GetDlgItem(hwnd, id); }
};

Window& window() {
  static Window* w = new Window();
  return *w;
}

void set_text(Control id, std::string_view text) { SetWindowTextW(window().control(id), win32::wide(text).c_str()); }

void set_status_line(std::string_view text, Kind kind) {
  // The kind is stored before the repaint, because window_proc picks the colour from it while the
  // control is drawing.
  window().kind = kind;
  set_text(kStatus, text);
  InvalidateRect(window().control(kStatus), nullptr, TRUE);
}

// The bar leaves its sliding state for a fill of `percent` (0 to 100).
void fill_bar(std::optional<double> percent) {
  const HWND bar = window().control(kBar);
  const LONG_PTR style = GetWindowLongPtrW(bar, GWL_STYLE);
  // The style bit itself records whether the bar still slides, so the switch happens once per
  // window and later calls only move the fill.
  if (style & PBS_MARQUEE) {
    SendMessageW(bar, PBM_SETMARQUEE, FALSE, 0);
    SetWindowLongPtrW(bar, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
    SendMessageW(bar, PBM_SETRANGE32, 0, kBarSteps);
  }
  // With 1000 steps, 42.5 percent becomes position 425. Without a percent the position stays as it
  // was.
  if (percent) SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(std::lround(*percent * kBarSteps / 100)), 0);
}

void show_later(bool shown, std::string_view label) {
  set_text(kLater, label);
  ShowWindow(window().control(kLater), shown ? SW_SHOW : SW_HIDE);
}

void on_restart() {
  // Disabled before the request so that a second click cannot ask for another restart.
  EnableWindow(window().control(kRestart), FALSE);
  set_status_line("Restarting…", Kind::Plain);
  request_restart(*update_shell());
}

void on_later() {
  log::info(kLog, "Closing update progress dialog without restarting.");
  updater_ui::close_window(*update_shell());
}

// The frame's close button takes the default path, which destroys the window and so ends in
// WM_DESTROY, just as close() does.
LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == kRestart) on_restart();
      else if (HIWORD(wparam) == BN_CLICKED && LOWORD(wparam) == kLater) on_later();
      return 0;
    // A static control asks its parent for colours before it draws, and lparam says which control.
    // The returned brush belongs to the system and must not be deleted.
    case WM_CTLCOLORSTATIC: {
      const HDC dc = reinterpret_cast<HDC>(wparam);
      COLORREF colour = GetSysColor(COLOR_WINDOWTEXT);
      if (reinterpret_cast<HWND>(lparam) == window().control(kStatus)) {
        colour = window().kind == Kind::Error     ? RGB(0xC6, 0x28, 0x28)
                 : window().kind == Kind::Success ? RGB(0x2E, 0x7D, 0x32)
                                                  : GetSysColor(COLOR_GRAYTEXT);
      }
      SetTextColor(dc, colour);
      SetBkColor(dc, GetSysColor(COLOR_WINDOW));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    case WM_DESTROY:
      if (window().hwnd == hwnd) window().hwnd = nullptr;
      return 0;
    default: return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

HFONT message_font(bool bold) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) return nullptr;
  if (bold) {
    metrics.lfMessageFont.lfWeight = FW_SEMIBOLD;
    // Multiplying before dividing keeps the integer precision: a height of -12 becomes -16. The
    // sign is preserved.
    metrics.lfMessageFont.lfHeight = metrics.lfMessageFont.lfHeight * 4 / 3;
  }
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

Result<void, std::string> create() {
  // The initialiser runs once per process, since registering the same class name again would fail.
  // The progress bar's class also has to exist before the children are created.
  static const bool registered = [] {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
    window_class.hIcon = win32::program_icon();
    window_class.hIconSm = win32::program_icon();
    window_class.lpszClassName = kClass;
    return RegisterClassExW(&window_class) != 0;
  }();
  if (!registered) return hl::err(fmt::format("the window class was refused (error {})", GetLastError()));
  Window& w = window();
  if (!w.font) w.font = message_font(false);
  if (!w.heading_font) w.heading_font = message_font(true);

  // A dialog's frame: a title and the close button, no minimise or maximise, fixed size.
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  const DWORD ex_style = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME;
  // The constants give the client area. The adjusted rectangle can start at negative coordinates,
  // so the outer size is right minus left: -3 and W + 3 give W + 6.
  RECT frame{0, 0, kUpdateWindowWidth, kUpdateWindowHeight};
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  // The whole screen stands in if the work area cannot be read. Centring a 420 wide window in a
  // 1920 wide area puts its left edge at 750.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const HWND hwnd = CreateWindowExW(ex_style, kClass, win32::wide(kUpdateWindowTitle).c_str(), style,
                                    work.left + (work.right - work.left - width) / 2,
                                    work.top + (work.bottom - work.top - height) / 2, width, height, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) return hl::err(fmt::format("CreateWindowExW failed (error {})", GetLastError()));
  // Recorded before the children are made because w.control looks them up through it. The kind is
  // reset since the record outlives each window.
  w.hwnd = hwnd;
  w.kind = Kind::Plain;

  struct Child {
    Control id;
    const wchar_t* cls;
    const char* text;
    DWORD style;
    int x, y, cx, cy;
  };
  constexpr int kMargin = 24;
  constexpr int kInner = kUpdateWindowWidth - 2 * kMargin;
  // Positions count from the right margin: the status text ends 4 units before the percent column,
  // and the two buttons stand 12 apart.
  const Child children[] = {
      {kHeading, L"STATIC", "Updating Hourloom", SS_LEFT, kMargin, 22, kInner, 26},
      {kVersion, L"STATIC", "Preparing update…", SS_LEFT, kMargin, 56, kInner, 20},
      {kBar, PROGRESS_CLASSW, "", PBS_MARQUEE, kMargin, 88, kInner, 14},
      {kStatus, L"STATIC", "Starting download…", SS_LEFT, kMargin, 112, kInner - 64, 64},
      {kPercent, L"STATIC", "", SS_RIGHT, kUpdateWindowWidth - kMargin - 60, 112, 60, 20},
      {kLater, L"BUTTON", "Later", BS_PUSHBUTTON | WS_TABSTOP, kUpdateWindowWidth - kMargin - 232, 188, 110, 30},
      {kRestart, L"BUTTON", "Restart Now", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_DISABLED,
       kUpdateWindowWidth - kMargin - 110, 188, 110, 30},
  };
  for (const Child& c : children) {
    const DWORD visible = c.id == kLater ? 0 : WS_VISIBLE;
    // For a child window the menu argument carries the control id.
    const HWND made =
        CreateWindowExW(0, c.cls, win32::wide(c.text).c_str(), WS_CHILD | visible | c.style, c.x, c.y, c.cx, c.cy, hwnd,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), GetModuleHandleW(nullptr), nullptr);
    const HFONT font = c.id == kHeading ? w.heading_font : w.font;
    if (made && font) SendMessageW(made, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  SendMessageW(w.control(kBar), PBM_SETMARQUEE, TRUE, 30);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  return {};
}

// Runs `f` on the main thread when the window is open there; never waits.
template <class F>
Result<void, std::string> post(F f) {
  // The open check runs inside the queued work, as the window may close in between. Success
  // therefore means queued, not applied, and f must own its data because the caller has already
  // moved on.
  on_main([f = std::move(f)] {
    if (window().hwnd) f();
  });
  return {};
}

class NativeProgressWindow final : public ProgressWindow {
 public:
  Result<void, std::string> set_version(std::string_view version) override {
    return post([v = std::string(version)] { set_text(kVersion, v.empty() ? "Preparing update…" : "Version " + v); });
  }
  Result<void, std::string> set_status(std::string_view text, std::optional<std::string_view> kind) override {
    // A missing or unknown kind falls back to Plain.
    const Kind k = kind == "error" ? Kind::Error : kind == "success" ? Kind::Success : Kind::Plain;
    return post([t = std::string(text), k] { set_status_line(t, k); });
  }
  Result<void, std::string> set_progress(uint64_t, std::optional<uint64_t> total, double percent) override {
    // Clamping would let NaN through, and it has no valid rounding to a position, so it counts as
    // 0.
    const double p = std::isnan(percent) ? 0 : std::clamp(percent, 0.0, 100.0);
    // Without a known, nonzero total the status line keeps its text while the bar and percent
    // still move. The percent rounds half up: 42.5 shows as 43%.
    return post([p, counting = total && *total != 0] {
      fill_bar(p);
      set_text(kPercent, fmt::format("{}%", static_cast<int>(std::floor(p + 0.5))));
      if (counting) set_status_line("Downloading update…", Kind::Plain);
    });
  }
  Result<void, std::string> set_installing() override {
    return post([] {
      fill_bar(100);
      set_text(kPercent, "100%");
      set_status_line("Download complete. Installing…", Kind::Plain);
      EnableWindow(window().control(kRestart), FALSE);
      show_later(false, "Later");
    });
  }
  Result<void, std::string> set_ready() override {
    return post([] {
      fill_bar(100);
      set_text(kPercent, "100%");
      set_status_line("Update installed. Restart to apply.", Kind::Success);
      EnableWindow(window().control(kRestart), TRUE);
      show_later(true, "Later");
      // Comes after enabling, since a disabled button cannot take the focus.
      SetFocus(window().control(kRestart));
    });
  }
  Result<void, std::string> set_error(std::string_view message) override {
    return post([m = std::string(message)] {
      // Stops the sliding but leaves any fill reached so far.
      fill_bar(std::nullopt);
      set_status_line(m.empty() ? "Update failed." : m, Kind::Error);
      set_text(kPercent, "");
      EnableWindow(window().control(kRestart), FALSE);
      show_later(true, "Close");
    });
  }
  Result<void, std::string> show() override {
    return post([] { ShowWindow(window().hwnd, SW_SHOWNORMAL); });
  }
  Result<void, std::string> focus() override {
    return post([] { SetForegroundWindow(window().hwnd); });
  }
  Result<void, std::string> close() override {
    // Only the thread that created a window may destroy it. WM_DESTROY then clears the handle,
    // which turns later setters into no-ops.
    return post([] { DestroyWindow(window().hwnd); });
  }
};

class WinUpdateShell final : public WindowModeUpdateShell {
 public:
  std::shared_ptr<ProgressWindow> find_progress_window() override {
    // The answer can be out of date once returned; post checks again for each call.
    const bool open = on_main_wait([] { return window().hwnd != nullptr; });
    return open ? std::make_shared<NativeProgressWindow>() : nullptr;
  }
  Result<std::shared_ptr<ProgressWindow>, std::string> create_progress_window(const std::string&) override {
    // Creation waits for its result, unlike the setters, and runs on the main thread because a
    // window's messages go to the thread that made it.
    auto made = on_main_wait(create);
    if (!made) return hl::err(made.error());
    return std::shared_ptr<ProgressWindow>(std::make_shared<NativeProgressWindow>());
  }
};

}  // namespace

// Every caller shares this one instance, so a restart function set on it at startup is there when
// the button handlers use it.
std::shared_ptr<WindowModeUpdateShell> update_shell() {
  static const auto shell = std::make_shared<WinUpdateShell>();
  return shell;
}

}  // namespace hl::desk::shell
