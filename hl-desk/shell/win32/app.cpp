// The Win32 side of the shell that both modes use: the main loop on a message-only window,
// notifications as balloons of the notification-area icon, message boxes, the shell's opener,
// exit and restart.
#include "app.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "hl/desk/commands.h"
#include "hl/models/log.h"
#include "hl/platform/install.h"
#include "hl/platform/path_text.h"
#include "hl/platform/termination.h"
#include "shell_common.h"
#include "tray_commands.h"
#include "win32_shell.h"
// After windows.h.
#include <commctrl.h>

namespace hl::desk::shell {

namespace {

constexpr std::string_view kLog = "hl_desk_lib";

// open_tray_display fills in the thread and the window; until then is_main_thread is false on
// every thread. The exit code is atomic because exit_app may be called from any thread.
struct State {
  std::thread::id main_thread;
  HWND window = nullptr;
  std::function<bool(UINT, WPARAM, LPARAM)> hook;
  std::atomic<int> exit_code{0};
};

State& state() {
  static State* s = new State();
  return *s;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == win32::kRunQueued) {
    // Takes over the function that on_main allocated, so it is freed after the call even if the
    // call throws.
    std::unique_ptr<std::function<void()>> f(reinterpret_cast<std::function<void()>*>(lparam));
    (*f)();
    return 0;
  }
  // The hook sees every message but the queued calls. True from it means handled; otherwise
  // Windows' default handling applies.
  if (state().hook && state().hook(message, wparam, lparam)) return 0;
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

namespace win32 {

HWND main_window() { return state().window; }

// There is one hook: setting another replaces it.
void set_message_hook(std::function<bool(UINT, WPARAM, LPARAM)> hook) { state().hook = std::move(hook); }

std::wstring wide(std::string_view utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text leaves early.
  if (utf8.empty()) return {};
  // The first call only measures. With an explicit length no terminating null is counted: the two
  // bytes of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Made once and shared by all callers, so none of them may destroy the handle.
HICON program_icon() {
  static HICON icon = [] {
    const auto& rgba = commands::window_icon_rgba();
    const int size = commands::kIconSize;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = size;
    header.bV5Height = -size;  // top-down rows
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    // On a little-endian machine these masks put the bytes in memory as blue, green, red, alpha,
    // which is why the loop below swaps the first and third: 10 20 30 FF becomes 30 20 10 FF.
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC dc = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, dc);
    if (!colour) return LoadIconW(nullptr, IDI_APPLICATION);
    auto* out = static_cast<uint8_t*>(bits);
    for (size_t i = 0; i < rgba.size(); i += 4) {  // RGBA to BGRA
      out[i] = rgba[i + 2];
      out[i + 1] = rgba[i + 1];
      out[i + 2] = rgba[i];
      out[i + 3] = rgba[i + 3];
    }
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, colour};
    HICON made = CreateIconIndirect(&info);
    // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it
    // succeeded.
    DeleteObject(mask);
    DeleteObject(colour);
    return made ? made : LoadIconW(nullptr, IDI_APPLICATION);
  }();
  return icon;
}

}  // namespace win32

bool open_tray_display() {
  State& s = state();
  // The calling thread becomes the main one. It must also run run_main_loop, since the window's
  // messages arrive in the queue of the thread that created it.
  s.main_thread = std::this_thread::get_id();
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = win32::kShellWindowClass;
  if (!RegisterClassExW(&window_class)) return false;
  // A hidden top-level window rather than a message-only one: the notification area sends its
  // messages, and "TaskbarCreated", only to top-level windows.
  s.window = CreateWindowExW(0, win32::kShellWindowClass, L"Hourloom", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  return s.window != nullptr;
}

int no_display() {
  std::fputs("hl-desk: cannot create the program's window; run with --daemon to go without windows\n", stderr);
  return 1;
}

int exit_code() { return state().exit_code.load(); }

// On the main thread `f` runs at once, ahead of calls still queued from other threads; elsewhere
// it is posted, and on_main returns without waiting for it.
void on_main(std::function<void()> f) {
  if (is_main_thread()) {
    f();
    return;
  }
  auto* queued = new std::function<void()>(std::move(f));
  // Once posted, the pointer belongs to window_proc. If posting fails nobody will take it, so it
  // is freed here and `f` does not run.
  if (!PostMessageW(state().window, win32::kRunQueued, 0, reinterpret_cast<LPARAM>(queued))) delete queued;
}

bool is_main_thread() { return std::this_thread::get_id() == state().main_thread; }

void exit_app(int code) {
  state().exit_code = code;
  // PostQuitMessage ends the loop of the thread that calls it, so it has to run on the main one.
  on_main([] { PostQuitMessage(0); });
}

void on_termination_requests(void (*handler)(const char* name)) {
  // The console's control events wake the one watcher; never finished: it lives as long as
  // the process.
  static auto* watcher = new platform::TerminationWatcher([handler](int signal) {
    // The name is a string owned by the lambda, as the handler runs later on the main loop; its
    // pointer is good only during that call. The watcher is made once, so the handler of the first
    // call stays.
    on_main([handler, name = "SIG" + platform::signal_name(signal)] { handler(name.c_str()); });
  });
  (void)watcher;
}

void run_main_loop(std::function<void()> first) {
  // Called on the main thread, this runs `first` before the loop starts. If `first` calls
  // exit_app, the quit message is already waiting and the loop ends at once.
  on_main(std::move(first));
  MSG message;
  // GetMessageW gives 0 for the quit message and -1 for an error; testing for more than 0 ends the
  // loop on both.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

hl::Result<void, std::string> notify(const std::string& title, const std::string& body) {
  if (win32::show_balloon(title, body)) return {};
  return hl::err(std::string("no notification-area icon to show it from"));
}

namespace {

// One per thread, as the hook itself is, so dialogs open at the same time do not remove each
// other's.
thread_local HHOOK dialog_hook = nullptr;

// Gives the message box the program's icon as it is activated.
LRESULT CALLBACK on_dialog_event(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_ACTIVATE) {
    const HWND dialog = reinterpret_cast<HWND>(wparam);
    SendMessageW(dialog, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(win32::program_icon()));
    SendMessageW(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(win32::program_icon()));
    // The first activation is enough. The null tells the dialog's thread that nothing is left to
    // unhook.
    UnhookWindowsHookEx(dialog_hook);
    dialog_hook = nullptr;
    return 0;
  }
  return CallNextHookEx(dialog_hook, code, wparam, lparam);
}

}  // namespace

namespace {

// Well clear of the standard ids such as IDOK (1) and IDCANCEL (2), so a cancelled dialog cannot
// be taken for the first button.
constexpr int kFirstButton = 100;

HRESULT CALLBACK on_task_dialog_event(HWND dialog, UINT event, WPARAM, LPARAM, LONG_PTR) {
  if (event == TDN_CREATED) {
    SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(dialog);
  }
  return S_OK;
}

// A task dialog with the caller's buttons; whether the first was chosen.
bool ask(DialogKind kind, const std::wstring& title, const std::wstring& text,
         const std::vector<std::wstring>& buttons) {
  std::vector<TASKDIALOG_BUTTON> made;
  // Two buttons get the ids 100 and 101. Each entry points into `buttons`, which must stay
  // unchanged until the dialog has closed.
  for (size_t i = 0; i < buttons.size(); ++i) made.push_back({kFirstButton + static_cast<int>(i), buttons[i].c_str()});
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof(config);
  // Escape and the close box work and report IDCANCEL, so they count as not choosing the first
  // button.
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
  config.pszWindowTitle = title.c_str();
  config.pszContent = text.c_str();
  config.pszMainIcon = kind == DialogKind::Error     ? TD_ERROR_ICON
                       : kind == DialogKind::Warning ? TD_WARNING_ICON
                                                     : TD_INFORMATION_ICON;
  config.pButtons = made.data();
  config.cButtons = static_cast<UINT>(made.size());
  config.nDefaultButton = kFirstButton;
  config.pfCallback = on_task_dialog_event;
  int pressed = 0;
  return SUCCEEDED(TaskDialogIndirect(&config, &pressed, nullptr, nullptr)) && pressed == kFirstButton;
}

}  // namespace

void message_dialog(DialogKind kind, const std::string& title, const std::string& text,
                    std::vector<std::string> buttons, std::function<void(bool)> answer) {
  // A dialog is modal to the thread that shows it, so each one has a thread of its own and the
  // main loop goes on. One button is a message box's OK; more are a task dialog's, named as
  // the caller names them.
  const UINT icon = kind == DialogKind::Error     ? MB_ICONERROR
                    : kind == DialogKind::Warning ? MB_ICONWARNING
                                                  : MB_ICONINFORMATION;
  std::wstring wide_title = win32::wide(title);
  std::wstring wide_text = win32::wide(text);
  std::vector<std::wstring> wide_buttons;
  // Stays empty for one button or none, which is how the thread below picks the message box.
  if (buttons.size() > 1)
    for (const auto& b : buttons) wide_buttons.push_back(win32::wide(b));
  try {
    // Everything is captured by value, because message_dialog returns while the dialog is still
    // open.
    std::thread([=] {
      dialog_hook = SetWindowsHookExW(WH_CBT, on_dialog_event, nullptr, GetCurrentThreadId());
      bool yes = false;
      if (wide_buttons.empty())
        yes = MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(),
                          icon | MB_OK | MB_TOPMOST | MB_SETFOREGROUND) == IDOK;
      else yes = ask(kind, wide_title, wide_text, wide_buttons);
      // Still set only if no window was activated, for instance because the dialog could not be
      // shown.
      if (dialog_hook) UnhookWindowsHookEx(dialog_hook);
      if (answer) on_main([answer, yes] { answer(yes); });
    }).detach();
  } catch (const std::system_error&) {
    log::error(kLog, "Failed to show the dialog \"{}\": no thread", title);
    // The caller gets its answer, false, even when no dialog could be shown.
    if (answer) on_main([answer] { answer(false); });
  }
}

hl::Result<void, std::string> open_uri(const std::string& uri) {
  const auto done = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win32::wide(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success by a value above 32; a missing file, for example, gives 2 and so
  // "error 2".
  if (done > 32) return {};
  return hl::err("the shell could not open it (error " + std::to_string(done) + ")");
}

hl::Result<void, std::string> open_folder(const std::string& path) { return open_uri(path); }

}  // namespace hl::desk::shell
