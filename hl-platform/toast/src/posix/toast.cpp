// Linux: libnotify (D-Bus notifications), escaping bodies with GLib's markup escape when the
// server reads markup.
#include "hl/platform/toast.h"

#include <libnotify/notify.h>

#include <mutex>
#include <string_view>

namespace hl::platform {

namespace {

// Sends each toast through libnotify while holding one mutex, so calls from several threads take
// turns. The first show() connects and asks the server once whether it reads markup; later calls
// reuse both until a toast fails, which disconnects and makes the next call start over.
class LibnotifyToaster final : public Toaster {
 public:
  LibnotifyToaster(std::string app_name, std::chrono::milliseconds timeout)
      : app_name_(std::move(app_name)), timeout_(timeout) {}
  ~LibnotifyToaster() override {
    // After a failed toast the library is already shut down, so this runs only while connected.
    if (initialised_) notify_uninit();
  }

  hl::Result<void, std::string> show(const std::string& summary, const std::string& body) override {
    std::lock_guard lk(mu_);
    if (!initialised_) {
      if (!notify_init(app_name_.c_str())) return hl::err(std::string("Failed to initialise notifications"));
      initialised_ = true;
      markup_ = server_reads_markup();
    }
    std::string text = body;
    // With markup, "a & b" is sent as "a &amp; b"; a server without it would show the escape
    // itself.
    if (markup_) {
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      text = escaped;
      g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
    notify_notification_set_app_name(n, app_name_.c_str());
    notify_notification_set_timeout(n, static_cast<gint>(timeout_.count()));
    GError* error = nullptr;
    gboolean ok = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!ok) {
      // The text is copied before g_error_free releases it, with a fixed wording when no error was
      // set.
      std::string message = error != nullptr ? error->message : "the notification was not shown";
      if (error != nullptr) g_error_free(error);
      notify_uninit();
      initialised_ = false;
      return hl::err(std::move(message));
    }
    return {};
  }

 private:
  static bool server_reads_markup() {
    bool markup = false;
    // The list and its strings belong to the caller; a null list skips the loop and reads as no
    // markup.
    GList* caps = notify_get_server_caps();
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
  }

  const std::string app_name_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  bool initialised_ = false;
  // Holds a meaningful answer only while initialised_ is true.
  bool markup_ = false;
};

}  // namespace

std::unique_ptr<Toaster> make_system_toaster(std::string app_name, std::chrono::milliseconds timeout) {
  return std::make_unique<LibnotifyToaster>(std::move(app_name), timeout);
}

}  // namespace hl::platform
