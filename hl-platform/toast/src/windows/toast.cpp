// Windows: balloons of a notification-area icon (Shell_NotifyIconW). The icon belongs to a
// message-only window that lives on a thread of its own, with its message loop, for as long
// as the toaster; the icon is added at the first toast and again after a failed one.
#include "hl/platform/toast.h"

#include "windows/win.h"  // hl-platform's: windows.h and the UTF-16 conversions

#include <shellapi.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace hl::platform {

namespace {

using win::wide;

// `text` cut to what a field of `size` characters holds, with its terminating NUL.
template <size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
  const size_t n = text.size() < N ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = L'\0';
}

class BalloonToaster final : public Toaster {
 public:
  BalloonToaster(std::string app_name, std::chrono::milliseconds timeout)
      : app_name_(wide(app_name)), timeout_(timeout) {
    thread_ = std::thread([this] { run_window(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return window_ready_; });
  }

  ~BalloonToaster() override {
    {
      std::lock_guard lk(mu_);
      if (added_) {
        NOTIFYICONDATAW data = icon_data();
        ::Shell_NotifyIconW(NIM_DELETE, &data);
      }
    }
    if (window_ != nullptr) ::PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  hl::Result<void, std::string> show(const std::string& summary, const std::string& body) override {
    std::lock_guard lk(mu_);
    if (window_ == nullptr) return hl::err(std::string("Failed to create the notification window"));
    NOTIFYICONDATAW data = icon_data();
    if (!added_) {
      data.uFlags = NIF_ICON | NIF_TIP;
      data.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32516));  // the system's information icon
      copy_field(data.szTip, app_name_);
      if (!::Shell_NotifyIconW(NIM_ADD, &data)) return hl::err(std::string("Failed to add the notification-area icon"));
      data.uVersion = NOTIFYICON_VERSION_4;
      ::Shell_NotifyIconW(NIM_SETVERSION, &data);
      added_ = true;
    }
    data = icon_data();
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    data.uTimeout = static_cast<UINT>(timeout_.count());  // older systems only; newer ones choose
    copy_field(data.szInfoTitle, wide(summary));
    copy_field(data.szInfo, wide(body));
    if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) {
      // The notification area may have been restarted: add the icon again next time.
      NOTIFYICONDATAW gone = icon_data();
      ::Shell_NotifyIconW(NIM_DELETE, &gone);
      added_ = false;
      return hl::err(std::string("Failed to show the notification balloon"));
    }
    return {};
  }

 private:
  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = 1;
    return data;
  }

  void run_window() {
    static constexpr wchar_t kClass[] = L"HourloomToastWindow";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    ::RegisterClassExW(&wc);  // fails harmlessly when a second toaster registers it again
    HWND window = ::CreateWindowExW(0, kClass, app_name_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    {
      std::lock_guard lk(mu_);
      window_ = window;
      window_ready_ = true;
    }
    cv_.notify_all();
    if (window == nullptr) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_CLOSE && msg.hwnd == window) break;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::DestroyWindow(window);
  }

  const std::wstring app_name_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool window_ready_ = false;
  HWND window_ = nullptr;
  bool added_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Toaster> make_system_toaster(std::string app_name, std::chrono::milliseconds timeout) {
  return std::make_unique<BalloonToaster>(std::move(app_name), timeout);
}

}  // namespace hl::platform
