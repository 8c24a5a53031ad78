// The WebKitGTK side of the window mode's shell: windows by label, the URI schemes and the
// page-command bridge.
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app.h"
#include "hl/models/log.h"
#include "shell_internal.h"
#include "windows.h"

namespace hl::desk::shell {

namespace {

constexpr std::string_view kLog = "hl_desk_lib";

// Plain pointers without references of their own: on_destroy removes the entry when GTK destroys
// the window, so neither pointer may be kept past that.
struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Scripts evaluated before the first page has loaded run once it has.
  bool loaded = false;
  // Run in the order they were queued, then cleared; not used again after the first load.
  std::vector<std::string> pending;
};

struct State {
  std::map<std::string, Window> windows;  // main thread only
  std::mutex mu;                          // guards the rest
  std::map<std::string, std::function<Page(const std::string&)>> schemes;
  std::shared_ptr<commands::CommandBodies> bodies;
  uint16_t server_port = 0;
  // Written once, before state() first returns, and only read afterwards, so it is read without
  // the lock.
  std::string nonce;
};

// Four 32-bit values, each padded to eight hex digits (255 gives "000000ff"), so the result is
// always 32 characters. Being hex only, it goes into the bridge's string literal without escaping.
std::string random_nonce() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

State& state() {
  // Never deleted, so a GTK or WebKit callback that runs late in the process's exit still finds
  // it.
  static State* s = [] {
    auto* created = new State();
    created->nonce = random_nonce();
    return created;
  }();
  return *s;
}

// The bridge: the one way for a page to reach the program. Only the top frame gets it, and
// its messages carry a nonce of this run that frames without it cannot know.
std::string bridge_script(const std::string& nonce) {
  // Doubled braces are literal ones for fmt; the single {} takes the nonce. A call travels as JSON
  // text and comes back as JSON text holding ok and value, the form on_message answers in: ok
  // false rejects the page's promise with the value. The property is neither writable nor
  // configurable and its object is frozen, so page scripts cannot swap invoke for their own.
  return fmt::format(R"JS((function () {{
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hl;
  if (!handler) return;
  const nonce = "{}";
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({{ nonce: nonce, cmd: String(cmd), args: args === undefined ? {{}} : args }}))
      .then((text) => {{
        const reply = JSON.parse(text);
        if (!reply.ok) throw reply.value;
        return reply.value;
      }});
  Object.defineProperty(window, "__HL__", {{ value: Object.freeze({{ invoke: invoke }}), writable: false, configurable: false }});
}})();)JS",
                     nonce);
}

// Gives an empty string for a view that is not in the map, as before create_window has stored it
// or after on_destroy has removed it.
std::string label_of(WebKitWebView* view) {
  for (const auto& [label, w] : state().windows)
    if (w.view == view) return label;
  return "";
}

// Answers within the call on every path, then returns TRUE to tell WebKit that the reply is taken
// care of. `data` is the view, since the signal's sender is the content manager.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  auto answer = [&](const commands::Reply& r) {
    nlohmann::json out{{"ok", r.ok}, {"value", r.value}};
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), out.dump().c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  nlohmann::json call;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // fails the check below, as does the null left by a message that is not a string.
    call = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  // The order matters: contains needs an object to look in, and the non-const [] would insert a
  // null for a missing key, so each key is looked for before it is read. A nonce of another JSON
  // type compares unequal and is refused.
  if (!call.is_object() || !call.contains("nonce") || call["nonce"] != state().nonce || !call.contains("cmd") ||
      !call["cmd"].is_string()) {
    answer({false, "invalid command message"});
    return TRUE;
  }
  // Null while nothing has been loaded; the origin is then worked out from an empty string.
  const char* uri = webkit_web_view_get_uri(view);
  commands::PageOrigin origin = commands::origin_of(uri ? uri : "");
  std::shared_ptr<commands::CommandBodies> bodies;
  uint16_t port;
  {
    // Copied out so that the command runs without the lock. The shared pointer keeps the bodies
    // alive even if set_command_bodies replaces them meanwhile.
    std::lock_guard lk(state().mu);
    bodies = state().bodies;
    port = state().server_port;
  }
  if (!bodies) {
    answer({false, "the program is not ready"});
    return TRUE;
  }
  // Missing args become an empty object. The window's label, the page's origin and the server's
  // port go along with the command, all taken from the program's side and not from the message.
  answer(commands::invoke(call["cmd"].get<std::string>(), call.value("args", nlohmann::json::object()), label_of(view),
                          origin, port, *bodies));
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::function<Page(const std::string&)> handler;
  {
    std::lock_guard lk(state().mu);
    // The handler is copied and called after the lock is released, so it may take the same lock
    // itself, for instance through set_scheme_handler.
    if (auto it = state().schemes.find(scheme); it != state().schemes.end()) handler = it->second;
  }
  Page page = handler ? handler(path ? path : "/") : Page{404, "text/plain; charset=utf-8", "Not found"};
  // Copies the body, because WebKit may read the stream after `page` has gone out of scope.
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  webkit_uri_scheme_response_set_status(response, page.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Keeps "main" on the in-process server's pages and the program's own: a script navigation
// to anywhere else is refused here, whatever the link hook saw.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // A response decision is not a navigation decision, so it has to leave before the cast below.
  // FALSE hands the choice back to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Comes before the label check, so requests for a new window are refused in every window, not
    // just in the main one.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Depends on the view being in the map already: an unlisted view has an empty label and would
  // skip the check below.
  if (label_of(view) != commands::kMainWindow) return FALSE;
  uint16_t port;
  {
    std::lock_guard lk(state().mu);
    port = state().server_port;
  }
  if (commands::is_server_page(uri, port) || uri.starts_with("about:") || uri.starts_with("blob:") ||
      commands::origin_of(uri).local)
    return FALSE;
  log::warn(kLog, "Refused navigation of the main window to {}", uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void run_script(WebKitWebView* view, const std::string& script) {
  // No callback is given, so a script's result and its errors are dropped.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Marks the window loaded at its first finished load and runs what eval_script queued. The mark is
// never taken back, so after a reload or a later navigation scripts run at once and do not wait
// for the new page.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  for (auto& [label, w] : state().windows) {
    if (w.view != view || w.loaded) continue;
    w.loaded = true;
    for (const auto& script : w.pending) run_script(view, script);
    w.pending.clear();
  }
}

// TRUE stops GTK from destroying the window, so the main window keeps its page and its map entry.
// FALSE lets the destruction go on, and on_destroy then drops the entry.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  for (const auto& [label, w] : state().windows) {
    if (w.window != widget) continue;
    if (label != commands::kMainWindow) return FALSE;
    // Hidden, it comes back from the tray; with no host to show the tray it is minimised.
    if (tray_host_present()) gtk_widget_hide(widget);
    else gtk_window_iconify(GTK_WINDOW(widget));
    return TRUE;
  }
  return FALSE;
}

// The one place where entries leave the map, however the window came to be destroyed. It returns
// right after the erase because the iterator is no longer valid.
void on_destroy(GtkWidget* widget, gpointer) {
  for (auto it = state().windows.begin(); it != state().windows.end(); ++it)
    if (it->second.window == widget) {
      state().windows.erase(it);
      return;
    }
}

WebKitWebContext* web_context() {
  // The static makes the registration happen once, at the first window, before any view of this
  // context can load one of the schemes.
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_get_default();
    for (const char* scheme : {commands::kModuleAlertScheme.data(), commands::kUpdateScheme.data()})
      webkit_web_context_register_uri_scheme(c, scheme, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    // WebKit then does not count these schemes as insecure content.
    for (const char* scheme : {commands::kModuleAlertScheme.data(), commands::kUpdateScheme.data()})
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    return c;
  }();
  return context;
}

// The pointer goes into a std::map, where adding or removing other windows does not move it. It is
// valid until this window is destroyed, so use it at once and do not store it.
hl::Result<Window*, std::string> find(const std::string& label) {
  auto it = state().windows.find(label);
  if (it == state().windows.end()) return hl::err(fmt::format("no window {}", label));
  return &it->second;
}

}  // namespace

hl::Result<void, std::string> create_window(const WindowOptions& o) {
  // Without this check the assignment further down would overwrite the first window's entry and
  // leave that window open but out of reach by label.
  if (state().windows.count(o.label)) return hl::err(fmt::format("a window {} exists already", o.label));
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so __HL__ is there before the page's own scripts run, and in the
  // top frame only.
  webkit_user_content_manager_add_script(
      content, webkit_user_script_new(bridge_script(state().nonce).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  if (!o.init_script.empty())
    webkit_user_content_manager_add_script(
        content, webkit_user_script_new(o.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                            "user-content-manager", content, nullptr));
  // The view holds its own reference, which keeps `content` valid for the calls below.
  g_object_unref(content);
  // The name "hl" has to agree in three places: here, in the signal's detail below and in
  // messageHandlers.hl in the bridge script.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "hl", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::hl", G_CALLBACK(on_message), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
  // GTK sizes a window that cannot be resized by its size request and not by the default size, so
  // the size is given again here.
  if (!o.resizable) gtk_widget_set_size_request(window, o.width, o.height);
  if (o.dialog_frame) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  if (o.always_on_top) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  if (o.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // window.close() in the page raises this signal. Destroying the window directly skips on_delete
  // but still reaches on_destroy.
  if (o.page_may_close)
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                     window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  if (o.zoom_shortcuts) attach_zoom_shortcuts(window, view);
  // Stored before the load begins, so that label_of and on_load_changed can already find the view
  // when its first signals arrive.
  state().windows[o.label] = Window{window, view, false, {}};
  webkit_web_view_load_uri(view, o.url.c_str());
  // Shown even if the window stays hidden, so show_window later needs to show only the window
  // itself.
  gtk_widget_show(GTK_WIDGET(view));
  if (o.visible) gtk_widget_show(window);
  return {};
}

bool has_window(const std::string& label) { return state().windows.count(label) > 0; }

hl::Result<void, std::string> show_window(const std::string& label) {
  auto w = find(label);
  if (!w) return hl::err(w.error());
  gtk_widget_show((*w)->window);
  // on_delete either hides or minimises the main window: the line above undoes the first, this one
  // the second.
  gtk_window_deiconify(GTK_WINDOW((*w)->window));
  return {};
}

hl::Result<void, std::string> focus_window(const std::string& label) {
  auto w = find(label);
  if (!w) return hl::err(w.error());
  gtk_window_present(GTK_WINDOW((*w)->window));
  return {};
}

hl::Result<void, std::string> hide_window(const std::string& label) {
  auto w = find(label);
  if (!w) return hl::err(w.error());
  gtk_widget_hide((*w)->window);
  return {};
}

hl::Result<void, std::string> close_window(const std::string& label) {
  auto w = find(label);
  if (!w) return hl::err(w.error());
  // Runs on_destroy before it returns, which erases the entry, so `w` must not be used after this
  // line. No delete-event is sent, so this closes even the main window and does not hide it.
  gtk_widget_destroy((*w)->window);
  return {};
}

hl::Result<void, std::string> eval_script(const std::string& label, const std::string& script) {
  auto w = find(label);
  if (!w) return hl::err(w.error());
  // A queued script also returns success: the result says that the window exists, not that the
  // script has run.
  if (!(*w)->loaded) (*w)->pending.push_back(script);
  else run_script((*w)->view, script);
  return {};
}

void attach_zoom_shortcuts(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                     // FALSE passes the key on to the page; TRUE, after a zoom, keeps the page
                     // from seeing it.
                     if (!(key->state & GDK_CONTROL_MASK)) return FALSE;
                     auto* v = static_cast<WebKitWebView*>(data);
                     double zoom = webkit_web_view_get_zoom_level(v);
                     switch (key->keyval) {
                       // The equal key counts as plus, which on many layouts is the same key
                       // without Shift. Steps multiply: from 1.0 two presses give 1.1 and 1.21,
                       // and one minus goes back to 1.1.
                       case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add: zoom *= 1.1; break;
                       case GDK_KEY_minus: case GDK_KEY_KP_Subtract: zoom /= 1.1; break;
                       case GDK_KEY_0: case GDK_KEY_KP_0: zoom = 1.0; break;
                       default: return FALSE;
                     }
                     webkit_web_view_set_zoom_level(v, zoom);
                     return TRUE;
                   }),
                   view);
}

WebKitWebView* web_view(const std::string& label) {
  auto w = find(label);
  return w ? (*w)->view : nullptr;
}

// Replaces an earlier handler of the same scheme. Only the schemes that web_context registers
// reach on_scheme_request, so a handler under another name is not called.
void set_scheme_handler(const std::string& scheme, std::function<Page(const std::string&)> handler) {
  std::lock_guard lk(state().mu);
  state().schemes[scheme] = std::move(handler);
}

void set_command_bodies(std::shared_ptr<commands::CommandBodies> bodies, uint16_t server_port) {
  // Both are set under one lock, so on_message never pairs new bodies with an old port. Until this
  // is called, commands are answered with "the program is not ready".
  std::lock_guard lk(state().mu);
  state().bodies = std::move(bodies);
  state().server_port = server_port;
}

}  // namespace hl::desk::shell
